// The chat column as people use it: what is sent and how it reads, the
// input line's limit, the chats kept in chats.txt across restarts and by one
// studio of a folder at a time, renaming and deleting chats.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "data/chat_text.h"
#include "data/prep_input.h"
#include "editor/view/palette.h"
#include "shell/chat_panel.h"
#include "tests/shell/studio_fixture.h"
#include "training/reply.h"

namespace {

namespace fs = std::filesystem;

// `times` counts copies, not bytes: Repeated("д", 255) is 510 bytes long, because each Cyrillic
// letter takes two bytes in UTF-8.
std::string Repeated(const std::string& part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
}

// The file as the writes asked for so far leave it.
std::string ChatsFileText(const TempFolder& folder) {
    WaitForChatsWritten();
    std::string text;
    EXPECT_TRUE(LoadDatasetFromFile(text, (folder.path() / "chats.txt").string())) << "no chats.txt";
    return text;
}

class ChatPanelTest : public StudioTest {
protected:
    // Row and the dialog helpers find windows by name and read their IDs, and ImGui creates a
    // window only when it is first drawn. Hence one frame before any test body runs.
    void SetUp() override {
        StudioTest::SetUp();
        Frame();
    }

    ImGuiID Row(int index) const {
        return UiDriver::Id(UiDriver::Id(UiDriver::ChatsWindow()->ID, index), ui.chat.chats[index].name.c_str());
    }

    // Chooses `item` from the context menu of the chat row `index`.
    void ChooseFromRowMenu(int index, const char* item) {
        driver->RightClick(*app, UiDriver::ChatsWindow(), Row(index));
        Frame();  // a popup that appears moves the keyboard focus to its first item
        // This ID is seeded with the window and the index but not with the name, unlike Row, so it
        // must match how the panel opens the popup.
        const ImGuiID popupId = UiDriver::Id(UiDriver::Id(UiDriver::ChatsWindow()->ID, index), "RowMenu");
        char name[32];
        // ImGui names a popup's window after its ID in eight hex digits: 0x1a2b gives
        // "##Popup_00001a2b". That is 16 characters and the terminator, which fits in 32.
        std::snprintf(name, sizeof name, "##Popup_%08x", popupId);
        ImGuiWindow* menu = ImGui::FindWindowByName(name);
        // ImGui keeps windows that are no longer drawn, so finding one by name does not show that
        // it is open; Active does. A failed ASSERT leaves only this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(menu && menu->Active) << "the row's context menu did not open";
        driver->Click(*app, menu, UiDriver::Id(menu->ID, item));
    }

    // Open in the last frame drawn.
    ImGuiWindow* Dialog(const char* title) {
        // The frame lets the previous click or key take effect, so a dialog just requested is
        // found and one just closed gives null.
        Frame();
        ImGuiWindow* dialog = ImGui::FindWindowByName(title);
        return dialog && dialog->Active ? dialog : nullptr;
    }

    void ClickInDialog(const char* title, const char* label) {
        ImGuiWindow* dialog = Dialog(title);
        ASSERT_TRUE(dialog) << "the dialog \"" << title << "\" is not open";
        driver->Click(*app, dialog, UiDriver::Id(dialog->ID, label));
    }

    void RenameChat(int index, const char* name) {
        ASSERT_NO_FATAL_FAILURE(ChooseFromRowMenu(index, "Rename"));
        ASSERT_TRUE(Dialog("Rename Chat"));
        ImGuiIO& io = ImGui::GetIO();
        // Ctrl+A selects the old name, so that typing replaces it instead of adding to it. Ctrl
        // has to be released before Type, or the letters would arrive as shortcuts.
        io.KeyCtrl = true;  // the field has the keyboard, with the old name in it
        Press(ImGuiKey_A);
        io.KeyCtrl = false;
        Type(name);
        ClickInDialog("Rename Chat", "OK");
    }

