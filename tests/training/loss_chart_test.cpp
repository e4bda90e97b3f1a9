/*
 * Trains a tiny network on one sample, whose reply makes five steps an epoch, and checks the loss
 * history that the trainer reports. The first test repeats the steps by hand on a second network
 * and derives the epoch means, the moving averages and the ranges from them. The second runs the
 * trainer again, stops it from outside and then starts it without samples. Samples, epoch count
 * and trainer are shared state of the fixture, so they must be set before a run starts.
 */
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "data/prep_input.h"
#include "tests/training/fixture.h"
#include "training/train_task.h"

namespace {

class LossChartTest : public TinyNetworkTest {
protected:
    void SetUp() override {
        TinyNetworkTest::SetUp();
        samples = {{"Привет", "как дела?"}};  // five steps an epoch
    }

    void TrainQuietly(NeuralNetwork& nn) {
        // Only one stdout capture can be open at a time, so a caller must not hold one here.
        testing::internal::CaptureStdout();
        Train(nn);
        testing::internal::GetCapturedStdout();
    }

    // The step losses of `epochs` epochs of the one sample, made by hand on
    // a network with the same starting weights.
    std::vector<double> StepLossesByHand(int epochs) {
        auto nn = MakeNetwork();
        // Each context adds the target before it; the fifth drops 11 because the window keeps four
        // ids.
        const std::vector<std::vector<int>> contexts = {{11}, {11, 8}, {11, 8, 4}, {11, 8, 4, 9}, {8, 4, 9, 10}};
        const std::vector<int> targets = {8, 4, 9, 10, END_OF_REPLY_ID};
        std::vector<double> losses;
        for (int e = 0; e < epochs; ++e) {
            for (size_t k = 0; k < targets.size(); ++k) {
                std::vector<double> target(kOutputs, 0.0);
                target[targets[k]] = 1.0;
                losses.push_back(nn->train(PrepInput(layers, contexts[k], emb), target, 0.01f));
            }
        }
        return losses;
    }

    LossHistory History() const { return trainer.Report().lossHistory; }
};

TEST_F(LossChartTest, KeepsEachEpochsMeanAndAMovingAverageOfTheSteps) {
    const int epochs = 12;  // 60 steps: the window of 50 fills and slides
    trainer.SetEpochs(epochs);
    auto nn = MakeNetwork();
    TrainQuietly(*nn);
    const std::vector<double> losses = StepLossesByHand(epochs);
    const LossHistory history = History();

    ASSERT_EQ(history.EpochMeans().size(), static_cast<size_t>(epochs));
    for (int e = 0; e < epochs; ++e) {
        double sum = 0.0;
        for (int k = 0; k < 5; ++k) sum += losses[e * 5 + k];
        EXPECT_FLOAT_EQ(history.EpochMeans()[e], static_cast<float>(sum / 5)) << "epoch " << e + 1;
    }
    ASSERT_EQ(history.StepAverages().size(), losses.size());
    for (size_t k = 0; k < losses.size(); ++k) {
        // The window is min(k + 1, 50) steps: step 49 still averages from 0, step 50 from 1, step
        // 59 from 10.
        const size_t first = k + 1 > LossHistory::kStepWindow ? k + 1 - LossHistory::kStepWindow : 0;
        double sum = 0.0;
        for (size_t j = first; j <= k; ++j) sum += losses[j];
        // The tolerance scales with the sum, so at a full window it is 50 x 1e-6 = 5e-5 of the
        // average.
        EXPECT_NEAR(history.StepAverages()[k], sum / static_cast<double>(k + 1 - first), 1e-6 * sum) << "step " << k;
    }
    const auto steps = std::minmax_element(history.StepAverages().begin(), history.StepAverages().end());
    EXPECT_EQ(history.StepRange().low, *steps.first);
    EXPECT_EQ(history.StepRange().high, *steps.second);
    EXPECT_EQ(history.EpochRange().high, *std::max_element(history.EpochMeans().begin(), history.EpochMeans().end()));
}

TEST_F(LossChartTest, ANewRunStartsAFreshCurveAndAStoppedEpochGetsNoPoint) {
    auto nn = MakeNetwork();
    trainer.SetEpochs(3);
    TrainQuietly(*nn);
    ASSERT_EQ(History().EpochMeans().size(), 3u);

    // Stopped in its second epoch: the curve shows what this run did, and stays.
    trainer.SetEpochs(100000);
    testing::internal::CaptureStdout();
    StartTraining(*nn);
    while (History().StepAverages().size() < 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    trainer.RequestStop();
    trainer.Wait();
    testing::internal::GetCapturedStdout();
    const LossHistory stopped = History();
    // Integer division drops the unfinished epoch: 7 steps give 7 / 5 = 1 mean.
    EXPECT_EQ(stopped.EpochMeans().size(), stopped.StepAverages().size() / 5);
    // The first run left 3 x 5 = 15 averages, so fewer than 15 means that they were cleared.
    EXPECT_LT(stopped.StepAverages().size(), 15u);

    // A START without samples changes no status, the chart included.
    samples.clear();
    TrainQuietly(*nn);
    EXPECT_EQ(History().StepAverages(), stopped.StepAverages());
    EXPECT_EQ(History().EpochMeans(), stopped.EpochMeans());
}

}  // namespace
