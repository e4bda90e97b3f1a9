/*
 * Checks how a reply is made, from the choice of one token to the finished text. The plain
 * functions that pick, rank and draw ids get hand-written outputs with known answers. ComposeReply
 * is run on small networks, either taught to favour a single id, which forces a given ending, or
 * trained on one dialogue. The last fixture trains only briefly, so that drawn replies can differ
 * from the top-word reply, and recomputes each step's outputs to compare them with what the reply
 * recorded.
 */
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "data/prep_input.h"
#include "tests/training/fixture.h"
#include "training/reply.h"

namespace {

// Negative outputs show that the search starts from the first output and not from zero, which
// would leave {-2.0, -1.0} at id 0. An empty list gives 0 too.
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
    // The id that ended the reply, which is not part of `ids`, or -1 when the token limit cut it.
    int stopId;
    std::string endNote;  // what the chat draws after the reply
};

class ComposeReplyTest : public TinyNetworkTest {
protected:
    // A network whose every output favours `id`, whatever the input.
    std::unique_ptr<NeuralNetwork> NetworkPredicting(int id) {
        // 300 outputs instead of the usual 12, so that the network can also predict ids the
        // tokenizer has no word for, such as 270.
        UseLayers(4, 300);
        auto nn = MakeNetwork();
        std::vector<double> target(300, 0.0);
        target[id] = 1.0;
        // The first context id runs through 0 to 11 while the target stays the same, so the
        // network learns the answer and not one particular window.
        for (int step = 0; step < 40; ++step)
            nn->train(PrepInput(layers, {step % 12, 4, 11}, emb, settings.UI_CONTEXT), target, 0.5);
        return nn;
    }
};

