#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/prep_input.h"
#include "tests/training/fixture.h"
#include "training/reply.h"
#include "training/step_timer.h"
#include "training/train_task.h"

namespace {

class TrainTaskTest : public TinyNetworkTest {
protected:
    // Trains on the background thread until `ready` holds for the report,
    // then lets `act` interfere.
    template <typename Ready, typename Act>
    void TrainAndInterfere(NeuralNetwork& nn, Ready ready, Act act) {
        settings.epochs = 100000;
        StartTraining(nn);
        while (!ready(trainer.Report())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        act();
        trainer.Wait();
    }

    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TEST_F(TrainTaskTest, TrainsEveryReplyTokenThenTheEndMarker) {
    samples = {{"Привет", "как дела?"}};  // user 11; reply 8 4 9 10
    auto trained = MakeNetwork();
    testing::internal::CaptureStdout();
    Train(*trained);
    const std::string out = testing::internal::GetCapturedStdout();

    // The same steps by hand: the context grows by each target, the end
    // marker comes last, and the window keeps the newest UI_CONTEXT (4) ids.
    auto expected = MakeNetwork();
    const std::vector<std::vector<int>> contexts = {{11}, {11, 8}, {11, 8, 4}, {11, 8, 4, 9}, {8, 4, 9, 10}};
    const std::vector<int> targets = {8, 4, 9, 10, END_OF_REPLY_ID};
    double lossSum = 0.0;
    for (size_t k = 0; k < targets.size(); ++k) {
        std::vector<double> target(kOutputs, 0.0);
        target[targets[k]] = 1.0;
        lossSum += expected->train(PrepInput(layers, contexts[k], emb, settings.UI_CONTEXT), target, 0.01f);
    }
    trained->syncToCPU();
    expected->syncToCPU();
    EXPECT_EQ(trained->getWeights(), expected->getWeights());
    EXPECT_EQ(trained->getBiases(), expected->getBiases());

    const TrainerReport r = trainer.Report();
    EXPECT_EQ(r.totalTokensTrained, 5);
    EXPECT_EQ(r.status.epoch, 1);
    EXPECT_DOUBLE_EQ(r.status.totalLoss, lossSum / 5);
    EXPECT_GT(r.tokensPerSecond, 0.0);
    EXPECT_EQ(r.activity, Activity::Idle);
    EXPECT_FALSE(r.stopRequested);
    std::ostringstream lossText;
    lossText << lossSum / 5;
    ASSERT_EQ(Lines(out).size(), 1u);
    EXPECT_EQ(Lines(out)[0].rfind("Epoch 1/1 | Loss: " + lossText.str() + " | Time: ", 0), 0u) << out;
}

TEST_F(TrainTaskTest, ProgressCountsSampleIndicesIncludingSkippedSamplesAndEndsAtAHundred) {
    // Sample 1 has no known word and is skipped, yet counts in the progress.
    samples = {{"Привет", "как?"}, {"Hello", "World"}, {"как", "дела?"}, {"дела", "Привет"}};
    auto nn = MakeNetwork();

    // A stopped run keeps the progress of its last step.
    testing::internal::CaptureStdout();
    TrainAndInterfere(
        *nn, [](const TrainerReport& report) { return report.totalTokensTrained >= 12; },
        [&] { trainer.RequestStop(); });
    testing::internal::GetCapturedStdout();
    TrainerReport r = trainer.Report();
    const int step = r.totalTokensTrained - 1;
    const int epoch = step / 8;
    const int inEpoch = step % 8;  // samples 0 and 2 take 3 steps each, sample 3 takes 2
    const int sample = inEpoch < 3 ? 0 : inEpoch < 6 ? 2 : 3;
    EXPECT_FLOAT_EQ(r.status.progress, static_cast<float>(epoch * 4 + sample) / (100000.0f * 4) * 100.0f)
        << r.totalTokensTrained << " steps";

    settings.epochs = 2;
    testing::internal::CaptureStdout();
    Train(*nn);
    const std::vector<std::string> lines = Lines(testing::internal::GetCapturedStdout());
    r = trainer.Report();
    EXPECT_EQ(r.totalTokensTrained, 2 * (3 + 3 + 2));  // reply tokens plus the end marker
    // The last step counts the samples before it, (1 x 4 + 3) / (2 x 4), but
    // a run that ran all its epochs has done all of its work.
    EXPECT_FLOAT_EQ(r.status.progress, 100.0f);
    EXPECT_EQ(r.status.epoch, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Epoch 1/2 | Loss: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Epoch 2/2 | Loss: ", 0), 0u);
}

TEST_F(TrainTaskTest, StopEndsTheRunAfterTheCurrentStep) {
    samples = {{"Привет", "как дела?"}};
    auto nn = MakeNetwork();
    int stepsWhenStopped = 0;
    testing::internal::CaptureStdout();
    TrainAndInterfere(
        *nn, [](const TrainerReport& r) { return r.totalTokensTrained >= 7; },
        [&] {
            trainer.RequestStop();
            stepsWhenStopped = trainer.Report().totalTokensTrained;
        });
    const std::vector<std::string> lines = Lines(testing::internal::GetCapturedStdout());

    const TrainerReport r = trainer.Report();
    EXPECT_LE(r.totalTokensTrained, stepsWhenStopped + 1);
    EXPECT_EQ(r.activity, Activity::Idle);
    EXPECT_FALSE(r.stopRequested);
    // The stopped epoch prints its line too.
    ASSERT_EQ(static_cast<int>(lines.size()), r.status.epoch);
    EXPECT_EQ(lines.back().rfind("Epoch " + std::to_string(r.status.epoch) + "/100000 | ", 0), 0u);
    EXPECT_GT(r.status.totalLoss, 0.0);
}

TEST_F(TrainTaskTest, LoweredEpochCountEndsTheRunAfterTheCurrentEpoch) {
    samples = {{"Привет", "как дела?"}};
    auto nn = MakeNetwork();
    testing::internal::CaptureStdout();
    TrainAndInterfere(
        *nn, [](const TrainerReport& r) { return r.status.epoch >= 2; }, [&] { trainer.SetEpochs(1); });
    const std::vector<std::string> lines = Lines(testing::internal::GetCapturedStdout());

    const TrainerReport r = trainer.Report();
    EXPECT_GE(lines.size(), 2u);
    EXPECT_LT(lines.size(), 100000u);
    EXPECT_EQ(r.totalTokensTrained, static_cast<int>(lines.size()) * 5);  // every epoch ran to its end
    EXPECT_EQ(r.activity, Activity::Idle);
}

TEST_F(TrainTaskTest, EmptyDatasetReturnsAtOnceAndLeavesTheStatus) {
    trainer.Update([](TrainerReport& r) { r.status.epoch = 7; });
    auto nn = MakeNetwork();
    testing::internal::CaptureStdout();
    Train(*nn);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const TrainerReport r = trainer.Report();
    EXPECT_EQ(r.activity, Activity::Idle);
    EXPECT_EQ(r.status.epoch, 7);
}

TEST_F(TrainTaskTest, EngineFailureEndsTheRunCleanlyAndTheNextRunClearsIt) {
    samples = {{"Привет", "как дела?"}};
    auto nn = MakeNetwork();
    UseLayers(6, kOutputs + 1);  // targets no longer fit the network's output layer
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Train(*nn);
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();

    TrainerReport r = trainer.Report();
    EXPECT_EQ(r.activity, Activity::Idle);
    EXPECT_FALSE(r.stopRequested);
    ASSERT_FALSE(r.trainingError.empty());
    EXPECT_EQ(err, "ERROR: Training stopped: " + r.trainingError + "\n");
    EXPECT_EQ(r.totalTokensTrained, 0);

    UseLayers(6, kOutputs);
    testing::internal::CaptureStdout();
    Train(*nn);
    testing::internal::GetCapturedStdout();
    r = trainer.Report();
    EXPECT_EQ(r.trainingError, "");
    EXPECT_EQ(r.totalTokensTrained, 5);
}

// A rate the weights cannot survive once trained every later step to a loss
// of "-nan" and the replies to nothing, without a word: the run now ends at
// the first such step and says what to do.
TEST_F(TrainTaskTest, ALossThatIsNotANumberEndsTheRunWithTheReason) {
    samples = {{"Привет", "как дела?"}};
    settings.epochs = 50;
    settings.lr = std::numeric_limits<float>::infinity();
    auto nn = MakeNetwork();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Train(*nn);
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();

    const TrainerReport r = trainer.Report();
    EXPECT_EQ(r.trainingError, "the loss is not a number: lower the learning rate");
    EXPECT_EQ(err, "ERROR: Training stopped: the loss is not a number: lower the learning rate\n");
    EXPECT_EQ(r.activity, Activity::Idle);
    EXPECT_LT(r.totalTokensTrained, 5) << "the run went on";
    EXPECT_TRUE(std::isfinite(r.status.loss));
    for (double loss : r.lossHistory.StepAverages()) EXPECT_TRUE(std::isfinite(loss));
}

TEST_F(TrainTaskTest, SmallNetworkLearnsTwoDialogues) {
    UseLearningNetwork();
    samples = {{"Привет", "как дела?"}, {"как дела?", "Привет, как?"}};
    settings.epochs = 30;
    auto nn = MakeNetwork();
    testing::internal::CaptureStdout();
    Train(*nn);
    testing::internal::GetCapturedStdout();
    const Reply first = ComposeReply(Guarded(*nn), layers, tok, emb, "Привет", settings);
    const Reply second = ComposeReply(Guarded(*nn), layers, tok, emb, "как дела?", settings);

    EXPECT_EQ(first.text, "как дела?");
    EXPECT_EQ(first.stopId, END_OF_REPLY_ID);
    EXPECT_EQ(second.text, "Привет, как?");
    EXPECT_EQ(second.stopId, END_OF_REPLY_ID);
}

}  // namespace

namespace {

// The epoch's figure of each layer is the mean over its steps of what each
// step changed the layer by, replayed step by step on a twin network; the
// activity a run reads (the first step's, at least) holds each computed
// layer's values and update, and nothing while it is not wanted.
TEST_F(TrainTaskTest, EpochMeanUpdatesAndActivityComeFromTheSteps) {
    samples = {{"Привет", "как дела?"}, {"как", "Привет"}};
    settings.lr = 0.5f;
    auto trained = MakeNetwork();
    testing::internal::CaptureStdout();
    Train(*trained);
    testing::internal::GetCapturedStdout();

    auto twin = MakeNetwork();
    std::vector<double> sums(layers.size(), 0.0);
    int steps = 0;
    for (const TrainingSample& sample : samples)
        ForEachStep(sample, tok, settings.UI_CONTEXT, [&](const std::vector<int>& context, int targetId) {
            twin->train(PrepInput(layers, context, emb, settings.UI_CONTEXT), OneHot(kOutputs, targetId), 0.5);
            for (size_t i = 0; i < layers.size(); ++i) sums[i] += twin->lastMeanUpdate(static_cast<int>(i), 0.5);
            ++steps;
            return true;
        });
    const TrainerReport r = trainer.Report();
    ASSERT_EQ(r.epochMeanUpdates.size(), layers.size());
    EXPECT_EQ(r.epochMeanUpdates[0], 0.0) << "an input layer has no parameters";
    for (size_t i = 1; i < layers.size(); ++i) {
        EXPECT_GT(r.epochMeanUpdates[i], 0.0);
        EXPECT_NEAR(r.epochMeanUpdates[i], sums[i] / steps, sums[i] / steps * 1e-9) << "layer " << i;
    }

    const NetworkActivity& read = r.networkActivity;
    ASSERT_EQ(read.layers.size(), 2u);
    for (size_t k = 0; k < read.layers.size(); ++k) {
        EXPECT_EQ(read.layers[k].layer, static_cast<int>(k) + 1);
        EXPECT_EQ(read.layers[k].values.size(), static_cast<size_t>(layers[k + 1].size));
        EXPECT_TRUE(read.layers[k].hasUpdate);
        EXPECT_GT(read.layers[k].meanUpdate, 0.0);
    }

    trainer.Update([](TrainerReport& report) { report.networkActivity = {}; });
    trainer.SetNetworkActivityWanted(false);
    testing::internal::CaptureStdout();
    Train(*trained);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(trainer.Report().networkActivity.layers.empty());
    EXPECT_EQ(trainer.Report().epochMeanUpdates.size(), layers.size()) << "the epoch's figures come all the same";
}

// Steps at rate 0 leave every parameter as it was; the figure is a time.
TEST_F(TrainTaskTest, TimingAStepChangesNoParameter) {
    auto nn = MakeNetwork();
    const size_t count = nn->getParameterCount();
    std::vector<float> before(count), after(count);
    nn->readParameters(0, count, before.data());
    StepTimer timer;
    timer.Start(Guarded(*nn), PrepInput(layers, {11, 8, 4}, emb, settings.UI_CONTEXT), kOutputs);
    timer.Wait();
    const StepTiming& timing = timer.Result();
    EXPECT_TRUE(timing.measured) << timing.error;
    EXPECT_GT(timing.seconds, 0.0);
    EXPECT_FALSE(timer.Measuring());
    nn->readParameters(0, count, after.data());
    EXPECT_EQ(after, before);
}

}  // namespace
