#pragma once
// A real App (tokenizer, embedder, network on the Vulkan device) driven by
// headless frames, in a temporary working folder that links to Ondari/.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Ondari/token/token.h"
#include "shell/app.h"
#include "shell/app_state.h"
#include "shell/frame.h"
#include "tests/shell/ui_driver.h"

// A fresh folder that is removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return dir; }
    // Makes Ondari/ of the repository visible here, for the compute shader.
    void LinkEngineFolder() const;
    void Write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path dir;
};

std::filesystem::path RepositoryRoot();

// Stops a running training or evaluation and waits for its thread, then puts
// `ui`, its settings with it, back to its initial values.
void ResetStudioState();

class StudioTest : public ::testing::Test {
protected:
    // A small input layer keeps every pass fast where the sizes do not matter.
    static constexpr int kSmallContext = 16;
    static constexpr int kSmallEmbed = 8;

    void SetUp() override { Start(kSmallContext, kSmallEmbed); }
    void TearDown() override;
    void Start(int context, int embed);
    // Shuts the studio down and starts it again in the same folder with the
    // same sizes, as closing and reopening the window would; `whileClosed`
    // runs in between.
    void Restart(const std::function<void()>& whileClosed = nullptr);

    std::string Frame() { return driver->Frame(*app); }
    void ClickInfoTab(const char* tab);
    void ClickInTab(const char* tab, const char* label) { driver->ClickInTab(*app, tab, label); }
    void ClickInChats(ImGuiID id) { driver->Click(*app, UiDriver::ChatsWindow(), id); }
    void ClickInChats(const char* label);
    void Type(const char* utf8) { driver->Type(*app, utf8); }
    void Press(ImGuiKey key) { driver->Press(*app, key); }
    // In the text field that has the keyboard: selects all it holds, types
    // `text` in its place and presses Enter.
    void ReplaceFocusedText(const char* text);
    // Puts text into the dataset field and parses it, as the Dataset tab does.
    void ParseDatasetText(const std::string& text);
    // Parses `dataset` and starts an "Until learned" run of up to 1000
    // epochs at a rate that learns a few samples in a few epochs.
    void StartUntilLearnedRun(const std::string& dataset);
    // Clicks the chat input line, types the line and presses Enter.
    void SendChatLine(const char* line);
    // Draws frames until the training or evaluation thread has ended; fails
    // after a minute.
    void FramesUntilIdle();

    TempFolder folder;
    std::unique_ptr<Tokenizer> tok;
    std::unique_ptr<Embedder> emb;
    std::unique_ptr<App> app;
    std::unique_ptr<UiDriver> driver;

private:
    // Makes the tokenizer, the embedding table and the App, and starts up, as main does.
    void StartApp();
    // Widgets are found inside windows that exist once a frame was drawn.
    void DrawFirstFrameIfNone();

    std::filesystem::path previousFolder;
};

// Whether a frame's texts include `part`; the failure lists them all.
testing::AssertionResult Shows(const std::string& frameText, const std::string& part);

// Three samples whose words are all in the vocabulary.
extern const char* const kSmallDataset;
