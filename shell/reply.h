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
};

// Index of the largest output; the lowest index among equal maxima, 0 when
// the output is empty.
int PickNextToken(const std::vector<double>& out);

// Generates the reply to one input line and prints its "Generated ..." line.
// Writes ui.generationTokensPerSecond; leaves the chats alone.
Reply GenerateReply(NeuralNetwork& nn, Tokenizer& tok, Embedder& emb, const std::string& input);
