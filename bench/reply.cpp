// ondari-bench reply: the studio's chat reply to one line, from a weights
// file of the start-up network or of an architecture file's network (as
// ondari-bench learn trains and saves it), with the likeliest ids of every
// step, so that the figures the chat shows can be checked from a shell.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "bench/bench.h"
#include "data/chat_text.h"
#include "data/settings.h"
#include "formats/weights_file.h"
#include "training/reply.h"

namespace {

const char* const kUsage =
    "usage: ondari-bench reply --weights FILE --line TEXT [--temperature T] [--top-k K] [--seed S]\n"
    "                          [--vocabulary FILE] [--architecture FILE]";

struct ReplyOptions {
    std::string weightsPath;
    std::string line;
    // Kept apart from the text so that an empty line, --line "", counts as given; only leaving the
    // option out is a complaint.
    bool lineGiven = false;
    std::string vocabularyPath;
    std::string architecturePath;
    Sampling sampling;
};

// The leading :: is needed: inside this namespace the plain name finds this two-parameter function
// first, and the call with three arguments would not compile.
int Fail(const std::string& message, int status) { return ::Fail("reply", message, status); }

// strtoull by itself skips leading spaces and takes a sign, so "-1" would wrap to a huge count;
// asking for a digit first refuses that and empty text. "12x" fails because reading stops at the
// x. errno is cleared beforehand because strtoull sets it only on overflow, where it returns the
// largest value, which a limit of UINT64_MAX would let through. The value is written even when the
// result is false.
bool ParseCount(const char* text, unsigned long long limit, unsigned long long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return *text >= '0' && *text <= '9' && *end == '\0' && errno == 0 && value <= limit;
}

// Returns "" or the complaint.
std::string ParseSamplingValue(const std::string& flag, const char* value, Sampling& sampling) {
    unsigned long long count = 0;
    if (flag == "--temperature") {
        char* end = nullptr;
        sampling.temperature = std::strtod(value, &end);
        // strtod also reads "inf" and "nan", and turns 1e999 into infinity, hence the finite test;
        // end == value means that no number was read, as with empty text. Zero is accepted.
        const bool valid = *end == '\0' && end != value && std::isfinite(sampling.temperature);
        return valid && sampling.temperature >= 0.0 ? "" : std::string("bad temperature: ") + value;
    }
    if (flag == "--top-k") {
        if (!ParseCount(value, 1000000, count)) return std::string("bad top-k: ") + value;
        // The limit of 1000000 above keeps this narrowing cast exact.
        sampling.topK = static_cast<int32_t>(count);
        return "";
    }
    // Whatever flag is neither of the two above is read as the seed, so the caller must pass only
    // the three sampling flags.
    if (!ParseCount(value, UINT64_MAX, count)) return std::string("bad seed: ") + value;
    sampling.seed = count;
    return "";
}

// Expects argv to start at the first option. Each option takes the next argument as its value,
// even one that starts with "--", and a repeated option overwrites the earlier one. The value is
// looked for before the name is checked, so an unknown option at the very end is reported as
// missing its value.
std::string ParseOptions(int argc, char** argv, ReplyOptions& options) {
    for (int i = 0; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return "missing value after " + flag;
        const char* value = argv[++i];
        if (flag == "--weights") {
            options.weightsPath = value;
        } else if (flag == "--line") {
            options.line = value;
            options.lineGiven = true;
        } else if (flag == "--vocabulary") {
            options.vocabularyPath = value;
        } else if (flag == "--architecture") {
            options.architecturePath = value;
        } else if (flag == "--temperature" || flag == "--top-k" || flag == "--seed") {
            const std::string complaint = ParseSamplingValue(flag, value, options.sampling);
            if (!complaint.empty()) return complaint;
        } else {
            return "unknown option " + flag;
        }
    }
    if (options.weightsPath.empty()) return "--weights FILE is required";
    return options.lineGiven ? "" : "--line TEXT is required";
}

void PrintStep(const Tokenizer& tok, const ReplyToken& step, size_t index, bool endsReply) {
    std::printf("step %zu%s:\n", index + 1, endsReply ? " (ends the reply)" : "");
    bool chosenShown = false;
    for (const TokenChance& chance : step.likeliest) {
        const bool chosen = chance.id == step.chosen.id;
        chosenShown = chosenShown || chosen;
        std::printf("  %s\n", ChanceLine(tok, chance, chosen).c_str());
    }
    // The chosen id can lie outside the likeliest list, for instance when a draw picks a rarer
    // one; it then gets a line of its own, so each step shows its choice.
    if (!chosenShown) std::printf("  %s\n", ChanceLine(tok, step.chosen, true).c_str());
}

}  // namespace

int RunReply(int argc, char** argv) {
    ReplyOptions options;
    const std::string complaint = ParseOptions(argc, argv, options);
    if (!complaint.empty()) return Fail(complaint + "\n" + kUsage, 2);

    Tokenizer tok;
    const std::string vocabularyProblem = ReadVocabulary(options.vocabularyPath, tok);
    if (!vocabularyProblem.empty()) return Fail(vocabularyProblem, 1);
    // Must come before the layers and the embedder are made, as both take their sizes from these
    // settings.
    const Settings settings = CoveringVocabulary(Settings(), tok.size());
    std::vector<LayerStructure_t> layers;
    const std::string architectureProblem =
        NetworkLayers(options.architecturePath, options.weightsPath, settings, tok.size(), layers);
    if (!architectureProblem.empty()) return Fail(architectureProblem, 1);
    const Embedder emb(settings.UI_VOCAB, settings.UI_EMBED);
    NeuralNetwork nn(layers.data(), static_cast<int>(layers.size()), true);
    std::mutex passLock;
    const GuardedNetwork net{nn, passLock};
    // A failed load ends the run here, before a reply is composed, so no figures are printed from
    // a network without the requested weights.
    const std::string problem = LoadWeights(net, options.weightsPath, VocabularyStampOf(tok));
    if (!problem.empty()) return Fail(options.weightsPath + ": " + problem, 1);

    // This copy, not options.sampling, goes to both the reply and the closing note, so the note
    // describes the sampling that was used.
    const Sampling sampling = WithSeed(options.sampling);
    const Reply reply = ComposeReply(net, layers, tok, emb, options.line, settings, sampling);
    // A step whose index has no id in the reply is marked as its end: with 4 ids and 5 steps,
    // index 4 prints as "step 5 (ends the reply)".
    for (size_t i = 0; i < reply.steps.size(); ++i) PrintStep(tok, reply.steps[i], i, i >= reply.ids.size());
    std::printf("reply: %s\n", reply.text.c_str());
    const std::string note = ReplyEndNote(reply, settings.MAX_RESPONSE_TOKENS);
    if (!note.empty()) std::printf("%s\n", note.c_str());
    if (sampling.Draws()) std::printf("%s\n", SamplingNote(sampling).c_str());
    return 0;
}
