#include "shell/chat_panel.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include <imgui.h>

#include "data/chat_text.h"
#include "editor/view/palette.h"
#include "shell/activity_panel.h"
#include "shell/app_state.h"
#include "shell/dialog_buttons.h"
#include "shell/reply_view.h"
#include "shell/wrapped_text.h"
#include "training/reply.h"

namespace {

constexpr float kInputRoom = 80.0f;
const char* const kChatsFile = "chats.txt";
const char* const kRenamePopup = "Rename Chat";
const char* const kDeletePopup = "Delete Chat";

void NoteUnknownWords(ChatMessage& m, const Tokenizer& tok) { m.unknownWords = WordsOutsideVocabulary(tok, m.content); }

bool ChatNameInUse(const std::string& name) {
    return std::any_of(ui.chat.chats.begin(), ui.chat.chats.end(),
                       [&](const ChatSession& c) { return c.name == name; });
}

// "Chat N" with N one past the count, or the next number free once a deleted
// chat left the count behind a name still in the list.
std::string NumberedChatName(int count) {
    for (int n = count + 1;; ++n)
        if (!ChatNameInUse("Chat " + std::to_string(n))) return "Chat " + std::to_string(n);
}

// The typed name when there is one (the field is then emptied), else "Chat N".
void AddChat() {
    const int id = static_cast<int>(ui.chat.chats.size());
    std::string name = ui.chat.newChatName;
    if (name.empty()) name = NumberedChatName(id);
    ui.chat.newChatName[0] = '\0';
    ui.chat.chats.emplace_back(id, name);
    SaveChats();
}

void DrawChatRowMenu(int i) {
    if (!ImGui::BeginPopupContextItem("RowMenu")) return;
    if (ImGui::MenuItem("Rename")) {
        ui.chat.renamingChat = i;
        std::snprintf(ui.chat.renameBuf, sizeof ui.chat.renameBuf, "%s", ui.chat.chats[i].name.c_str());
    }
    if (ImGui::MenuItem("Delete")) ui.chat.deletingChat = i;
    ImGui::EndPopup();
}

void DrawChatList() {
    for (int i = 0; i < static_cast<int>(ui.chat.chats.size()); ++i) {
        // Typed names may repeat, so rows are told apart by index.
        ImGui::PushID(i);
        if (ImGui::Selectable(ui.chat.chats[i].name.c_str(), i == ui.chat.activeChat)) ui.chat.activeChat = i;
        DrawChatRowMenu(i);
        ImGui::PopID();
    }
}

bool PendingChatIsValid(int32_t index) { return index >= 0 && index < static_cast<int>(ui.chat.chats.size()); }

// The menu's own popup has closed by the time its choice shows, so the
// dialogs open at the panel's level.
void OpenRequestedDialog(int32_t request, const char* popup) {
    if (PendingChatIsValid(request) && !ImGui::IsPopupOpen(popup)) ImGui::OpenPopup(popup);
}

void RenamePendingChat() {
    if (PendingChatIsValid(ui.chat.renamingChat) && !IsBlankLine(ui.chat.renameBuf)) {
        ui.chat.chats[ui.chat.renamingChat].name = ui.chat.renameBuf;
        SaveChats();
    }
    ui.chat.renamingChat = -1;
}

void DrawRenameDialog() {
    OpenRequestedDialog(ui.chat.renamingChat, kRenamePopup);
    if (!ImGui::BeginPopupModal(kRenamePopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    const bool entered = ImGui::InputText("##ChatName", ui.chat.renameBuf, sizeof ui.chat.renameBuf,
                                          ImGuiInputTextFlags_EnterReturnsTrue);
    const DialogAnswer answer = DialogButtons("OK", "Cancel");
    if (answer == DialogAnswer::Default || entered) {
        RenamePendingChat();
        ImGui::CloseCurrentPopup();
    } else if (answer == DialogAnswer::Other) {
        ui.chat.renamingChat = -1;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// The shown chat stays shown; when it is the one deleted, its successor (or
// the new last chat) is shown.
void DeletePendingChat() {
    const int32_t index = ui.chat.deletingChat;
    ui.chat.deletingChat = -1;
    if (!PendingChatIsValid(index)) return;
    ui.chat.chats.erase(ui.chat.chats.begin() + index);
    if (ui.chat.activeChat > index || ui.chat.activeChat >= static_cast<int>(ui.chat.chats.size()))
        ui.chat.activeChat = ui.chat.activeChat > 0 ? ui.chat.activeChat - 1 : 0;
    ui.chat.scrollChat = true;
    SaveChats();
}

void DrawDeleteDialog() {
    OpenRequestedDialog(ui.chat.deletingChat, kDeletePopup);
    if (!ImGui::BeginPopupModal(kDeletePopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    if (PendingChatIsValid(ui.chat.deletingChat))
        ImGui::Text("Delete \"%s\" with all its messages?", ui.chat.chats[ui.chat.deletingChat].name.c_str());
    const DialogAnswer answer = DialogButtons("Delete", "Cancel");
    if (answer == DialogAnswer::Default) {
        DeletePendingChat();
        ImGui::CloseCurrentPopup();
    } else if (answer == DialogAnswer::Other) {
        ui.chat.deletingChat = -1;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void GreyWrappedText(const std::string& text) {
    ColoredWrappedText(ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled), text);
}

void DrawMessage(const ChatMessage& m, const Tokenizer& tok) {
    const bool fromUser = m.role == "USER";
    if (m.tokens.empty())
        ColoredWrappedText(fromUser ? kUserBlue : kAiGreen, (fromUser ? "[You]: " : "[AI]: ") + m.content);
    else
        DrawReplyTokens(m, tok, ui.chat.tintReplies);
    if (!m.endNote.empty()) {
        // An empty reply's note takes the reply's place on its line.
        if (m.content.empty()) ImGui::SameLine(0, 0);
        GreyWrappedText(m.endNote);
    }
    if (!m.samplingNote.empty()) GreyWrappedText(m.samplingNote);
    if (m.unknownWords.empty()) return;
    std::string note = "not in the vocabulary: ";
    for (size_t i = 0; i < m.unknownWords.size(); ++i) note += (i ? ", " : "") + m.unknownWords[i];
    GreyWrappedText(note);
}

void DrawMessages(const ChatSession& chat, const Tokenizer& tok) {
    ImGui::BeginChild("Messages", ImVec2(0, -kInputRoom), true);
    for (size_t i = 0; i < chat.messages.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        DrawMessage(chat.messages[i], tok);
        ImGui::PopID();
    }
    if (ui.chat.scrollChat) {
        ImGui::SetScrollHereY(1.0f);
        ui.chat.scrollChat = false;
    }
    ImGui::EndChild();
}

// The reply for the chat, with the settings as they are: also prints the
// "Generated ..." line and keeps the speed of its last token for the Training tab.
Reply GenerateReply(App& app, const std::string& input, const Sampling& sampling) {
    const Reply reply =
        ComposeReply(Network(app), ui.architecture.layers, app.tok, app.emb, input, ui.settings, sampling);
    if (reply.lastTokenSeconds > 0) ui.chat.generationTokensPerSecond = 1.0 / reply.lastTokenSeconds;
    std::cout << "Generated " << reply.generatedTokens << " tokens in " << reply.seconds << "s ("
              << reply.generatedTokens / reply.seconds << " tok/s)\n";
    return reply;
}

// A failed pass (a lost device, say) costs this reply only: the chat keeps
// the line and an empty answer, and the window says why.
ChatMessage ReplyTo(App& app, const std::string& input) {
    ui.chat.replyError.clear();
    if (!app.nn) return {"AI", "", {}};
    try {
        const int limit = ui.settings.MAX_RESPONSE_TOKENS;
        const Sampling sampling = WithSeed(ui.chat.sampling);
        const Reply reply = GenerateReply(app, input, sampling);
        KeepChatActivity(app);
        ChatMessage message{"AI", reply.text, {}, ReplyEndNote(reply, limit)};
        message.tokens.assign(reply.steps.begin(), reply.steps.begin() + static_cast<std::ptrdiff_t>(reply.ids.size()));
        message.samplingNote = SamplingNote(sampling);
        return message;
    } catch (const std::exception& e) {
        ui.chat.replyError = std::string("Reply failed: ") + e.what();
        std::fprintf(stderr, "ERROR: %s\n", ui.chat.replyError.c_str());
        return {"AI", "", {}};
    }
}

void SendLine(App& app, ChatSession& chat) {
    const std::string input = ui.chat.inputBuf;
    if (IsBlankLine(input)) return;
    chat.messages.push_back({"USER", input, {}});
    NoteUnknownWords(chat.messages.back(), app.tok);
    chat.messages.push_back(ReplyTo(app, input));
    ui.chat.inputBuf[0] = '\0';
    ui.chat.inputLineCut = false;
    ui.chat.scrollChat = true;
    SaveChats();
}

// Dear ImGui 1.86 refuses a whole paste that does not fit the buffer. With
// the resize flag it takes the paste into its own text; the edit event then
// cuts that text to what inputBuf holds, at a character boundary, so the
// field shows what will be sent. The buffer itself never grows: the resize
// event keeps its size and the cut length.
int KeepWhatFitsTheInputLine(ImGuiInputTextCallbackData* data) {
    const size_t limit = sizeof(ui.chat.inputBuf) - 1;
    const int keep = static_cast<int>(Utf8PrefixLength(data->Buf, static_cast<size_t>(data->BufTextLen), limit));
    if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
        ui.chat.inputLineCut = keep < data->BufTextLen;
        if (ui.chat.inputLineCut) data->DeleteChars(keep, data->BufTextLen - keep);
    }
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        data->BufSize = static_cast<int>(sizeof(ui.chat.inputBuf));
        data->BufTextLen = keep;
    }
    return 0;
}

bool DrawInputLine() {
    constexpr ImGuiInputTextFlags kFlags =
        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit;
    return ImGui::InputText("##Input", ui.chat.inputBuf, sizeof(ui.chat.inputBuf), kFlags, KeepWhatFitsTheInputLine);
}

void DrawSamplingControls() {
    constexpr double kHottest = 10.0;
    ImGui::SetNextItemWidth(110.0f);
    ImGui::InputDouble("Temperature", &ui.chat.sampling.temperature, 0.1, 0.5, "%.2f");
    ui.chat.sampling.temperature =
        ui.chat.sampling.temperature > 0.0 ? std::min(ui.chat.sampling.temperature, kHottest) : 0.0;
    ImGui::SameLine();
    ImGui::SetNextItemWidth(90.0f);
    ImGui::InputInt("Top-k", &ui.chat.sampling.topK);
    ui.chat.sampling.topK = std::max(ui.chat.sampling.topK, 0);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("0: all ids");
    ImGui::SetNextItemWidth(180.0f);
    ImGui::InputScalar("Seed", ImGuiDataType_U64, &ui.chat.sampling.seed);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("0: a new seed for each reply, shown under it; type a reply's seed to repeat it");
    ImGui::SameLine();
    ImGui::Checkbox("Tint by probability", &ui.chat.tintReplies);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Each reply token in red when it was unlikely, amber when fairly likely, green when sure");
}

void DrawActiveChat(App& app) {
    ChatSession& chat = ui.chat.chats[ui.chat.activeChat];
    ImGui::TextUnformatted(chat.name.c_str());
    DrawSamplingControls();
    ImGui::Separator();
    DrawMessages(chat, app.tok);
    if (!app.nn) ColoredWrappedText(kRed, "The network is unavailable, so replies stay empty.");
    if (!ui.chat.replyError.empty()) ColoredWrappedText(kRed, ui.chat.replyError);
    if (DrawInputLine()) {
        SendLine(app, chat);
        ImGui::SetKeyboardFocusHere(-1);  // Enter ends the edit; keep typing in the line
    }
    if (ui.chat.inputLineCut)
        ColoredWrappedText(kAmber, "The line holds " + std::to_string(sizeof(ui.chat.inputBuf) - 1) +
                                       " bytes: the rest of what was pasted or typed is cut off.");
}

}  // namespace

void LoadChatsAtStartUp(App& app) {
    ChatsFileReading reading = ReadChatsFile(kChatsFile);
    if (reading.state == ChatsFileState::Unusable) {
        ui.chat.chatsSaved = false;
        ui.chat.chatsNotice = std::string(kChatsFile) + " was not read: " + reading.problem +
                              ". It is left as it is, and the chats of this run are not saved.";
    }
    // Each save writes the whole file: a second studio's saves would drop the
    // first one's exchanges, so only one of them keeps the chats. A folder
    // that cannot be locked at all is saved to as before.
    if (ui.chat.chatsFolderLock.Take(".") == FolderLock::Outcome::HeldElsewhere) {
        ui.chat.chatsSaved = false;
        ui.chat.chatsNotice = std::string("Another Ondari Studio keeps the chats of this folder in ") + kChatsFile +
                              ": the chats of this window are not saved. Chat in that one to keep them.";
    }
    if (!ui.chat.chatsSaved) std::cerr << "ERROR: " << ui.chat.chatsNotice << "\n";
    ui.chat.chats = std::move(reading.chats);
    for (ChatSession& chat : ui.chat.chats)
        for (ChatMessage& m : chat.messages)
            if (m.role == "USER") NoteUnknownWords(m, app.tok);
    if (ui.chat.chats.empty()) ui.chat.chats.emplace_back(0, "Chat 1");
    ui.chat.activeChat = 0;
}

namespace {

bool HoldsIdFrom(const ChatMessage& reply, int32_t firstChangedId) {
    for (const ReplyToken& token : reply.tokens) {
        if (token.chosen.id >= firstChangedId) return true;
        for (const TokenChance& chance : token.likeliest)
            if (chance.id >= firstChangedId) return true;
    }
    return false;
}

}  // namespace

void FollowVocabularyInChats(const Tokenizer& tok, int32_t firstChangedId) {
    for (ChatSession& chat : ui.chat.chats)
        for (ChatMessage& m : chat.messages) {
            if (m.role == "USER") NoteUnknownWords(m, tok);
            if (HoldsIdFrom(m, firstChangedId)) m.tokens.clear();
        }
}

void SaveChats() {
    if (ui.chat.chatsSaved) ui.chat.chatsWriter.Save(kChatsFile, ui.chat.chats);
}

void FollowChatsWrites() {
    if (!ui.chat.chatsSaved) return;
    const ChatsFileWriter::Result result = ui.chat.chatsWriter.LastResult();
    if (result.writes == ui.chat.chatsWritesSeen) return;
    ui.chat.chatsWritesSeen = result.writes;
    const std::string notice =
        result.problem.empty() ? "" : std::string("Chats not saved: ") + kChatsFile + ": " + result.problem + ".";
    if (!notice.empty() && notice != ui.chat.chatsNotice) std::cerr << "ERROR: " << notice << "\n";
    ui.chat.chatsNotice = notice;
}

void WaitForChatsWritten() {
    ui.chat.chatsWriter.Flush();
    FollowChatsWrites();
}

bool ChatsBeingWritten() { return ui.chat.chatsWriter.Busy(); }

void CloseChats() {
    SaveChats();
    WaitForChatsWritten();
    ui.chat.chatsSaved = false;
    ui.chat.chatsFolderLock.Release();
}

void DrawChatPanel(App& app) {
    FollowChatsWrites();
    if (ImGui::Button("+ New Chat")) AddChat();
    ImGui::SameLine();
    ImGui::InputText("##NewChatName", ui.chat.newChatName, sizeof(ui.chat.newChatName));
    DrawChatList();
    DrawRenameDialog();
    DrawDeleteDialog();
    if (!ui.chat.chatsNotice.empty()) ColoredWrappedText(kRed, ui.chat.chatsNotice);
    ImGui::Separator();
    if (ui.chat.activeChat >= 0 && ui.chat.activeChat < static_cast<int>(ui.chat.chats.size())) DrawActiveChat(app);
}