    std::vector<std::string> ChatNames() const {
        std::vector<std::string> names;
        for (const ChatSession& chat : ui.chat.chats) names.push_back(chat.name);
        return names;
    }
};

TEST_F(ChatPanelTest, ABlankLineIsNotSent) {
    for (const char* line : {"", "   "}) {
        testing::internal::CaptureStdout();
        SendChatLine(line);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a reply was generated for \"" << line << "\"";
        EXPECT_TRUE(ui.chat.chats[0].messages.empty()) << '"' << line << '"';
        EXPECT_STREQ(ui.chat.inputBuf, line) << "the line stays as typed";
    }
    Type("Привет ");
    Press(ImGuiKey_Enter);
    ASSERT_EQ(ui.chat.chats[0].messages.size(), 2u);
    EXPECT_EQ(ui.chat.chats[0].messages[0].content, "   Привет ");
}

TEST_F(ChatPanelTest, WordsOutsideTheVocabularyAreNamedUnderTheLine) {
    SendChatLine("Hello, Привет какой Hi");
    SendChatLine("Привет, как дела?");
    const std::string text = Frame();
    EXPECT_TRUE(Shows(text, "[You]: Hello, Привет какой Hi\nnot in the vocabulary: Hello, какой, Hi\n[AI]: "));
    EXPECT_TRUE(Shows(text, "[You]: Привет, как дела?\n[AI]: "));
    // The first and last occurrence being the same means there is one note, so the second line,
    // whose words are all known despite the comma and question mark, got none.
    EXPECT_EQ(text.find("not in the vocabulary"), text.rfind("not in the vocabulary")) << "a second note";
}

// Dear ImGui refuses a whole paste that does not fit its buffer; the line
// keeps instead what fits, ending at a whole character, and says so.
TEST_F(ChatPanelTest, TheInputLineKeepsTheFirstBytesOfALongPasteOrTypingAtACharacterBoundary) {
    struct Case {
        const char* name;
        std::string typed;
        std::string kept;
        bool paste;
    };
    const std::string two = "д";    // 2 bytes: 511 is in the middle of the 256th letter
    const std::string three = "—";  // 3 bytes
    const std::vector<Case> cases = {
        {"2-byte letters pasted", Repeated(two, 300), Repeated(two, 255), true},
        {"2-byte letters after one byte", "a" + Repeated(two, 300), "a" + Repeated(two, 255), true},
        {"3-byte dashes pasted", Repeated(three, 200), Repeated(three, 170), true},
        {"3-byte dashes after two bytes", "ab" + Repeated(three, 200), "ab" + Repeated(three, 169), true},
        {"a short paste", "Привет", "Привет", true},
        {"2-byte letters typed", Repeated(two, 300), Repeated(two, 255), false},
    };
    ClickInChats("##Input");
    for (const Case& c : cases) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = true;
        Press(ImGuiKey_A);
        io.KeyCtrl = false;
        if (c.paste)
            driver->Paste(*app, c.typed);
        else
            Type(c.typed.c_str());
        Frame();
        EXPECT_EQ(std::string(ui.chat.inputBuf), c.kept) << c.name;
        ImGuiInputTextState* state = ImGui::GetInputTextState(ImGui::GetActiveID());
        ASSERT_TRUE(state) << "the line lost the keyboard: " << c.name;
        EXPECT_EQ(state->CurLenA, static_cast<int>(c.kept.size())) << "the field shows what is not kept: " << c.name;
        const bool said = Shows(Frame(), "The line holds 511 bytes: the rest of what was pasted or typed is cut off.");
        EXPECT_EQ(said, c.kept != c.typed) << c.name;
    }
    Press(ImGuiKey_Enter);
    ASSERT_EQ(ui.chat.chats[0].messages.size(), 2u);
    EXPECT_EQ(ui.chat.chats[0].messages[0].content, Repeated(two, 255));
}

TEST_F(ChatPanelTest, LongLinesWrapInsideTheMessages) {
    // The text is 29 bytes repeated 30 times, 870 in all. The input line cuts it to its limit,
    // which is still long enough to need several rows.
    SendChatLine(Repeated("Привет как дела ", 30).c_str());
    Frame();
    ImGuiWindow* messages = UiDriver::Child(UiDriver::ChatsWindow(), "Messages");
    ASSERT_TRUE(messages);
    EXPECT_LE(messages->DC.CursorMaxPos.x, messages->WorkRect.Max.x + 1) << "a line runs past the messages' edge";
    // The width check alone would also pass if the text were clipped at the edge; the height shows
    // that it went on in further rows.
    EXPECT_GT(messages->DC.CursorMaxPos.y - messages->DC.CursorStartPos.y, 3 * ImGui::GetTextLineHeight());
}

