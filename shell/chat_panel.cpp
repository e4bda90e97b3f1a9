#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include <imgui.h>

#include "shell/app.h"
#include "shell/app_state.h"
#include "training/reply.h"

namespace {

const ImVec4 kUserBlue(0.5f, 0.8f, 1.0f, 1.0f);
const ImVec4 kAiGreen(0.8f, 1.0f, 0.5f, 1.0f);
const ImVec4 kRed(1.0f, 0.0f, 0.0f, 1.0f);
constexpr float kInputRoom = 80.0f;

// The typed name when there is one (the field is then emptied), else "Chat N".
void AddChat() {
    const int id = static_cast<int>(ui.chats.size());
    std::string name = ui.newChatName;
    if (name.empty()) name = "Chat " + std::to_string(id + 1);
    ui.newChatName[0] = '\0';
    ui.chats.emplace_back(id, name);
}

void DrawChatList() {
    for (int i = 0; i < static_cast<int>(ui.chats.size()); ++i) {
        // Typed names may repeat, so rows are told apart by index.
        ImGui::PushID(i);
        if (ImGui::Selectable(ui.chats[i].name.c_str(), i == ui.activeChat)) ui.activeChat = i;
        ImGui::PopID();
    }
}

// Unformatted, because formatted text is cut at the library's buffer size.
void DrawMessage(const ChatMessage& m) {
    const bool fromUser = m.role == "USER";
    const std::string line = (fromUser ? "[You]: " : "[AI]: ") + m.content;
    ImGui::PushStyleColor(ImGuiCol_Text, fromUser ? kUserBlue : kAiGreen);
    if (!fromUser) ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(line.c_str(), line.c_str() + line.size());
    if (!fromUser) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

void DrawMessages(const ChatSession& chat) {
    ImGui::BeginChild("Messages", ImVec2(0, -kInputRoom), true);
    for (const ChatMessage& m : chat.messages) DrawMessage(m);
    if (ui.scrollChat) {
        ImGui::SetScrollHereY(1.0f);
        ui.scrollChat = false;
    }
    ImGui::EndChild();
}

// The reply for the chat: also prints the "Generated ..." line and keeps the
// speed of its last token for the Training tab.
Reply GenerateReply(App& app, const std::string& input) {
    const Reply reply = ComposeReply(Network(app), ui.layers, app.tok, app.emb, input);
    if (reply.lastTokenSeconds > 0) ui.generationTokensPerSecond = 1.0 / reply.lastTokenSeconds;
    std::cout << "Generated " << reply.generatedTokens << " tokens in " << reply.seconds << "s ("
              << reply.generatedTokens / reply.seconds << " tok/s)\n";
    return reply;
}

// A failed pass (a lost device, say) costs this reply only: the chat keeps
// the line and an empty answer, and the window says why.
std::string ReplyTo(App& app, const std::string& input) {
    ui.replyError.clear();
    if (!app.nn) return {};
    try {
        return GenerateReply(app, input).text;
    } catch (const std::exception& e) {
        ui.replyError = std::string("Reply failed: ") + e.what();
        std::fprintf(stderr, "ERROR: %s\n", ui.replyError.c_str());
        return {};
    }
}

void SendLine(App& app, ChatSession& chat) {
    const std::string input = ui.inputBuf;
    chat.messages.push_back({"USER", input});
    chat.messages.push_back({"AI", ReplyTo(app, input)});
    ui.inputBuf[0] = '\0';
    ui.scrollChat = true;
}

void DrawActiveChat(App& app) {
    ChatSession& chat = ui.chats[ui.activeChat];
    ImGui::TextUnformatted(chat.name.c_str());
    ImGui::Separator();
    DrawMessages(chat);
    if (!app.nn) ImGui::TextColored(kRed, "The network is unavailable, so replies stay empty.");
    if (!ui.replyError.empty()) ImGui::TextColored(kRed, "%s", ui.replyError.c_str());
    if (ImGui::InputText("##Input", ui.inputBuf, sizeof(ui.inputBuf), ImGuiInputTextFlags_EnterReturnsTrue)) {
        SendLine(app, chat);
        ImGui::SetKeyboardFocusHere(-1);  // Enter ends the edit; keep typing in the line
    }
}

}  // namespace

void DrawChatPanel(App& app) {
    if (ImGui::Button("+ New Chat")) AddChat();
    ImGui::SameLine();
    ImGui::InputText("##NewChatName", ui.newChatName, sizeof(ui.newChatName));
    DrawChatList();
    ImGui::Separator();
    if (ui.activeChat >= 0 && ui.activeChat < static_cast<int>(ui.chats.size())) DrawActiveChat(app);
}
