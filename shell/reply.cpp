/*
 * Builds a reply one token at a time: a forward pass runs over the context, the largest output
 * names the next token, and that token joins the context for the next pass. The lock on the shared
 * network is held per pass, not per reply, so a training can get at it between two tokens. Times
 * are taken along the way for the speed figures.
 */
#include "shell/reply.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "data/prep_input.h"
#include "shell/app_state.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

std::vector<double> ForwardPass(NeuralNetwork& nn, Embedder& emb, const std::vector<int>& context) {
    const NetworkInput inputs = PrepInput(context, emb);
    // A running training shares the network; it waits for one pass at most.
    std::lock_guard<std::mutex> engine(ui.engineMtx);
    return nn.feedForward(inputs);
}

int PickNextToken(const std::vector<double>& out) {
    if (out.empty()) return 0;
    return static_cast<int>(std::max_element(out.begin(), out.end()) - out.begin());
}

Reply ComposeReply(NeuralNetwork& nn, Tokenizer& tok, Embedder& emb, const std::string& input) {
    Reply reply;
    const std::vector<int32_t> inputIds = tok.textToTokens(input);
    std::vector<int> context(inputIds.begin(), inputIds.end());
    const Clock::time_point genStart = Clock::now();
    for (int g = 0; g < MAX_RESPONSE_TOKENS; ++g) {
        const Clock::time_point tokenStart = Clock::now();
        const int id = PickNextToken(ForwardPass(nn, emb, context));
        // Id 0 and ids from UI_VOCAB up get an empty word without a lookup, and an empty word ends
        // the reply; an empty output, picked as 0, therefore ends it too.
        const std::string word = id > 0 && id < UI_VOCAB ? tok.getWord(id) : std::string();
        if (word.empty()) {
            reply.stopId = id;
            break;
        }
        reply.text += word + " ";
        reply.ids.push_back(id);
        AppendToContext(context, id);
        reply.generatedTokens += 1;
        // The pass that ends the reply is left out here but counts in reply.seconds.
        reply.lastTokenSeconds = SecondsSince(tokenStart);
    }
    reply.seconds = SecondsSince(genStart);
    return reply;
}

Reply GenerateReply(NeuralNetwork& nn, Tokenizer& tok, Embedder& emb, const std::string& input) {
    const Reply reply = ComposeReply(nn, tok, emb, input);
    // Without a generated word the time is 0, so the earlier rate stays. A last token of 0.05 s
    // gives 20 tokens per second.
    if (reply.lastTokenSeconds > 0) ui.generationTokensPerSecond = 1.0 / reply.lastTokenSeconds;
    std::cout << "Generated " << reply.generatedTokens << " tokens in " << reply.seconds << "s ("
              << reply.generatedTokens / reply.seconds << " tok/s)\n";
    return reply;
}