// A reply of this run is drawn token by token; it wraps as a line does, and
// its line feed tokens break its lines.
TEST_F(ChatPanelTest, AReplysTokensWrapInsideTheMessagesAndItsLineFeedsBreakLines) {
    const struct {
        const char* name;
        std::string content;
        int lines;  // at least
    } cases[] = {
        {"long", Repeated("Привет как дела ", 30), 3},
        {"line feeds", "Привет\n\nкак дела", 3},
    };
    for (const auto& c : cases) {
        ChatMessage reply{"AI", c.content, {}};
        for (int32_t id : tok->textToTokens(c.content)) reply.tokens.push_back({{id, 0.5}, {}});
        ui.chat.chats[0].messages = {reply};
        EXPECT_TRUE(Shows(Frame(), "[AI]: " + c.content)) << c.name;
        ImGuiWindow* messages = UiDriver::Child(UiDriver::ChatsWindow(), "Messages");
        ASSERT_TRUE(messages);
        EXPECT_LE(messages->DC.CursorMaxPos.x, messages->WorkRect.Max.x + 1) << c.name << ": past the edge";
        EXPECT_GE(messages->DC.CursorMaxPos.y - messages->DC.CursorStartPos.y, c.lines * ImGui::GetTextLineHeight())
            << c.name;
    }
}

TEST_F(ChatPanelTest, ChatsAreKeptInChatsTxtAcrossRestarts) {
    SendChatLine("Привет");
    ClickInChats("##NewChatName");
    Type("Вечер с RuDo");
    ClickInChats("+ New Chat");
    ClickInChats(Row(1));
    SendChatLine("Как дела?");
    const std::vector<ChatSession> before = ui.chat.chats;
    EXPECT_EQ(ChatsFileText(folder), FormatChats(before)) << "written after every reply";

    Restart();
    ASSERT_EQ(ChatNames(), (std::vector<std::string>{"Chat 1", "Вечер с RuDo"}));
    for (size_t c = 0; c < before.size(); ++c) {
        ASSERT_EQ(ui.chat.chats[c].messages.size(), 2u);
        for (size_t m = 0; m < 2; ++m) EXPECT_EQ(ui.chat.chats[c].messages[m].content, before[c].messages[m].content);
    }
    EXPECT_EQ(ui.chat.activeChat, 0);
    EXPECT_TRUE(Shows(Frame(), "[You]: Привет"));
}

// How a reply ended is drawn after it in the text's grey; chats.txt keeps
// the reply alone.
TEST_F(ChatPanelTest, AnEmptyOrCutReplySaysWhyAfterItAndTheFileKeepsOnlyTheReply) {
    ui.settings.UI_VOCAB = 1;  // every prediction ends the reply at once
    SendChatLine("Привет");
    ui.settings.UI_VOCAB = 300;
    ui.settings.MAX_RESPONSE_TOKENS = 1;
    SendChatLine("Как дела?");
    const std::vector<ChatMessage>& messages = ui.chat.chats[0].messages;
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[1].content, "");
    EXPECT_EQ(messages[1].endNote.rfind("(no reply: ", 0), 0u) << messages[1].endNote;
    // One word or none, as the untrained network has it.
    EXPECT_EQ(messages[3].endNote, messages[3].content.empty() ? messages[3].endNote : "(cut at 1 token)");
    EXPECT_FALSE(messages[3].endNote.empty());

    const std::string text = Frame();
    const size_t first = text.find(messages[1].endNote), second = text.find(messages[3].endNote, first + 1);
    EXPECT_LT(text.find("[AI]:"), first) << text;
    EXPECT_NE(second, std::string::npos) << text;
    EXPECT_EQ(ChatsFileText(folder), FormatChats(ui.chat.chats));
    EXPECT_EQ(ChatsFileText(folder).find("(no reply"), std::string::npos);
    EXPECT_EQ(ChatsFileText(folder).find("(cut at"), std::string::npos);
}

