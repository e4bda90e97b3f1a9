// What a run tells about how well the replies are learned: the learned count
// and the cross-entropy from each step's outputs, and "until learned".

#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/prep_input.h"
#include "tests/training/fixture.h"
#include "training/evaluation.h"
#include "training/train_task.h"

namespace {

class LearningTest : public TinyNetworkTest {
protected:
    void SetUp() override {
        TinyNetworkTest::SetUp();
        UseLearningNetwork();
    }

    // Returns the console lines of the run.
    std::vector<std::string> TrainQuietly(NeuralNetwork& nn) {
        testing::internal::CaptureStdout();
        Train(nn);
        std::istringstream out(testing::internal::GetCapturedStdout());
        std::vector<std::string> lines;
        for (std::string line; std::getline(out, line);) lines.push_back(line);
        return lines;
    }

    // One epoch over `samples` by hand: each step's outputs come from a
    // forward pass just before it, on the same weights the step starts from.
    struct ByHand {
        int learned = 0;
        double crossEntropySum = 0.0;
        int steps = 0;
        double lastCrossEntropy = 0.0;
    };
    ByHand EpochByHand(NeuralNetwork& nn) {
        ByHand result;
        for (const TrainingSample& s : samples) {
            const std::vector<int32_t> user = tok.textToTokens(s.userText);
            std::vector<int> targets;
            for (int id : tok.textToTokens(s.aiText)) targets.push_back(id);
            targets.push_back(END_OF_REPLY_ID);
            std::vector<int> context(user.begin(), user.end());
            bool allRight = true;
            for (int target : targets) {
                const NetworkInput in = PrepInput(layers, context, emb, settings.UI_CONTEXT);
                const std::vector<double> out = nn.feedForward(in);
                int best = 0;
                for (int i = 1; i < kOutputs; ++i)
                    if (out[i] > out[best]) best = i;
                allRight = allRight && best == target;
                result.lastCrossEntropy = -std::log(out[target]);
                result.crossEntropySum += result.lastCrossEntropy;
                ++result.steps;
                std::vector<double> hot(kOutputs, 0.0);
                hot[target] = 1.0;
                nn.train(in, hot, 0.05f);
                AppendToContext(context, target, settings.UI_CONTEXT);
            }
            if (allRight) ++result.learned;
        }
        return result;
    }

    const TrainingSample greeting{"Привет", "как дела?"};
    const TrainingSample question{"как дела?", "Привет, как?"};
};

TEST_F(LearningTest, CountsLearnedRepliesAndCrossEntropyFromEachStepsOutputs) {
    // Both networks learn the greeting alone first; then one epoch over the
    // greeting and a question they have never seen.
    auto run = MakeNetwork();
    auto hand = MakeNetwork();
    samples = {greeting};
    settings.epochs = 30;
    TrainQuietly(*run);
    TrainQuietly(*hand);

    samples = {greeting, question};
    settings.epochs = 1;
    TrainQuietly(*run);
    const ByHand expected = EpochByHand(*hand);
    ASSERT_EQ(expected.learned, 1) << "the case needs one learned reply and one not";

    const TrainerReport r = trainer.Report();
    EXPECT_EQ(r.learnedEpoch, 1);
    EXPECT_EQ(r.repliesLearned, 1);
    EXPECT_EQ(r.repliesTotal, 2);
    EXPECT_EQ(r.lossHistory.LearnedCounts(), std::vector<float>{1.0f});
    const double meanCrossEntropy = expected.crossEntropySum / expected.steps;
    EXPECT_NEAR(r.epochCrossEntropy, meanCrossEntropy, 1e-12 * meanCrossEntropy);
    EXPECT_NEAR(r.crossEntropy, expected.lastCrossEntropy, 1e-12);
    ASSERT_EQ(r.lossHistory.EpochCrossEntropies().size(), 1u);
    EXPECT_FLOAT_EQ(r.lossHistory.EpochCrossEntropies()[0], static_cast<float>(meanCrossEntropy));
    EXPECT_EQ(r.learnOutcome, LearnOutcome::None) << "not an until-learned run";
}

TEST_F(LearningTest, UntilLearnedEndsOnceEveryReplyComesOutExactly) {
    samples = {greeting, question};
    settings.epochs = 500;
    trainer.SetUntilLearned(true);
    auto nn = MakeNetwork();
    const std::vector<std::string> lines = TrainQuietly(*nn);

    const TrainerReport r = trainer.Report();
    EXPECT_EQ(r.learnOutcome, LearnOutcome::Learned);
    EXPECT_LT(r.epochsRun, 500);
    EXPECT_EQ(static_cast<int>(lines.size()), r.epochsRun);
    EXPECT_EQ(lines.back().rfind("Epoch " + std::to_string(r.epochsRun) + "/500 | Loss: ", 0), 0u);
    EXPECT_EQ(r.repliesLearned, 2);
    EXPECT_EQ(Evaluate(Guarded(*nn), layers, tok, emb, samples, settings).exact, 2);

    // The same number of plain epochs ends on the same weights: the check
    // only reads the network.
    auto plain = MakeNetwork();
    trainer.SetUntilLearned(false);
    settings.epochs = r.epochsRun;
    TrainQuietly(*plain);
    nn->syncToCPU();
    plain->syncToCPU();
    EXPECT_EQ(nn->getWeights(), plain->getWeights());
}

TEST_F(LearningTest, UntilLearnedGoesOnWhenTheGeneratedRepliesDisagree) {
    // Cut at two words, no generated reply can be exact, however well every
    // step predicts its target.
    settings.MAX_RESPONSE_TOKENS = 2;
    samples = {greeting, question};
    settings.epochs = 80;
    trainer.SetUntilLearned(true);
    auto nn = MakeNetwork();
    TrainQuietly(*nn);

    const TrainerReport r = trainer.Report();
    int learnedEpochs = 0;
    for (float k : r.lossHistory.LearnedCounts()) learnedEpochs += k == 2.0f;
    ASSERT_GT(learnedEpochs, 0) << "the case needs epochs in which every reply was learned";
    EXPECT_EQ(r.epochsRun, 80);
    EXPECT_EQ(r.learnOutcome, LearnOutcome::CapReached);
}

TEST_F(LearningTest, CapStopAndPlainRunsEachEndAsTheySay) {
    samples = {greeting, question};
    auto nn = MakeNetwork();

    trainer.SetUntilLearned(true);
    settings.epochs = 2;
    TrainQuietly(*nn);
    TrainerReport r = trainer.Report();
    EXPECT_EQ(r.learnOutcome, LearnOutcome::CapReached);
    EXPECT_EQ(r.epochsRun, 2);
    EXPECT_LT(r.repliesLearned, 2);

    // A stopped run says nothing about learning.
    settings.epochs = 100000;
    testing::internal::CaptureStdout();
    StartTraining(*nn);
    while (trainer.Report().learnedEpoch < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    trainer.RequestStop();
    trainer.Wait();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(trainer.Report().learnOutcome, LearnOutcome::None);

    trainer.SetUntilLearned(false);
    settings.epochs = 1;
    TrainQuietly(*nn);
    r = trainer.Report();
    EXPECT_EQ(r.learnOutcome, LearnOutcome::None);
    EXPECT_EQ(r.epochsRun, 1);
}

}  // namespace
