// Faults a user or the machine can cause, in the real studio: none ends the
// program, each is shown, and the dataset, the chats and a working network
// stay.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "shell/architecture_panel.h"
#include "tests/reliability/vulkan_faults.h"
#include "tests/shell/studio_fixture.h"
#include "tests/support/case_name.h"

namespace {

class FaultTest : public StudioTest {
protected:
    void TearDown() override {
        DisarmVulkanFailures();
        StudioTest::TearDown();
    }

    // A chat that must survive the fault, and the dataset in the window.
    void FillChatAndDataset() {
        SendChatLine("Привет");
        ParseDatasetText(kSmallDataset);
        ASSERT_EQ(ui.dataset.parsedSamples.size(), 3u);
    }

    // The chat and the dataset are as FillChatAndDataset left them, and the
    // network still answers.
    void ExpectNothingLost() {
        EXPECT_STREQ(ui.dataset.dsBuf, kSmallDataset);
        EXPECT_EQ(ui.dataset.parsedSamples.size(), 3u);
        SendChatLine("Как дела?");
        const std::vector<ChatMessage>& messages = ui.chat.chats[0].messages;
        ASSERT_EQ(messages.size(), 4u);
        EXPECT_EQ(messages[0].content, "Привет");
        EXPECT_EQ(messages[2].content, "Как дела?");
        EXPECT_EQ(messages[3].role, "AI");
    }
};

struct StepFailure {
    const char* name;
    VulkanCall call;
    const char* failedCall;
};

class TrainingStepFails : public FaultTest, public testing::WithParamInterface<StepFailure> {};

TEST_P(TrainingStepFails, EndsTheRunWithItsMessageAndTheNextRunWorks) {
    FillChatAndDataset();
    ui.settings.epochs = 1000;  // only the failure can end this run within the test
    ClickInfoTab("Training");
    ArmVulkanFailure(GetParam().call, 5, 1, VK_ERROR_DEVICE_LOST);
    testing::internal::CaptureStderr();
    ClickInTab("Training", "▶ START TRAINING");
    FramesUntilIdle();
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(PendingVulkanFailures(GetParam().call), 0) << "the step never failed";
    EXPECT_LT(ui.trainer.Report().status.epoch, 1000);
    const std::string message = std::string("Training stopped: ") + GetParam().failedCall;
    EXPECT_TRUE(Shows(err, "ERROR: " + message));
    const std::string text = Frame();
    EXPECT_TRUE(Shows(text, message));
    EXPECT_TRUE(Shows(text, "[IDLE]"));
    ExpectNothingLost();

    ui.settings.epochs = 1;
    testing::internal::CaptureStdout();
    ClickInTab("Training", "▶ START TRAINING");
    FramesUntilIdle();
    EXPECT_TRUE(Shows(testing::internal::GetCapturedStdout(), "Epoch 1/1 | Loss: "));
    EXPECT_EQ(ui.trainer.Report().status.epoch, 1);
    EXPECT_EQ(Frame().find("Training stopped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Calls, TrainingStepFails,
                         testing::Values(StepFailure{"Submit", VulkanCall::QueueSubmit, "vk::Queue::submit"},
                                         StepFailure{"Wait", VulkanCall::QueueWaitIdle, "vk::Queue::waitIdle"}),
                         CaseName<StepFailure>);

TEST_F(FaultTest, AFailedChatReplyCostsThatReplyOnlyAndSaysWhy) {
    FillChatAndDataset();
    ArmVulkanFailure(VulkanCall::QueueSubmit, 0, 1, VK_ERROR_DEVICE_LOST);
    testing::internal::CaptureStderr();
    SendChatLine("Как дела?");
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(PendingVulkanFailures(VulkanCall::QueueSubmit), 0) << "the pass never failed";
    const std::vector<ChatMessage>& messages = ui.chat.chats[0].messages;
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2].content, "Как дела?");
    EXPECT_EQ(messages[3].content, "");
    EXPECT_TRUE(Shows(err, "ERROR: Reply failed: vk::Queue::submit"));
    EXPECT_TRUE(Shows(Frame(), "Reply failed: vk::Queue::submit"));
    EXPECT_STREQ(ui.chat.inputBuf, "");
}

struct MemoryFailure {
    const char* name;
    int allocationsThatSucceed;  // of the new network's five buffers
};

class DeviceMemoryRunsOut : public FaultTest, public testing::WithParamInterface<MemoryFailure> {};

TEST_P(DeviceMemoryRunsOut, ApplyKeepsTheWorkingArchitectureAndSaysSo) {
    FillChatAndDataset();
    const std::vector<LayerStructure_t> before = ui.architecture.layers;
    const int devices = LiveVulkanDevices();
    NodeEditor::FindNode(ui.architecture.graph, 1)->layerSize = 64;
    ArmVulkanFailure(VulkanCall::AllocateMemory, GetParam().allocationsThatSucceed, 1, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    ApplyAndSaveArchitecture(*app);

    ASSERT_EQ(PendingVulkanFailures(VulkanCall::AllocateMemory), 0) << "no allocation failed";
    EXPECT_TRUE(Shows(ui.architecture.notice, "Could not build the network: vk::Device::allocateMemory"));
    ASSERT_EQ(ui.architecture.layers.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(ui.architecture.layers[i].size, before[i].size);
    ASSERT_NE(app->nn, nullptr);
    EXPECT_EQ(app->nn->getSizes()[1], before[1].size);
    EXPECT_EQ(LiveVulkanDevices(), devices) << "the network that failed left its device behind";
    EXPECT_FALSE(std::filesystem::exists(ui.architecture.filePath))
        << "the file must not hold a list the device refused";
    ExpectNothingLost();
}

INSTANTIATE_TEST_SUITE_P(Buffers, DeviceMemoryRunsOut,
                         testing::Values(MemoryFailure{"FirstBuffer", 0}, MemoryFailure{"FourthBuffer", 3}),
                         CaseName<MemoryFailure>);

// The shader file gone while the studio runs: no network can be built, so
// the apply says why, and the studio goes on without one.
TEST_F(FaultTest, ApplyWithoutTheShaderFileSaysWhyAndTheStudioGoesOn) {
    FillChatAndDataset();
    std::filesystem::remove(folder.path() / "Ondari");  // the link to the engine's folder
    NodeEditor::FindNode(ui.architecture.graph, 1)->layerSize = 64;
    testing::internal::CaptureStderr();
    ApplyAndSaveArchitecture(*app);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(Shows(ui.architecture.notice, "Could not build the network: Failed to load shader.comp.spv!"));
    EXPECT_TRUE(Shows(err, "ERROR: Cannot open file: Ondari/shader.comp.spv\n"));
    EXPECT_EQ(app->nn, nullptr);
    EXPECT_EQ(LiveVulkanDevices(), 0) << "a network that failed left its device behind";
    EXPECT_FALSE(std::filesystem::exists(ui.architecture.filePath))
        << "the file must not hold a list no network was built from";
    EXPECT_STREQ(ui.dataset.dsBuf, kSmallDataset);
    EXPECT_TRUE(Shows(Frame(), "The network is unavailable"));
}

struct WideCharacter {
    const char* name;
    const char* utf8;
};

class LongChatLine : public FaultTest, public testing::WithParamInterface<WideCharacter> {};

// The input line holds 511 bytes: it keeps the whole characters that fit.
TEST_P(LongChatLine, Of511MultiByteCharactersIsCutAtACharacterAndAnswered) {
    const std::string character = GetParam().utf8;
    std::string line;
    for (int i = 0; i < 511; ++i) line += character;
    std::string kept;
    while (kept.size() + character.size() < sizeof(ui.chat.inputBuf)) kept += character;

    Frame();
    SendChatLine(line.c_str());
    const std::vector<ChatMessage>& messages = ui.chat.chats[0].messages;
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, kept);
    EXPECT_EQ(messages[1].role, "AI");
    EXPECT_STREQ(ui.chat.inputBuf, "");
    EXPECT_TRUE(Shows(Frame(), "[You]: " + kept.substr(0, 3 * character.size())));
}

INSTANTIATE_TEST_SUITE_P(Characters, LongChatLine,
                         testing::Values(WideCharacter{"TwoBytes", "я"}, WideCharacter{"ThreeBytes", "—"}),
                         CaseName<WideCharacter>);

// A file that opens but fails when read (here with EIO, as a bad disk
// would): the load fails and the text already in the field stays.
TEST(DatasetFile, ThatCannotBeReadLeavesTheBufferAndFails) {
    std::string buffer = "[USER]a[AI]b[EOS]";
    EXPECT_FALSE(LoadDatasetFromFile(buffer, "/proc/self/mem"));
    EXPECT_EQ(buffer, "[USER]a[AI]b[EOS]");
}

}  // namespace
