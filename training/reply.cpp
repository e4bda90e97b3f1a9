/*
 * Generates a reply by running the network on the context, choosing an id from its outputs, and
 * appending that id to the context for the next pass. The choice is either the largest output or a
 * seeded draw among the best-ranked ids, and both the draw and the list kept for each step use the
 * same ranking. The loop ends at an id without a word or at the token limit, and the reply records
 * which, so that the end note can be worded from it later. The random generator lives within one
 * reply, so replies share no state here.
 */
#include "training/reply.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <sstream>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "data/chat_text.h"
#include "data/prep_input.h"
#include "training/stopwatch.h"

std::vector<double> ForwardPass(const GuardedNetwork& net, const std::vector<LayerStructure_t>& layers,
                                const Embedder& emb, const std::vector<int>& context, int32_t contextLength) {
    // The input is prepared before Pass, so the network is held only for the forward pass itself.
    const NetworkInput inputs = PrepInput(layers, context, emb, contextLength);
    return net.Pass([&inputs](NeuralNetwork& nn) { return nn.feedForward(inputs); });
}

int PickNextToken(const std::vector<double>& out) {
    if (out.empty()) return 0;
    return static_cast<int>(std::max_element(out.begin(), out.end()) - out.begin());
}

namespace {

// A NaN output ranks below every number, so that the order stays strict.
double Rank(double output) { return std::isnan(output) ? -HUGE_VAL : output; }

// Breaking ties by id leaves no two ids equal, so the order does not depend on the library's sort.
// Outputs {0.1, 0.4, 0.4, 0.1} with count 3 give 1, 2, 0. A count above the number of outputs
// returns them all.
std::vector<int> IdsByOutput(const std::vector<double>& out, size_t count) {
    std::vector<int> ids(out.size());
    std::iota(ids.begin(), ids.end(), 0);
    count = std::min(count, ids.size());
    std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count), ids.end(), [&out](int a, int b) {
        return Rank(out[a]) > Rank(out[b]) || (Rank(out[a]) == Rank(out[b]) && a < b);
    });
    ids.resize(count);
    return ids;
}

// 53 bits of one number, evenly in [0, 1).
double UnitDraw(std::mt19937_64& generator) { return static_cast<double>(generator() >> 11) * 0x1.0p-53; }

// The outputs are the softmax of the network's scores, so the softmax of the
// scores over T is proportional to p^(1/T); taken relative to the top one,
// the powers cannot all underflow.
int DrawToken(const std::vector<double>& out, const Sampling& sampling, std::mt19937_64& generator) {
    const size_t count = sampling.topK > 0 ? static_cast<size_t>(sampling.topK) : out.size();
    const std::vector<int> candidates = IdsByOutput(out, count);
    const double top = out[candidates.front()];
    // Written as a negation so that a NaN ends here too; dividing by such a top would spoil every
    // weight.
    if (!(top > 0.0)) return candidates.front();
    std::vector<double> weights;
    double total = 0.0;
    for (int id : candidates) {
        weights.push_back(out[id] > 0.0 ? std::pow(out[id] / top, 1.0 / sampling.temperature) : 0.0);
        total += weights.back();
    }
    const double target = UnitDraw(generator) * total;
    double reached = 0.0;
    int lastPossible = candidates.front();
    for (size_t i = 0; i < candidates.size(); ++i) {
        // A weight of 0 comes from an output that is not positive or from a power that
        // underflowed. Skipping it also keeps such an id out of `lastPossible`.
        if (weights[i] <= 0.0) continue;
        reached += weights[i];
        lastPossible = candidates[i];
        if (target < reached) return candidates[i];
    }
    return lastPossible;  // the sum's rounding left the target just past it
}

ReplyToken StepOf(const std::vector<double>& out, int id) {
    // An empty output makes PickNextToken answer 0, an id with no entry to read.
    const double probability = id < static_cast<int>(out.size()) ? out[id] : 0.0;
    return {{id, probability}, Likeliest(out, kLikeliestKept)};
}

// A stream prints 0.8 as "0.8", where std::to_string would give "0.800000".
std::string ShortNumber(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

std::vector<TokenChance> Likeliest(const std::vector<double>& out, int count) {
    std::vector<TokenChance> likeliest;
    // A negative count has to become 0 before the cast, or it would turn into a huge size and
    // return every id.
    for (int id : IdsByOutput(out, static_cast<size_t>(std::max(count, 0)))) likeliest.push_back({id, out[id]});
    return likeliest;
}

int ChooseNextToken(const std::vector<double>& out, const Sampling& sampling, std::mt19937_64& generator) {
    if (!sampling.Draws() || out.empty()) return PickNextToken(out);
    return DrawToken(out, sampling, generator);
}

// Call this before ComposeReply, which starts its generator from the seed as given, 0 included.
// The source yields 32 bits a call, so two calls fill the seed, and a result of 0 is drawn again
// because 0 means no seed.
Sampling WithSeed(Sampling sampling) {
    std::random_device source;
    while (sampling.Draws() && sampling.seed == 0) sampling.seed = (static_cast<uint64_t>(source()) << 32) | source();
    return sampling;
}

std::string SamplingNote(const Sampling& sampling) {
    if (!sampling.Draws()) return "";
    return "temperature " + ShortNumber(sampling.temperature) + ", top-k " + std::to_string(sampling.topK) + ", seed " +
           std::to_string(sampling.seed);
}

Reply ComposeReply(const GuardedNetwork& net, const std::vector<LayerStructure_t>& layers, const Tokenizer& tok,
                   const Embedder& emb, const std::string& input, const Settings& settings, const Sampling& sampling) {
    Reply reply;
    std::mt19937_64 generator(sampling.seed);
    const std::vector<int32_t> inputIds = tok.textToTokens(input);
    std::vector<int> context(inputIds.begin(), inputIds.end());
    const Clock::time_point genStart = Clock::now();
    for (int g = 0; g < settings.MAX_RESPONSE_TOKENS; ++g) {
        const Clock::time_point tokenStart = Clock::now();
        const std::vector<double> out = ForwardPass(net, layers, emb, context, settings.UI_CONTEXT);
        const int id = ChooseNextToken(out, sampling, generator);
        // Recorded before the word is looked up, so the prediction that ends the reply has its
        // step too: `steps` is then one longer than `ids`.
        reply.steps.push_back(StepOf(out, id));
        // Id 0 and ids outside UI_VOCAB count as having no word, without asking the tokenizer, and
        // so end the reply.
        const std::string word = id > 0 && id < settings.UI_VOCAB ? tok.getWord(id) : std::string();
        if (word.empty()) {
            reply.stopId = id;
            break;
        }
        reply.ids.push_back(id);
        AppendToContext(context, id, settings.UI_CONTEXT);
        reply.generatedTokens += 1;
        reply.lastTokenSeconds = SecondsSince(tokenStart);
    }
    reply.seconds = SecondsSince(genStart);
    reply.text = SpellTokens(tok, reply.ids);
    return reply;
}

std::string ReplyEndNote(const Reply& reply, int32_t limit) {
    // The order of the tests matters: -1 means that no prediction ended the reply, so the cut is
    // reported whether or not there are words. After that, words alone make a note needless.
    if (reply.stopId == -1) return "(cut at " + std::to_string(limit) + (limit == 1 ? " token)" : " tokens)");
    if (!reply.ids.empty()) return "";
    if (reply.stopId == END_OF_REPLY_ID) return "(no reply: the end marker came first)";
    return "(no reply: the first prediction, id " + std::to_string(reply.stopId) + ", has no word)";
}
