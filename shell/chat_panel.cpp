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

bool ChatNameInUse(const ChatState& column, const std::string& name) {
    return std::any_of(column.chats.begin(), column.chats.end(), [&](const ChatSession& c) { return c.name == name; });
}

// "Chat N" with N one past the count, or the next number free once a deleted
// chat left the count behind a name still in the list.
std::string NumberedChatName(const ChatState& column, int count) {
    for (int n = count + 1;; ++n)
        if (!ChatNameInUse(column, "Chat " + std::to_string(n))) return "Chat " + std::to_string(n);
}

// The typed name when there is one (the field is then emptied), else "Chat N".
void AddChat(ChatState& column) {
    const int id = static_cast<int>(column.chats.size());
    std::string name = column.newChatName;
    if (name.empty()) name = NumberedChatName(column, id);
    column.newChatName[0] = '\0';
    column.chats.emplace_back(id, name);
    SaveChats();
}

void DrawChatRowMenu(ChatState& column, int i) {
    if (!ImGui::BeginPopupContextItem("RowMenu")) return;
    if (ImGui::MenuItem("Rename")) {
        column.renamingChat = i;
        std::snprintf(column.renameBuf, sizeof column.renameBuf, "%s", column.chats[i].name.c_str());
    }
    if (ImGui::MenuItem("Delete")) column.deletingChat = i;
    ImGui::EndPopup();
}

void DrawChatList(ChatState& column) {
    for (int i = 0; i < static_cast<int>(column.chats.size()); ++i) {
        // Typed names may repeat, so rows are told apart by index.
        ImGui::PushID(i);
        if (ImGui::Selectable(column.chats[i].name.c_str(), i == column.activeChat)) column.activeChat = i;
        DrawChatRowMenu(column, i);
        ImGui::PopID();
    }
}

bool PendingChatIsValid(const ChatState& column, int32_t index) {
    return index >= 0 && index < static_cast<int>(column.chats.size());
}

// The menu's own popup has closed by the time its choice shows, so the
// dialogs open at the panel's level.
void OpenRequestedDialog(const ChatState& column, int32_t request, const char* popup) {
    if (PendingChatIsValid(column, request) && !ImGui::IsPopupOpen(popup)) ImGui::OpenPopup(popup);
}

void RenamePendingChat(ChatState& column) {
    if (PendingChatIsValid(column, column.renamingChat) && !IsBlankLine(column.renameBuf)) {
        column.chats[column.renamingChat].name = column.renameBuf;
        SaveChats();
    }
    column.renamingChat = -1;
}

void DrawRenameDialog(ChatState& column) {
    OpenRequestedDialog(column, column.renamingChat, kRenamePopup);
    if (!ImGui::BeginPopupModal(kRenamePopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    const bool entered =
        ImGui::InputText("##ChatName", column.renameBuf, sizeof column.renameBuf, ImGuiInputTextFlags_EnterReturnsTrue);
    const DialogAnswer answer = DialogButtons("OK", "Cancel");
    if (answer == DialogAnswer::Default || entered) {
        RenamePendingChat(column);
        ImGui::CloseCurrentPopup();
    } else if (answer == DialogAnswer::Other) {
        column.renamingChat = -1;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// The shown chat stays shown; when it is the one deleted, its successor (or
// the new last chat) is shown.
void DeletePendingChat(ChatState& column) {
    const int32_t index = column.deletingChat;
    column.deletingChat = -1;
    if (!PendingChatIsValid(column, index)) return;
    column.chats.erase(column.chats.begin() + index);
    if (column.activeChat > index || column.activeChat >= static_cast<int>(column.chats.size()))
        column.activeChat = column.activeChat > 0 ? column.activeChat - 1 : 0;
    column.scrollChat = true;
    SaveChats();
}

void DrawDeleteDialog(ChatState& column) {
    OpenRequestedDialog(column, column.deletingChat, kDeletePopup);
    if (!ImGui::BeginPopupModal(kDeletePopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    if (PendingChatIsValid(column, column.deletingChat))
        ImGui::Text("Delete \"%s\" with all its messages?", column.chats[column.deletingChat].name.c_str());
    const DialogAnswer answer = DialogButtons("Delete", "Cancel");
    if (answer == DialogAnswer::Default) {
        DeletePendingChat(column);
        ImGui::CloseCurrentPopup();
    } else if (answer == DialogAnswer::Other) {
        column.deletingChat = -1;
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

void DrawSamplingControls(ChatState& column) {
    constexpr double kHottest = 10.0;
    ImGui::SetNextItemWidth(110.0f);
    ImGui::InputDouble("Temperature", &column.sampling.temperature, 0.1, 0.5, "%.2f");
    column.sampling.temperature =
        column.sampling.temperature > 0.0 ? std::min(column.sampling.temperature, kHottest) : 0.0;
    ImGui::SameLine();
    ImGui::SetNextItemWidth(90.0f);
    ImGui::InputInt("Top-k", &column.sampling.topK);
    column.sampling.topK = std::max(column.sampling.topK, 0);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("0: all ids");
    ImGui::SetNextItemWidth(180.0f);
    ImGui::InputScalar("Seed", ImGuiDataType_U64, &column.sampling.seed);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("0: a new seed for each reply, shown under it; type a reply's seed to repeat it");
    ImGui::SameLine();
    ImGui::Checkbox("Tint by probability", &column.tintReplies);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Each reply token in red when it was unlikely, amber when fairly likely, green when sure");
}

void DrawActiveChat(App& app) {
    ChatSession& chat = ui.chat.chats[ui.chat.activeChat];
    ImGui::TextUnformatted(chat.name.c_str());
    DrawSamplingControls(ui.chat);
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
    ChatState& column = ui.chat;
    FollowChatsWrites();
    if (ImGui::Button("+ New Chat")) AddChat(column);
    ImGui::SameLine();
    ImGui::InputText("##NewChatName", column.newChatName, sizeof(column.newChatName));
    DrawChatList(column);
    DrawRenameDialog(column);
    DrawDeleteDialog(column);
    if (!column.chatsNotice.empty()) ColoredWrappedText(kRed, column.chatsNotice);
    ImGui::Separator();
    if (column.activeChat >= 0 && column.activeChat < static_cast<int>(column.chats.size())) DrawActiveChat(app);
}