TEST_F(ChatPanelTest, AnUnreadableChatsFileIsLeftAloneAndTheWindowSaysSo) {
    const std::string damaged = "# Chat 1\n[USER]Привет[AI]Приветик!\n";
    testing::internal::CaptureStderr();
    Restart([&] { folder.Write("chats.txt", damaged); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ChatNames(), std::vector<std::string>{"Chat 1"});
    EXPECT_TRUE(ui.chat.chats[0].messages.empty());
    const std::string notice =
        "chats.txt was not read: line 2: an exchange without \"[EOS]\" at its end. It is left as it is, and the "
        "chats of this run are not saved.";
    EXPECT_TRUE(Shows(Frame(), notice));
    EXPECT_TRUE(Shows(err, notice));

    SendChatLine("Как дела?");
    ClickInChats("+ New Chat");
    ShutDown(*app);
    EXPECT_EQ(ChatsFileText(folder), damaged);
}

// Every save writes the whole file, so two studios in one folder would keep
// only the last one's chats. The one that starts second shows the chats as
// they were, saves nothing and says so; the lock goes with its holder.
TEST_F(ChatPanelTest, WhileAnotherStudioKeepsTheFolderTheChatsAreShownButNotSaved) {
    SendChatLine("Привет");
    const std::string kept = ChatsFileText(folder);
    const int otherStudio = open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(otherStudio, 0);
    testing::internal::CaptureStderr();
    Restart([&] { ASSERT_EQ(flock(otherStudio, LOCK_EX | LOCK_NB), 0); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ui.chat.chats[0].messages.size(), 2u);
    const std::string notice =
        "Another Ondari Studio keeps the chats of this folder in chats.txt: the chats of this "
        "window are not saved.";
    EXPECT_TRUE(Shows(Frame(), notice));
    EXPECT_TRUE(Shows(err, notice));
    SendChatLine("Как дела?");
    ShutDown(*app);
    EXPECT_EQ(ChatsFileText(folder), kept);

    close(otherStudio);
    Restart();
    SendChatLine("Как дела?");
    EXPECT_EQ(ui.chat.chatsNotice, "");
    EXPECT_NE(ChatsFileText(folder), kept);
}

// The file is written by a thread of its own: a write that fails shows in
// the chat column and on standard error in the first frame after it ended,
// and the next one that works takes the notice away.
TEST_F(ChatPanelTest, AFailedWriteOfTheChatsShowsInTheColumnOnceItEnded) {
    const std::string notice = "Chats not saved: chats.txt: it is a folder, so it is not replaced.";
    fs::create_directory(folder.path() / "chats.txt");
    testing::internal::CaptureStderr();
    SendChatLine("Привет");
    ui.chat.chatsWriter.Flush();
    EXPECT_TRUE(Shows(Frame(), notice));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: " + notice + "\n");

    fs::remove(folder.path() / "chats.txt");
    SendChatLine("Как дела?");
    ui.chat.chatsWriter.Flush();
    EXPECT_FALSE(Shows(Frame(), "Chats not saved"));
    EXPECT_EQ(ChatsFileText(folder), FormatChats(ui.chat.chats));
}

TEST_F(ChatPanelTest, AChatsFileWithoutChatsStartsWithChatOne) {
    Restart([&] { folder.Write("chats.txt", "\n"); });
    EXPECT_EQ(ChatNames(), std::vector<std::string>{"Chat 1"});
    EXPECT_FALSE(Shows(Frame(), "chats.txt"));
}

TEST_F(ChatPanelTest, ARowsContextMenuRenamesAChat) {
    ClickInChats("+ New Chat");
    ASSERT_NO_FATAL_FAILURE(RenameChat(1, "Планы на день"));
    EXPECT_EQ(ChatNames(), (std::vector<std::string>{"Chat 1", "Планы на день"}));
    EXPECT_FALSE(Dialog("Rename Chat"));
    // A chat without messages is stored as its heading line alone.
    EXPECT_EQ(ChatsFileText(folder), "# Chat 1\n# Планы на день\n");

    // A blank name, or Cancel, keeps the old one.
    ASSERT_NO_FATAL_FAILURE(RenameChat(1, "   "));
    ASSERT_NO_FATAL_FAILURE(ChooseFromRowMenu(0, "Rename"));
    Type("Другое имя");
    ClickInDialog("Rename Chat", "Cancel");
    EXPECT_EQ(ChatNames(), (std::vector<std::string>{"Chat 1", "Планы на день"}));
    EXPECT_FALSE(Dialog("Rename Chat"));
}

TEST_F(ChatPanelTest, ARowsContextMenuDeletesAChatAfterAskingAndTheShownChatStaysShown) {
    for (int i = 0; i < 3; ++i) ClickInChats("+ New Chat");  // Chat 1 ... Chat 4
    ClickInChats(Row(2));
    SendChatLine("Привет");

    ASSERT_NO_FATAL_FAILURE(ChooseFromRowMenu(0, "Delete"));
    EXPECT_TRUE(Shows(Frame(), "Delete \"Chat 1\" with all its messages?"));
    ClickInDialog("Delete Chat", "Cancel");
    EXPECT_EQ(ui.chat.chats.size(), 4u);
    EXPECT_FALSE(Dialog("Delete Chat"));
    ASSERT_NO_FATAL_FAILURE(ChooseFromRowMenu(0, "Delete"));
    ASSERT_TRUE(Dialog("Delete Chat"));
    Press(ImGuiKey_Escape);
    EXPECT_EQ(ui.chat.chats.size(), 4u);
    EXPECT_FALSE(Dialog("Delete Chat"));

    struct Step {
        int row;
        std::vector<std::string> names;
        std::string shown;
    };
    const std::vector<Step> steps = {
        {0, {"Chat 2", "Chat 3", "Chat 4"}, "Chat 3"},  // before the shown chat
        {1, {"Chat 2", "Chat 4"}, "Chat 4"},            // the shown one: its successor
        {1, {"Chat 2"}, "Chat 2"},                      // the shown last one: the new last
        {0, {}, ""},
    };
    for (const Step& s : steps) {
        ASSERT_NO_FATAL_FAILURE(ChooseFromRowMenu(s.row, "Delete"));
        if (&s == &steps.front()) {
            ASSERT_TRUE(Dialog("Delete Chat"));
            Press(ImGuiKey_Enter);  // the default button
        } else {
            ClickInDialog("Delete Chat", "Delete");
        }
        EXPECT_EQ(ChatNames(), s.names);
        if (!s.names.empty()) {
            EXPECT_EQ(ui.chat.chats[ui.chat.activeChat].name, s.shown);
        }
    }
    EXPECT_EQ(ChatsFileText(folder), "");

    ClickInChats("+ New Chat");
    EXPECT_EQ(ChatNames(), std::vector<std::string>{"Chat 1"});
    EXPECT_EQ(ui.chat.activeChat, 0);
}

// A deleted chat leaves the count behind the names still listed: a new chat
// takes the next number that no listed chat has.
TEST_F(ChatPanelTest, ANewChatAfterADeletionTakesANameNoListedChatHas) {
    ClickInChats("+ New Chat");  // Chat 1, Chat 2
    ASSERT_NO_FATAL_FAILURE(ChooseFromRowMenu(0, "Delete"));
    ClickInDialog("Delete Chat", "Delete");
    ClickInChats("+ New Chat");
    EXPECT_EQ(ChatNames(), (std::vector<std::string>{"Chat 2", "Chat 3"}));
}

// A network that has learned one reply, so that its steps have clear and
// less clear choices; the chat's sampling is then set as a user sets it.
class ReplyFiguresTest : public ChatPanelTest {
protected:
    void SetUp() override {
        ChatPanelTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartUntilLearnedRun("[USER]Привет[AI]Приветик! Как дела?[EOS]"));
        ASSERT_NO_FATAL_FAILURE(FramesUntilIdle());
    }

    ImGuiWindow* Messages() const { return UiDriver::Child(UiDriver::ChatsWindow(), "Messages"); }

    // Moves the mouse onto token `token` of the reply that is message `message`.
    void HoverToken(int message, int token) {
        ImGuiWindow* messages = Messages();
        ASSERT_TRUE(messages);
        const ImRect reply =
            driver->ItemRect(*app, messages, UiDriver::Id(UiDriver::Id(messages->ID, message), "Reply"));
        std::string before = "[AI]: ";
        for (int i = 0; i < token; ++i) before += tok->getWord(ui.chat.chats[0].messages[message].tokens[i].chosen.id);
        ImGui::GetIO().MousePos = ImVec2(reply.Min.x + ImGui::CalcTextSize(before.c_str()).x + 2,
                                         reply.Min.y + ImGui::GetTextLineHeight() / 2);
    }

    // Types `text` into the chat panel's field `field` in place of what it holds.
    void TypeInto(ImGuiID field, const char* text) {
        ClickInChats(field);
        ReplaceFocusedText(text);
    }
    ImGuiID TemperatureField() const {
        return UiDriver::Id(UiDriver::Id(UiDriver::ChatsWindow()->ID, "Temperature"), "");
    }
    ImGuiID SeedField() const { return UiDriver::Id(UiDriver::ChatsWindow()->ID, "Seed"); }

    // Vertices of the messages' texts in the replies' green.
    int GreenVertices() {
        Frame();
        const ImU32 green = ImGui::GetColorU32(kAiGreen);
        int count = 0;
        for (const ImDrawVert& v : Messages()->DrawList->VtxBuffer) count += v.col == green;
        return count;
    }
};

// The tooltip of a token lists the five likeliest ids of the pass that chose
// it, as the engine gives them for the same window, with the chosen one marked.
TEST_F(ReplyFiguresTest, HoveringATokenShowsTheLikeliestIdsOfItsStepAsTheEngineGivesThem) {
    SendChatLine("Привет");
    const ChatMessage& reply = ui.chat.chats[0].messages[1];
    ASSERT_GE(reply.tokens.size(), 2u) << reply.content;
    std::vector<int> context = {11};  // "Привет"
    for (int token = 0; token < 2; ++token) {
        const std::vector<double> out =
            app->nn->feedForward(PrepInput(ui.architecture.layers, context, *emb, ui.settings.UI_CONTEXT));
        const int chosen = PickNextToken(out);
        ASSERT_NO_FATAL_FAILURE(HoverToken(1, token));
        const std::string text = Frame();
        std::string tooltip = "Token " + std::to_string(token + 1) + ": the 5 likeliest of its step";
        for (const TokenChance& chance : Likeliest(out, 5))
            tooltip += "\n" + ChanceLine(*tok, chance, chance.id == chosen);
        EXPECT_TRUE(Shows(text, tooltip));
        context.push_back(chosen);
    }
    ImGui::GetIO().MousePos = ImVec2(-1, -1);
    EXPECT_FALSE(Shows(Frame(), "likeliest of its step"));

    // A reply read back from chats.txt has no figures and reads as it did.
    const std::string content = reply.content;
    Restart();
    ASSERT_EQ(ui.chat.chats[0].messages.size(), 2u);
    EXPECT_TRUE(ui.chat.chats[0].messages[1].tokens.empty());
    EXPECT_TRUE(Shows(Frame(), "[AI]: " + content));
}

TEST_F(ReplyFiguresTest, TheTintColoursEachReplyTokenByItsProbability) {
    ui.settings.MAX_RESPONSE_TOKENS = 2;  // the reply is cut where the network was less sure
    SendChatLine("Как дела?");
    ASSERT_FALSE(ui.chat.chats[0].messages[1].tokens.empty());
    const int plain = GreenVertices();
    ClickInChats("Tint by probability");
    ASSERT_TRUE(ui.chat.tintReplies);
    const int tinted = GreenVertices();
    EXPECT_LT(tinted, plain) << "no token changed its colour";
    ClickInChats("Tint by probability");
    EXPECT_EQ(GreenVertices(), plain);
}

// Temperature 0, the start-up value, is the top word; above it a reply
// names its seed, and that seed typed in gives the same reply again.
TEST_F(ReplyFiguresTest, ASampledReplyNamesItsSeedWhichRepeatsIt) {
    EXPECT_TRUE(Shows(Frame(), "Temperature"));
    EXPECT_TRUE(Shows(Frame(), "Top-k"));
    SendChatLine("Привет");
    EXPECT_EQ(ui.chat.chats[0].messages[1].content, "Приветик! Как дела?");
    EXPECT_EQ(ui.chat.chats[0].messages[1].samplingNote, "");

    TypeInto(TemperatureField(), "3");
    ASSERT_EQ(ui.chat.sampling.temperature, 3.0);
    SendChatLine("Привет");
    const ChatMessage drawn = ui.chat.chats[0].messages[3];
    const std::string prefix = "temperature 3, top-k 0, seed ";
    ASSERT_EQ(drawn.samplingNote.rfind(prefix, 0), 0u) << drawn.samplingNote;
    EXPECT_TRUE(Shows(Frame(), drawn.samplingNote));
    const std::string seed = drawn.samplingNote.substr(prefix.size());

    TypeInto(SeedField(), seed.c_str());
    ASSERT_EQ(std::to_string(ui.chat.sampling.seed), seed);
    for (int again = 0; again < 2; ++again) {
        SendChatLine("Привет");
        const ChatMessage& repeated = ui.chat.chats[0].messages.back();
        EXPECT_EQ(repeated.content, drawn.content);
        EXPECT_EQ(repeated.samplingNote, drawn.samplingNote);
    }
}

}  // namespace