TEST_F(ComposeReplyTest, StopsAtTheEndMarkerAtIdsWithoutWordsAndAtTheTokenLimit) {
    // Id 270 is below the vocabulary size of 300 but has no word. Id 11 has one, "Привет", yet
    // must stop the reply as well, because UI_VOCAB is 10. The last two cases never predict a
    // stop, so only the limit ends them.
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
        // Makes sure the teaching worked on a window that was not among the taught ones; otherwise
        // a failure below would say nothing about ComposeReply.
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
    // The network keeps predicting 270, so a reply that can spell it ends only at this limit,
    // after two words.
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

// In the first case ids 1 and 3 tie at 0.3, and ids 2 and 6 tie at 0.05 for the fifth place, which
// goes to 2. Every ordered comparison with NaN is false, so a plain "greater than" would not give
// a valid sort order for the third case.
TEST(Likeliest, BestFirstWithTheLowerIdFirstAmongEqualOutputsAndNaNLast) {
    const struct {
        const char* name;
        std::vector<double> out;
        int count;
        std::vector<int> ids;
    } cases[] = {
        {"five of seven", {0.1, 0.3, 0.05, 0.3, 0.2, 0.0, 0.05}, 5, {1, 3, 4, 0, 2}},
        {"fewer outputs than asked", {0.25, 0.75}, 5, {1, 0}},
        {"not a number last", {NAN, 0.5, 0.5}, 3, {1, 2, 0}},
        {"none", {}, 5, {}},
    };
    for (const auto& c : cases) {
        std::vector<int> ids;
        for (const TokenChance& chance : Likeliest(c.out, c.count)) {
            ids.push_back(chance.id);
            // NaN does not equal itself, so only its place in the order can be checked.
            if (!std::isnan(c.out[chance.id])) {
                EXPECT_EQ(chance.probability, c.out[chance.id]) << c.name;
            }
        }
        EXPECT_EQ(ids, c.ids) << c.name;
    }
}

// How often each id is drawn from `out` in `draws` draws of one generator.
std::vector<double> DrawnShares(const std::vector<double>& out, const Sampling& sampling, int draws) {
    std::mt19937_64 generator(sampling.seed);
    std::vector<double> shares(out.size(), 0.0);
    for (int i = 0; i < draws; ++i) shares[ChooseNextToken(out, sampling, generator)] += 1.0 / draws;
    return shares;
}

// The outputs are a softmax: at temperature T an id is drawn in proportion
// to p^(1/T) among the top k, and never beyond them.
TEST(ChooseNextToken, DrawsInProportionToTheSharpenedOutputsAmongTheTopK) {
    // Each sampling is temperature, top-k (0 for no limit) and seed. At 0.5 the squares 0.04, 0.25
    // and 0.09 add up to 0.38, which divides each. At 2 the roots 0.447, 0.707 and 0.548 add up to
    // 1.702, so id 0 gets 0.2627. Top-k 2 keeps 0.5 and 0.3, and 0.5 / 0.8 is 0.625.
    const std::vector<double> out = {0.2, 0.5, 0.0, 0.3};
    const struct {
        const char* name;
        Sampling sampling;
        std::vector<double> shares;
    } cases[] = {
        {"temperature 1", {1.0, 0, 11}, {0.2, 0.5, 0.0, 0.3}},
        {"temperature 0.5 squares them", {0.5, 0, 12}, {0.04 / 0.38, 0.25 / 0.38, 0.0, 0.09 / 0.38}},
        {"temperature 2 takes roots", {2.0, 0, 13}, {0.2627, 0.4154, 0.0, 0.3218}},
        {"top-k 2", {1.0, 2, 14}, {0.0, 0.625, 0.0, 0.375}},
        {"top-k 1 is the top word", {3.0, 1, 15}, {0.0, 1.0, 0.0, 0.0}},
    };
    for (const auto& c : cases) {
        const std::vector<double> shares = DrawnShares(out, c.sampling, 20000);
        // With 20000 draws a share's standard deviation is at most about 0.0035, so 0.015 leaves
        // more than four of them.
        for (size_t id = 0; id < out.size(); ++id)
            EXPECT_NEAR(shares[id], c.shares[id], 0.015) << c.name << ", id " << id;
    }
}

TEST(ChooseNextToken, TemperatureZeroTakesTheTopWordWithoutDrawing) {
    std::mt19937_64 generator(5);
    // Generators compare by their state, so a single number drawn would make the two differ.
    const std::mt19937_64 untouched = generator;
    for (const std::vector<double>& out : std::vector<std::vector<double>>{{0.2, 0.7, 0.7}, {0.9, 0.1}, {}}) {
        for (int topK : {0, 1, 3}) EXPECT_EQ(ChooseNextToken(out, {0.0, topK, 99}, generator), PickNextToken(out));
    }
    EXPECT_TRUE(generator == untouched) << "the top word took numbers of the generator";
}

TEST(SamplingNote, NamesTheSettingsAndTheSeedOfADrawnReplyOnly) {
    EXPECT_EQ(SamplingNote({0.0, 40, 7}), "");
    // 0.8f is really about 0.800000012, so the note has to round it.
    EXPECT_EQ(SamplingNote({0.8f, 40, 12345}), "temperature 0.8, top-k 40, seed 12345");
    EXPECT_EQ(WithSeed({0.0, 0, 0}).seed, 0u) << "the top word needs no seed";
    EXPECT_EQ(WithSeed({1.0, 0, 17}).seed, 17u);
    // Seed 0 stands for "none given": a drawn reply then gets a fresh nonzero one, while 17 above
    // is kept.
    const uint64_t fresh = WithSeed({1.0, 0, 0}).seed;
    EXPECT_NE(fresh, 0u);
    EXPECT_NE(WithSeed({1.0, 0, 0}).seed, fresh) << "two replies without a seed got the same one";
}

// A network that has learned one reply a little, so that its outputs are
// spread over several ids.
class ReplyStepsTest : public ComposeReplyTest {
protected:
    void SetUp() override {
        ComposeReplyTest::SetUp();
        // Has to follow the base SetUp, which would put the small layers back, and come before
        // MakeNetwork.
        UseLearningNetwork();
        samples = {{"Привет", "Приветик,\nкак дела?"}};
        settings.epochs = 3;
        settings.MAX_RESPONSE_TOKENS = 12;
        nn = MakeNetwork();
        testing::internal::CaptureStdout();
        Train(*nn);
        testing::internal::GetCapturedStdout();
    }
    Reply ReplyWith(const Sampling& sampling) {
        return ComposeReply(Guarded(*nn), layers, tok, emb, "Привет", settings, sampling);
    }
    std::unique_ptr<NeuralNetwork> nn;
};

// Each step keeps what the pass that chose its id gave: the five likeliest
// ids and the chosen one's probability, as the engine computes them again
// for the same window.
TEST_F(ReplyStepsTest, EachStepHoldsTheLikeliestIdsOfItsOwnPass) {
    for (const Sampling& sampling : {Sampling{}, Sampling{1.5, 0, 3}}) {
        const Reply reply = ReplyWith(sampling);
        // The pass that predicted the stop id is a step too, so there is one step more than ids
        // unless the limit cut the reply.
        ASSERT_EQ(reply.steps.size(), reply.ids.size() + (reply.stopId == -1 ? 0 : 1));
        std::vector<int> context = {11};  // "Привет"
        for (size_t i = 0; i < reply.steps.size(); ++i) {
            const std::vector<double> out = nn->feedForward(PrepInput(layers, context, emb, settings.UI_CONTEXT));
            const ReplyToken& step = reply.steps[i];
            const int id = i < reply.ids.size() ? reply.ids[i] : reply.stopId;
            EXPECT_EQ(step.chosen.id, id);
            // The recorded probability is the network's own output, even at temperature 1.5, where
            // the draw used reshaped ones.
            EXPECT_EQ(step.chosen.probability, out[id]);
            ASSERT_EQ(step.likeliest.size(), 5u);
            const std::vector<TokenChance> expected = Likeliest(out, 5);
            for (size_t k = 0; k < 5; ++k) {
                EXPECT_EQ(step.likeliest[k].id, expected[k].id) << "step " << i << ", place " << k;
                EXPECT_EQ(step.likeliest[k].probability, expected[k].probability) << "step " << i << ", place " << k;
            }
            context.push_back(id);
        }
    }
}

TEST_F(ReplyStepsTest, TemperatureZeroGivesTheTopWordReplyAndASeedRepeatsADrawnOne) {
    const Reply topWord = ReplyWith({});
    // At temperature 0 neither top-k nor the seed may change the reply.
    for (const Sampling& greedy : {Sampling{0.0, 3, 8}, Sampling{0.0, 0, 0}}) {
        const Reply reply = ReplyWith(greedy);
        EXPECT_EQ(reply.ids, topWord.ids);
        EXPECT_EQ(reply.stopId, topWord.stopId);
    }
    for (const ReplyToken& step : topWord.steps) EXPECT_EQ(step.chosen.id, step.likeliest.front().id);

    // The high temperature flattens the outputs of the barely trained network, so that a draw can
    // leave the top word within the 12 tokens allowed.
    const Reply drawn = ReplyWith({2.0, 0, 42});
    EXPECT_NE(drawn.ids, topWord.ids) << "the draw took the top word throughout";
    const Reply again = ReplyWith({2.0, 0, 42});
    EXPECT_EQ(again.ids, drawn.ids);
    EXPECT_EQ(again.stopId, drawn.stopId);
    EXPECT_NE(ReplyWith({2.0, 0, 43}).ids, drawn.ids) << "another seed drew the same reply";
}

}  // namespace
