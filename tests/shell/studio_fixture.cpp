/*
 * Runs the studio inside the test process and drives it frame by frame. Start moves into a
 * temporary folder, rebuilds the global ui, sets the two sizes and lets StartApp build the
 * tokenizer, the embedder and the App in that order; TearDown takes them down in reverse. The
 * click and text helpers go through the driver and need windows that a frame has already drawn.
 * The background thread shares ui, so ResetStudioState ends that thread before it touches the
 * object.
 */
#include "tests/shell/studio_fixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <thread>

#include "shell/vocabulary_panel.h"

namespace fs = std::filesystem;

const char* const kSmallDataset =
    "[USER]Привет[AI]Приветик! Как дела?[EOS]\n"
    "[USER]Как дела?[AI]У меня все отлично.[EOS]\n"
    "[USER]Да, все хорошо[AI]Я так рада за тебя![EOS]\n";

testing::AssertionResult Shows(const std::string& frameText, const std::string& part) {
    // The success carries a message too, so that a failed EXPECT_FALSE(Shows(...)) says which text
    // was found.
    if (frameText.find(part) != std::string::npos) return testing::AssertionSuccess() << "\"" << part << "\" is shown";
    return testing::AssertionFailure() << "\"" << part << "\" is not among the frame's texts:\n" << frameText;
}

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "ondari-shell-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so pattern names the folder only
    // after the call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // Removes the Ondari link but not the folder behind it, since remove_all does not follow
    // symbolic links. The error code keeps the destructor from throwing.
    fs::remove_all(dir, ec);
}

void TempFolder::LinkEngineFolder() const { fs::create_directory_symlink(RepositoryRoot() / "Ondari", dir / "Ondari"); }

void TempFolder::Write(const std::string& name, const std::string& content) const {
    std::ofstream(dir / name, std::ios::binary) << content;
}

fs::path RepositoryRoot() {
    // Tests move into their own folders; the first answer stays right.
    static const fs::path root = std::getenv("ONDARI_ROOT") ? fs::path(std::getenv("ONDARI_ROOT")) : fs::current_path();
    return root;
}

void ResetStudioState() {
    // The background thread uses ui.trainer and ui.engineMtx: it must be gone
    // before ui is rebuilt in place.
    ui.trainer.RequestStop();
    ui.trainer.Wait();
    ui.~UIState();
    new (&ui) UIState();
}

void StudioTest::Start(int context, int embed) {
    // Comes before the change of folder: without ONDARI_ROOT, the first call of RepositoryRoot
    // remembers the current folder for good.
    folder.LinkEngineFolder();
    previousFolder = fs::current_path();
    fs::current_path(folder.path());
    ResetStudioState();
    ui.settings.UI_CONTEXT = context;
    ui.settings.UI_EMBED = embed;
    StartApp();
    driver = std::make_unique<UiDriver>();
}

void StudioTest::StartApp() {
    tok = std::make_unique<Tokenizer>(ReadAddedWordsAtStartUp());
    ui.settings = CoveringVocabulary(ui.settings, tok->size());
    emb = std::make_unique<Embedder>(ui.settings.UI_VOCAB, ui.settings.UI_EMBED);
    app = std::make_unique<App>(*tok, *emb);
    StartUp(*app);
}

void StudioTest::Restart(const std::function<void()>& whileClosed) {
    ShutDown(*app);
    if (whileClosed) whileClosed();
    const int context = ui.settings.UI_CONTEXT;
    const int embed = ui.settings.UI_EMBED;
    ResetStudioState();
    ui.settings.UI_CONTEXT = context;
    ui.settings.UI_EMBED = embed;
    // StartApp replaces the tokenizer first and the embedder next, so the App made from the old
    // ones has to go before.
    app.reset();
    StartApp();
    Frame();
}

void StudioTest::TearDown() {
    ShutDown(*app);
    driver.reset();
    app.reset();
    emb.reset();
    tok.reset();
    ResetStudioState();
    // The temporary folder is deleted with the fixture object, after TearDown, so the process must
    // have left it by then.
    fs::current_path(previousFolder);
}

void StudioTest::DrawFirstFrameIfNone() {
    if (!ImGui::FindWindowByName("Main")) Frame();
}

void StudioTest::ClickInfoTab(const char* tab) {
    DrawFirstFrameIfNone();
    driver->ClickInfoTab(*app, tab);
}

void StudioTest::ClickInChats(const char* label) {
    DrawFirstFrameIfNone();
    ClickInChats(UiDriver::Id(UiDriver::ChatsWindow()->ID, label));
}

void StudioTest::ReplaceFocusedText(const char* text) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    Press(ImGuiKey_A);
    // Released before typing: ImGui's text fields drop characters while Control is down.
    io.KeyCtrl = false;
    Type(text);
    Press(ImGuiKey_Enter);
}

void StudioTest::ParseDatasetText(const std::string& text) {
    // Clears the whole buffer, so a text shorter than the last one leaves no tail and the zeros
    // behind it end the string.
    std::memset(ui.dataset.dsBuf, 0, sizeof ui.dataset.dsBuf);
    std::memcpy(ui.dataset.dsBuf, text.data(), text.size());
    ClickInfoTab("Dataset");
    ClickInTab("Dataset", "Parse from Text");
}

void StudioTest::StartUntilLearnedRun(const std::string& dataset) {
    ParseDatasetText(dataset);
    ClickInfoTab("Training");
    ClickInTab("Training", "Until learned");
    ASSERT_TRUE(ui.trainer.Report().untilLearned);
    ui.settings.lr = 0.05f;
    ui.settings.epochs = 1000;
    ClickInTab("Training", "▶ START TRAINING");
}

void StudioTest::SendChatLine(const char* line) {
    ClickInChats("##Input");
    Type(line);
    Press(ImGuiKey_Enter);
}

void StudioTest::FramesUntilIdle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (NetworkInUse() && std::chrono::steady_clock::now() < deadline) {
        Frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(NetworkInUse()) << "the background thread did not end";
}
