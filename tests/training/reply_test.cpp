#include <string>
#include <vector>

#include "data/prep_input.h"
#include "tests/training/fixture.h"
#include "training/reply.h"

namespace {

TEST(PickNextToken, LargestOutputWithTheLowestIdAmongEqualMaxima) {
    EXPECT_EQ(PickNextToken({0.2, 0.7, 0.7}), 1);
    EXPECT_EQ(PickNextToken({0.1, 0.1, 0.1}), 0);
    EXPECT_EQ(PickNextToken({-2.0, -1.0}), 1);
    EXPECT_EQ(PickNextToken({}), 0);
}

struct StopCase {
    const char* name;
    int predictedId;  // what the network is taught to answer to anything
    int vocab;        // UI_VOCAB
    int maxTokens;    // MAX_RESPONSE_TOKENS
    std::string text;
    std::vector<int> ids;
    int stopId;
    std::string endNote;  // what the chat draws after the reply
};

class ComposeReplyTest : public TinyNetworkTest {
protected:
    // A network whose every output favours `id`, whatever the input.
    std::unique_ptr<NeuralNetwork> NetworkPredicting(int id) {
        UseLayers(4, 300);
        auto nn = MakeNetwork();
        std::vector<double> target(300, 0.0);
        target[id] = 1.0;
        for (int step = 0; step < 40; ++step)
            nn->train(PrepInput(layers, {step % 12, 4, 11}, emb, settings.UI_CONTEXT), target, 0.5);
        return nn;
    }
};

TEST_F(ComposeReplyTest, StopsAtTheEndMarkerAtIdsWithoutWordsAndAtTheTokenLimit) {
    const std::vector<StopCase> cases = {
        {"end marker", 0, 300, 128, "", {}, 0, "(no reply: the end marker came first)"},
        {"id without a word", 270, 300, 128, "", {}, 270, "(no reply: the first prediction, id 270, has no word)"},
        {"id beyond the vocabulary size",
         11,
         10,
         128,
         "",
         {},
         11,
         "(no reply: the first prediction, id 11, has no word)"},
        {"one token allowed", 8, 300, 1, "как", {8}, -1, "(cut at 1 token)"},
        {"three tokens allowed", 4, 300, 3, "   ", {4, 4, 4}, -1, "(cut at 3 tokens)"},
    };
    for (const StopCase& c : cases) {
        auto nn = NetworkPredicting(c.predictedId);
        const NetworkInput input = PrepInput(layers, {2, 8, 9}, emb, settings.UI_CONTEXT);
        ASSERT_EQ(PickNextToken(nn->feedForward(input)), c.predictedId) << c.name;
        settings.UI_VOCAB = c.vocab;
        settings.MAX_RESPONSE_TOKENS = c.maxTokens;
        testing::internal::CaptureStdout();
        const Reply reply = ComposeReply(Guarded(*nn), layers, tok, emb, "Привет, как дела?", settings);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the reply prints nothing";

        EXPECT_EQ(reply.text, c.text) << c.name;
        EXPECT_EQ(reply.ids, c.ids) << c.name;
        EXPECT_EQ(reply.stopId, c.stopId) << c.name;
        EXPECT_EQ(reply.generatedTokens, static_cast<int>(c.ids.size())) << c.name;
        EXPECT_EQ(reply.lastTokenSeconds > 0.0, !c.ids.empty()) << c.name;
        EXPECT_EQ(ReplyEndNote(reply, c.maxTokens), c.endNote) << c.name;
    }
    Reply ended;  // words, then the end marker: nothing to add
    ended.ids = {8};
    ended.stopId = 0;
    EXPECT_EQ(ReplyEndNote(ended, 128), "");
}

// The same prediction spells an added word with a vocabulary that has it,
// and ends the reply with one that does not.
TEST_F(ComposeReplyTest, SpellsAddedWordsAndStopsAtIdsBeyondTheVocabulary) {
    const Tokenizer added({"zero", "one", "two", "three", "four", "five", "six", "seven"});  // 263 to 270
    auto nn = NetworkPredicting(270);
    settings.UI_VOCAB = 300;
    settings.MAX_RESPONSE_TOKENS = 2;
    const Reply withWord = ComposeReply(Guarded(*nn), layers, added, emb, "Привет", settings);
    EXPECT_EQ(withWord.ids, (std::vector<int>{270, 270}));
    EXPECT_EQ(withWord.text, "sevenseven");
    EXPECT_EQ(withWord.stopId, -1);

    const Reply withoutWord = ComposeReply(Guarded(*nn), layers, Tokenizer({"zero"}), emb, "Привет", settings);
    EXPECT_EQ(withoutWord.ids, std::vector<int>{});
    EXPECT_EQ(withoutWord.stopId, 270);
}

// The spaces and line feeds of a reply are the network's own tokens, so a
// learned reply reads as it was written.
TEST_F(ComposeReplyTest, ALearnedReplyIsSpelledAsInTheDataset) {
    UseLearningNetwork();
    samples = {{"Привет", "Приветик,\nкак дела?"}};  // 6 7 5 8 4 9 10
    settings.epochs = 60;
    auto nn = MakeNetwork();
    testing::internal::CaptureStdout();
    Train(*nn);
    testing::internal::GetCapturedStdout();

    const Reply reply = ComposeReply(Guarded(*nn), layers, tok, emb, "Привет", settings);
    EXPECT_EQ(reply.ids, (std::vector<int>{6, 7, 5, 8, 4, 9, 10}));
    EXPECT_EQ(reply.text, "Приветик,\nкак дела?");
    EXPECT_EQ(reply.stopId, END_OF_REPLY_ID);
}

}  // namespace
