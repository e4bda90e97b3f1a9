#pragma once
// Reply generation: greedy, word by word, over a sliding token window. Free
// of any UI call and of shared state, so the chat, the evaluation thread and
// the benchmark all use it.

#include <string>
#include <vector>

#include "Ondari/core.h"
#include "data/settings.h"
#include "training/guarded_network.h"

class Tokenizer;
class Embedder;

struct Reply {
    std::string text;      // the generated words joined as they are (see SpellTokens)
    std::vector<int> ids;  // the generated ids, in order
    int generatedTokens = 0;
    double seconds = 0.0;
    int stopId = -1;                // the prediction that ended the reply; -1 when the MAX_RESPONSE_TOKENS setting did
    double lastTokenSeconds = 0.0;  // how long the last generated token took
};

// One forward pass over a token window, serialised with any running training.
// `layers` is the list the network was built from; contextLength is the
// UI_CONTEXT setting.
std::vector<double> ForwardPass(const GuardedNetwork& net, const std::vector<LayerStructure_t>& layers,
                                const Embedder& emb, const std::vector<int>& context, int32_t contextLength);

// Index of the largest output; the lowest index among equal maxima, 0 when
// the output is empty.
int PickNextToken(const std::vector<double>& out);

// The reply to one input line, with the window, vocabulary and length that
// `settings` give.
Reply ComposeReply(const GuardedNetwork& net, const std::vector<LayerStructure_t>& layers, const Tokenizer& tok,
                   const Embedder& emb, const std::string& input, const Settings& settings);

// What a reply does not show by itself, for the chat to draw after it: that
// the length limit in force (`limit`) cut it, or why it is empty. "" when it
// ended at the end marker after some words.
std::string ReplyEndNote(const Reply& reply, int32_t limit);
