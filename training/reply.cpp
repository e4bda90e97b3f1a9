/*
 * Generates a reply greedily: each turn runs the network over the current window, takes the
 * highest-scoring id and appends it to the window for the next turn. The loop ends at the first id
 * without a word or at the token limit, and stopId carries which of the two to the closing note.
 */
#include "training/reply.h"

#include <algorithm>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "data/chat_text.h"
#include "data/prep_input.h"
#include "training/stopwatch.h"

std::vector<double> ForwardPass(const GuardedNetwork& net, const std::vector<LayerStructure_t>& layers,
                                const Embedder& emb, const std::vector<int>& context, int32_t contextLength) {
    // Prepared before Pass, so that only the forward pass itself runs inside it.
    const NetworkInput inputs = PrepInput(layers, context, emb, contextLength);
    return net.Pass([&inputs](NeuralNetwork& nn) { return nn.feedForward(inputs); });
}

int PickNextToken(const std::vector<double>& out) {
    if (out.empty()) return 0;
    // max_element returns the first maximum: {0.2, 0.4, 0.4} gives 1.
    return static_cast<int>(std::max_element(out.begin(), out.end()) - out.begin());
}

Reply ComposeReply(const GuardedNetwork& net, const std::vector<LayerStructure_t>& layers, const Tokenizer& tok,
                   const Embedder& emb, const std::string& input, const Settings& settings) {
    Reply reply;
    const std::vector<int32_t> inputIds = tok.textToTokens(input);
    std::vector<int> context(inputIds.begin(), inputIds.end());
    const Clock::time_point genStart = Clock::now();
    for (int g = 0; g < settings.MAX_RESPONSE_TOKENS; ++g) {
        const Clock::time_point tokenStart = Clock::now();
        const int id = PickNextToken(ForwardPass(net, layers, emb, context, settings.UI_CONTEXT));
        // Id 0, also the pick for an empty output, and ids from UI_VOCAB up skip getWord and end
        // the reply.
        const std::string word = id > 0 && id < settings.UI_VOCAB ? tok.getWord(id) : std::string();
        if (word.empty()) {
            // PickNextToken never returns -1, so a stopId still at -1 means the loop ran out.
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
    // Must come before the ids check, which would return "" for a cut reply that has words.
    if (reply.stopId == -1) return "(cut at " + std::to_string(limit) + (limit == 1 ? " token)" : " tokens)");
    if (!reply.ids.empty()) return "";
    if (reply.stopId == END_OF_REPLY_ID) return "(no reply: the end marker came first)";
    return "(no reply: the first prediction, id " + std::to_string(reply.stopId) + ", has no word)";
}
