#pragma once
// Reply generation: word by word over a sliding token window, taking the top
// word or, in the chat, one drawn at a temperature. Free of any UI call and
// of shared state, so the chat, the evaluation thread and the benchmark all
// use it.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Ondari/core.h"
#include "data/chat_file.h"
#include "data/guarded_network.h"
#include "data/settings.h"

class Tokenizer;
class Embedder;

struct Reply {
    std::string text;      // the generated words joined as they are (see SpellTokens)
    std::vector<int> ids;  // the generated ids, in order
    int generatedTokens = 0;
    double seconds = 0.0;
    int stopId = -1;                // the prediction that ended the reply; -1 when the MAX_RESPONSE_TOKENS setting did
    double lastTokenSeconds = 0.0;  // how long the last generated token took
    // One per pass: those of `ids`, then the one that ended the reply, if a
    // prediction did.
    std::vector<ReplyToken> steps;
};

// How the chat chooses the next id. At temperature 0 it takes the top word;
// above, it draws from the outputs sharpened by 1/temperature over the topK
// likeliest ids (0: all), with a generator started from `seed`.
struct Sampling {
    double temperature = 0.0;
    int32_t topK = 0;
    uint64_t seed = 0;
    bool Draws() const { return temperature > 0.0; }
};

// `sampling`, with a new seed when it draws and has none (seed 0), so that
// the reply can name the seed that repeats it.
Sampling WithSeed(Sampling sampling);

// How many of the likeliest ids a step keeps.
constexpr int kLikeliestKept = 5;

// One forward pass over a token window, serialised with any running training.
// `layers` is the list the network was built from; contextLength is the
// UI_CONTEXT setting.
std::vector<double> ForwardPass(const GuardedNetwork& net, const std::vector<LayerStructure_t>& layers,
                                const Embedder& emb, const std::vector<int>& context, int32_t contextLength);

// Index of the largest output; the lowest index among equal maxima, 0 when
// the output is empty.
int PickNextToken(const std::vector<double>& out);

// The `count` most probable ids of `out`, best first; the lower id first
// among equal outputs.
std::vector<TokenChance> Likeliest(const std::vector<double>& out, int count);

// The id `sampling` takes from `out`; a draw takes one number of `generator`.
// The mapping from numbers to ids is this function's own, so a seed gives the
// same ids with every standard library.
int ChooseNextToken(const std::vector<double>& out, const Sampling& sampling, std::mt19937_64& generator);

// The reply to one input line, with the window, vocabulary and length that
// `settings` give; the top word at each step unless `sampling` draws.
Reply ComposeReply(const GuardedNetwork& net, const std::vector<LayerStructure_t>& layers, const Tokenizer& tok,
                   const Embedder& emb, const std::string& input, const Settings& settings,
                   const Sampling& sampling = {});

// "temperature 0.8, top-k 40, seed 12345" for a reply that `sampling` drew,
// "" for one that took the top word.
std::string SamplingNote(const Sampling& sampling);

// What a reply does not show by itself, for the chat to draw after it: that
// the length limit in force (`limit`) cut it, or why it is empty. "" when it
// ended at the end marker after some words.
std::string ReplyEndNote(const Reply& reply, int32_t limit);
