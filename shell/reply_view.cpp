#include "shell/reply_view.h"

#include <algorithm>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "data/chat_text.h"
#include "editor/view/palette.h"

namespace {

const char* const kPrefix = "[AI]: ";
constexpr float kBarWidth = 120.0f;

// A piece of the reply's text where it is drawn, relative to the reply's
// top left corner; `token` is -1 for the prefix.
struct PlacedPiece {
    std::string text;
    ImVec2 at;
    float width = 0.0f;
    int token = -1;
};

ImVec2 Offset(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

struct Layout {
    std::vector<PlacedPiece> pieces;
    ImVec2 size;
};

// Wrapped as wrapped text is: at the right edge `width`, between tokens, a
// blank token that would start a wrapped line left out; a line feed token
// starts the next line.
Layout LayOut(const std::vector<std::string>& texts, float width) {
    Layout layout;
    const float lineHeight = ImGui::GetTextLineHeight();
    ImVec2 at(0.0f, 0.0f);
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        if (text == "\n") {
            at = ImVec2(0.0f, at.y + lineHeight);
            continue;
        }
        const float textWidth = ImGui::CalcTextSize(text.c_str(), text.c_str() + text.size()).x;
        if (at.x > 0.0f && at.x + textWidth > width) {
            at = ImVec2(0.0f, at.y + lineHeight);
            if (text.find_first_not_of(' ') == std::string::npos) continue;
        }
        layout.pieces.push_back({text, at, textWidth, static_cast<int>(i) - 1});
        at.x += textWidth;
        layout.size.x = std::max(layout.size.x, at.x);
    }
    layout.size.y = at.y + lineHeight;
    return layout;
}

std::vector<std::string> PieceTexts(const ChatMessage& reply, const Tokenizer& tok) {
    std::vector<std::string> texts = {kPrefix};
    for (const ReplyToken& token : reply.tokens) texts.push_back(tok.getWord(token.chosen.id));
    return texts;
}

ImVec4 Between(const ImVec4& from, const ImVec4& to, float share) {
    return ImVec4(from.x + (to.x - from.x) * share, from.y + (to.y - from.y) * share, from.z + (to.z - from.z) * share,
                  1.0f);
}

// Red for an unlikely token, amber where the network was fairly but not
// quite sure, the replies' own green for a certain one: a trained network is
// sure of most tokens, so the eye goes to those it was not.
constexpr float kFairlySure = 0.7f;
ImVec4 TintOf(double probability) {
    const float p = static_cast<float>(std::clamp(probability, 0.0, 1.0));
    if (p < kFairlySure) return Between(kLightRed, kAmber, p / kFairlySure);
    return Between(kAmber, kAiGreen, (p - kFairlySure) / (1.0f - kFairlySure));
}

void DrawChance(const Tokenizer& tok, const TokenChance& chance, bool chosen) {
    ImGui::ProgressBar(static_cast<float>(chance.probability), ImVec2(kBarWidth, 0.0f), "");
    ImGui::SameLine();
    const std::string line = ChanceLine(tok, chance, chosen);
    ImGui::TextColored(chosen ? kAiGreen : ImGui::GetStyleColorVec4(ImGuiCol_Text), "%s", line.c_str());
}

void DrawStepTooltip(const Tokenizer& tok, const ReplyToken& token, int step) {
    ImGui::BeginTooltip();
    ImGui::Text("Token %d: the %d likeliest of its step", step + 1, static_cast<int>(token.likeliest.size()));
    bool chosenShown = false;
    for (const TokenChance& chance : token.likeliest) {
        const bool chosen = chance.id == token.chosen.id;
        chosenShown = chosenShown || chosen;
        DrawChance(tok, chance, chosen);
    }
    // A drawn token may lie beyond the likeliest ones.
    if (!chosenShown) DrawChance(tok, token.chosen, true);
    ImGui::EndTooltip();
}

const PlacedPiece* PieceUnderMouse(const Layout& layout, ImVec2 origin) {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const float lineHeight = ImGui::GetTextLineHeight();
    for (const PlacedPiece& piece : layout.pieces) {
        const ImVec2 at = Offset(origin, piece.at);
        const ImRect box(at, Offset(at, ImVec2(piece.width, lineHeight)));
        if (piece.token >= 0 && box.Contains(mouse)) return &piece;
    }
    return nullptr;
}

// The reply is logged as one text, as wrapped text would be.
void LogWhole(const ChatMessage& reply, ImVec2 origin) {
    if (!GImGui->LogEnabled) return;
    const std::string text = kPrefix + reply.content;
    ImGui::LogRenderedText(&origin, text.c_str(), text.c_str() + text.size());
}

}  // namespace

void DrawReplyTokens(const ChatMessage& reply, const Tokenizer& tok, bool tint) {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const Layout layout = LayOut(PieceTexts(reply, tok), ImGui::GetContentRegionAvail().x);
    const ImRect box(origin, Offset(origin, layout.size));
    ImGui::ItemSize(layout.size);
    if (!ImGui::ItemAdd(box, ImGui::GetID("Reply"))) return;
    LogWhole(reply, origin);
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    const PlacedPiece* hovered = ImGui::IsItemHovered() ? PieceUnderMouse(layout, origin) : nullptr;
    if (hovered) {
        const ImVec2 at = Offset(origin, hovered->at);
        drawList->AddRectFilled(at, Offset(at, ImVec2(hovered->width, ImGui::GetTextLineHeight())),
                                ImGui::GetColorU32(ImGuiCol_TextSelectedBg));
    }
    for (const PlacedPiece& piece : layout.pieces) {
        const bool tinted = tint && piece.token >= 0;
        const ImVec4 colour = tinted ? TintOf(reply.tokens[piece.token].chosen.probability) : kAiGreen;
        drawList->AddText(Offset(origin, piece.at), ImGui::GetColorU32(colour), piece.text.c_str(),
                          piece.text.c_str() + piece.text.size());
    }
    if (hovered) DrawStepTooltip(tok, reply.tokens[hovered->token], hovered->token);
}
