#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/prep_input.h"
#include "shell/reply.h"
#include "tests/training/fixture.h"
#include "training/train_task.h"

namespace {

class TrainTaskTest : public TinyNetworkTest {
protected:
    // What START does before the thread runs.
    void Train(NeuralNetwork& nn) {
        ui.training = true;
        ui.stop = false;
        ui.doneEpochs = 0;
        TrainTask(&nn, &tok, &emb);
    }

    // Trains on a thread until `ready` holds, then lets `act` interfere.
    template <typename Ready, typename Act>
    void TrainAndInterfere(NeuralNetwork& nn, Ready ready, Act act) {
        ui.epochs = 100000;
        ui.training = true;
        ui.stop = false;
        std::thread worker(TrainTask, &nn, &tok, &emb);
        while (true) {
            {
                std::lock_guard<std::mutex> lock(ui.mtx);
                if (ready()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        act();
        worker.join();
    }

    static int TokensTrained() {
        std::lock_guard<std::mutex> lock(ui.mtx);
        return ui.totalTokensTrained;
    }

    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TEST_F(TrainTaskTest, TrainsEveryReplyTokenThenTheEndMarker) {
    ui.parsedSamples = {{"Привет", "как дела?"}};  // user 11; reply 8 4 9 10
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
        lossSum += expected->train(PrepInput(contexts[k], emb), target, 0.01f);
    }
    trained->syncToCPU();
    expected->syncToCPU();
    EXPECT_EQ(trained->getWeights(), expected->getWeights());
    EXPECT_EQ(trained->getBiases(), expected->getBiases());

    EXPECT_EQ(ui.totalTokensTrained, 5);
    EXPECT_EQ(ui.doneEpochs, 1);
    EXPECT_EQ(ui.lastStatus.epoch, 1);
    EXPECT_DOUBLE_EQ(ui.lastStatus.totalLoss, lossSum / 5);
    EXPECT_GT(ui.tokensPerSecond, 0.0);
    EXPECT_FALSE(ui.training);
    EXPECT_FALSE(ui.stop);
    std::ostringstream lossText;
    lossText << lossSum / 5;
    ASSERT_EQ(Lines(out).size(), 1u);
    EXPECT_EQ(Lines(out)[0].rfind("Epoch 1/1 | Loss: " + lossText.str() + " | Time: ", 0), 0u) << out;
}

TEST_F(TrainTaskTest, ProgressCountsSampleIndicesIncludingSkippedSamples) {
    // Sample 1 has no known word and is skipped, yet counts in the progress.
    ui.parsedSamples = {{"Привет", "как?"}, {"Hello", "World"}, {"как", "дела?"}, {"дела", "Привет"}};
    ui.epochs = 2;
    auto nn = MakeNetwork();
    testing::internal::CaptureStdout();
    Train(*nn);
    const std::vector<std::string> lines = Lines(testing::internal::GetCapturedStdout());

    EXPECT_EQ(ui.totalTokensTrained, 2 * (3 + 3 + 2));  // reply tokens plus the end marker
    EXPECT_FLOAT_EQ(ui.lastStatus.progress, 87.5f);      // (1 x 4 + 3) / (2 x 4)
    EXPECT_EQ(ui.lastStatus.epoch, 2);
    EXPECT_EQ(ui.doneEpochs, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Epoch 1/2 | Loss: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Epoch 2/2 | Loss: ", 0), 0u);
}

TEST_F(TrainTaskTest, StopEndsTheRunAfterTheCurrentStep) {
    ui.parsedSamples = {{"Привет", "как дела?"}};
    auto nn = MakeNetwork();
    int stepsWhenStopped = 0;
    testing::internal::CaptureStdout();
    TrainAndInterfere(
        *nn, [] { return ui.totalTokensTrained >= 7; },
        [&] {
            ui.stop = true;
            stepsWhenStopped = TokensTrained();
        });
    const std::vector<std::string> lines = Lines(testing::internal::GetCapturedStdout());

    EXPECT_LE(ui.totalTokensTrained, stepsWhenStopped + 1);
    EXPECT_FALSE(ui.training);
    EXPECT_FALSE(ui.stop);
    EXPECT_EQ(ui.doneEpochs, ui.lastStatus.epoch);  // the stopped epoch is booked too
    ASSERT_EQ(static_cast<int>(lines.size()), ui.doneEpochs);
    EXPECT_EQ(lines.back().rfind("Epoch " + std::to_string(ui.doneEpochs) + "/100000 | ", 0), 0u);
    EXPECT_GT(ui.lastStatus.totalLoss, 0.0);
}

TEST_F(TrainTaskTest, LoweredEpochCountEndsTheRunAfterTheCurrentEpoch) {
    ui.parsedSamples = {{"Привет", "как дела?"}};
    auto nn = MakeNetwork();
    testing::internal::CaptureStdout();
    TrainAndInterfere(
        *nn, [] { return ui.lastStatus.epoch >= 2; }, [] { ui.epochs = 1; });
    testing::internal::GetCapturedStdout();

    EXPECT_GE(ui.doneEpochs, 2);
    EXPECT_LT(ui.doneEpochs, 100000);
    EXPECT_EQ(ui.totalTokensTrained, ui.doneEpochs * 5);  // every epoch ran to its end
    EXPECT_FALSE(ui.training);
}

TEST_F(TrainTaskTest, EmptyDatasetReturnsAtOnceAndLeavesTheStatus) {
    ui.training = true;
    ui.stop = true;
    ui.lastStatus.epoch = 7;
    testing::internal::CaptureStdout();
    TrainTask(nullptr, &tok, &emb);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(ui.training);
    EXPECT_TRUE(ui.stop);
    EXPECT_EQ(ui.lastStatus.epoch, 7);
}

TEST_F(TrainTaskTest, EngineFailureEndsTheRunCleanlyAndTheNextRunClearsIt) {
    ui.parsedSamples = {{"Привет", "как дела?"}};
    auto nn = MakeNetwork();
    UseLayers(6, kOutputs + 1);  // targets no longer fit the network's output layer
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Train(*nn);
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();

    EXPECT_FALSE(ui.training);
    EXPECT_FALSE(ui.stop);
    ASSERT_FALSE(ui.trainingError.empty());
    EXPECT_EQ(err, "ERROR: Training stopped: " + ui.trainingError + "\n");
    EXPECT_EQ(ui.totalTokensTrained, 0);

    UseLayers(6, kOutputs);
    testing::internal::CaptureStdout();
    Train(*nn);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ui.trainingError, "");
    EXPECT_EQ(ui.totalTokensTrained, 5);
}

TEST_F(TrainTaskTest, SmallNetworkLearnsTwoDialogues) {
    UI_CONTEXT = 8;
    UI_EMBED = 4;
    emb = Embedder(kOutputs, 4);
    UseLayers(32, kOutputs);
    ui.parsedSamples = {{"Привет", "как дела?"}, {"как дела?", "Привет, как?"}};
    ui.epochs = 30;
    ui.lr = 0.05f;
    auto nn = MakeNetwork();
    testing::internal::CaptureStdout();
    Train(*nn);
    const Reply first = GenerateReply(*nn, tok, emb, "Привет");
    const Reply second = GenerateReply(*nn, tok, emb, "как дела?");
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(first.text, "как   дела ? ");
    EXPECT_EQ(first.stopId, END_OF_REPLY_ID);
    EXPECT_EQ(second.text, "Привет ,   как ? ");
    EXPECT_EQ(second.stopId, END_OF_REPLY_ID);
}

}  // namespace
