#pragma once
// Reply generation for the chat panel: greedy, word by word, over a sliding
// token window. Free of any UI call, so the benchmark can use it too.

#include <string>
#include <vector>

class NeuralNetwork;
class Tokenizer;
class Embedder;

struct Reply {
    std::string text;      // every word followed by one space
    std::vector<int> ids;  // the generated ids, in order
    int generatedTokens = 0;
    double seconds = 0.0;
    int stopId = -1;  // the prediction that ended the reply; -1 when MAX_RESPONSE_TOKENS did
    double lastTokenSeconds = 0.0;  // how long the last generated token took
};

// One forward pass over a token window, serialised with any running training.
std::vector<double> ForwardPass(NeuralNetwork& nn, Embedder& emb, const std::vector<int>& context);

// Index of the largest output; the lowest index among equal maxima, 0 when
// the output is empty.
int PickNextToken(const std::vector<double>& out);

// The reply to one input line, with no output and no shared state written,
// so that a background thread can use it.
Reply ComposeReply(NeuralNetwork& nn, Tokenizer& tok, Embedder& emb, const std::string& input);

// ComposeReply for the chat: also prints the "Generated ..." line and
// writes ui.generationTokensPerSecond; leaves the chats alone.
Reply GenerateReply(NeuralNetwork& nn, Tokenizer& tok, Embedder& emb, const std::string& input);
