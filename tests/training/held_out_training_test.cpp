// A run with a held-out share ("Validation %"): its steps train only the
// other samples, and it judges the held-out replies after each epoch as it
// judges the trained ones.

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "data/prep_input.h"
#include "tests/training/fixture.h"
#include "training/train_task.h"

namespace {

class HeldOutTrainingTest : public TinyNetworkTest {
protected:
    void TrainQuietly(NeuralNetwork& nn) {
        testing::internal::CaptureStdout();
        Train(nn);
        testing::internal::GetCapturedStdout();
    }

    // A sample's teacher-forced steps by plain forward passes: whether each
    // target is the largest output, and the mean of -ln(its probability).
    struct Judged {
        bool learned = true;
        double meanCrossEntropy = 0.0;
    };
    Judged ByHand(NeuralNetwork& nn, const TrainingSample& sample) {
        Judged judged;
        double sum = 0.0;
        int steps = 0;
        ForEachStep(sample, tok, settings.UI_CONTEXT, [&](const std::vector<int>& context, int target) {
            const std::vector<double> out = nn.feedForward(PrepInput(layers, context, emb, settings.UI_CONTEXT));
            int best = 0;
            for (int i = 1; i < static_cast<int>(out.size()); ++i)
                if (out[i] > out[best]) best = i;
            judged.learned = judged.learned && best == target;
            sum += -std::log(out[target]);
            ++steps;
            return true;
        });
        judged.meanCrossEntropy = sum / steps;
        return judged;
    }

    const TrainingSample greeting{"Привет", "как дела?"};
    const TrainingSample question{"как дела?", "Привет, как?"};
};

TEST_F(HeldOutTrainingTest, TheHeldOutSamplesAreNeverTrained) {
    const std::vector<TrainingSample> all = {greeting, {"как", "Привет"}, {"дела", "как?"}, question};
    settings.epochs = 3;
    settings.validationPercent = 25;  // of 4 samples, the third
    samples = all;
    auto withShare = MakeNetwork();
    TrainQuietly(*withShare);
    const TrainerReport split = trainer.Report();

    // The same run over the other three alone, as a run without a share
    // (the one main always made) trains them.
    settings.validationPercent = 0;
    samples = {all[0], all[1], all[3]};
    auto trainedOnly = MakeNetwork();
    TrainQuietly(*trainedOnly);
    const TrainerReport alone = trainer.Report();

    withShare->syncToCPU();
    trainedOnly->syncToCPU();
    EXPECT_EQ(withShare->getWeights(), trainedOnly->getWeights());
    EXPECT_EQ(withShare->getBiases(), trainedOnly->getBiases());
    EXPECT_EQ(split.totalTokensTrained, alone.totalTokensTrained);
    EXPECT_EQ(split.lossHistory.EpochMeans(), alone.lossHistory.EpochMeans());
    EXPECT_EQ(split.epochCrossEntropy, alone.epochCrossEntropy);
    EXPECT_EQ(split.repliesLearned, alone.repliesLearned);
    EXPECT_EQ(split.repliesTotal, 3);
    EXPECT_FLOAT_EQ(split.status.progress, 100.0f);
    EXPECT_EQ(split.heldOutTotal, 1);
    EXPECT_EQ(split.heldOutEpoch, 3);
    EXPECT_EQ(alone.heldOutTotal, 0);
    EXPECT_EQ(alone.heldOutEpoch, 0);
}

TEST_F(HeldOutTrainingTest, HeldOutRepliesAreJudgedOnTheWeightsEachEpochEndsWith) {
    UseLearningNetwork();
    // Of 3 samples, 34 % holds out the second: a copy of the first, which
    // a network taught the first answers without being taught it.
    samples = {greeting, greeting, question};
    settings.validationPercent = 34;
    settings.epochs = 30;
    auto nn = MakeNetwork();
    TrainQuietly(*nn);

    const TrainerReport r = trainer.Report();
    const Judged held = ByHand(*nn, greeting);
    ASSERT_TRUE(held.learned) << "the case needs a held-out reply that comes out";
    EXPECT_EQ(r.repliesTotal, 2);
    EXPECT_EQ(r.heldOutTotal, 1);
    EXPECT_EQ(r.heldOutEpoch, 30);
    EXPECT_EQ(r.heldOutLearned, 1);
    EXPECT_NEAR(r.heldOutCrossEntropy, held.meanCrossEntropy, 1e-12);
}

// A held-out reply that contradicts a trained one can never be learned with
// it: "Until learned" judges the trained samples alone, and the held-out
// figures show what the network does not answer.
TEST_F(HeldOutTrainingTest, UntilLearnedJudgesOnlyTheTrainedSamples) {
    UseLearningNetwork();
    const TrainingSample contradiction{"Привет", "дела"};
    samples = {greeting, contradiction};
    settings.validationPercent = 50;  // the second
    settings.epochs = 300;
    trainer.SetUntilLearned(true);
    auto nn = MakeNetwork();
    TrainQuietly(*nn);

    const TrainerReport r = trainer.Report();
    EXPECT_EQ(r.learnOutcome, LearnOutcome::Learned);
    EXPECT_LT(r.epochsRun, 300);
    EXPECT_EQ(r.repliesLearned, 1);
    EXPECT_EQ(r.repliesTotal, 1);
    EXPECT_EQ(r.heldOutEpoch, r.epochsRun);
    EXPECT_EQ(r.heldOutLearned, 0);
    const Judged held = ByHand(*nn, contradiction);
    EXPECT_FALSE(held.learned);
    EXPECT_NEAR(r.heldOutCrossEntropy, held.meanCrossEntropy, 1e-12);
}

}  // namespace
