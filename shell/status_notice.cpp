/*
 * Holds a single notice in ui.statusNotice, so a new post replaces the one before. Posting leaves
 * the start time unset and the first draw stamps it. Drawing and the frame loop's deadline then
 * read the same remaining seconds.
 */
#include "shell/status_notice.h"

#include <imgui.h>

#include "editor/view/palette.h"
#include "shell/app_state.h"
#include "shell/frame_pacing.h"
#include "shell/wrapped_text.h"

namespace {

constexpr double kStatusLineSeconds = 5.0;
constexpr double kNotShownYet = -1.0;

// How long the notice still shows; 0 or less once it is gone.
double NoticeSecondsLeft() {
    const Notice& notice = ui.statusNotice;
    if (notice.text.empty()) return 0.0;
    // Without this case the -1 would count as a time, and a notice posted 4 seconds or more into
    // the run would give the frame loop no deadline.
    if (notice.shownAt == kNotShownYet) return kStatusLineSeconds;
    return kStatusLineSeconds - (ImGui::GetTime() - notice.shownAt);
}

}  // namespace

void PostStatusNotice(const std::string& text, Outcome outcome) {
    ui.statusNotice = {text, outcome == Outcome::Failed, kNotShownYet};
}

void DrawStatusNotice() {
    Notice& notice = ui.statusNotice;
    if (notice.shownAt == kNotShownYet) notice.shownAt = ImGui::GetTime();
    if (NoticeSecondsLeft() <= 0.0) return;
    TextBesideOrBelow(notice.failed ? kLightRed : kLightGreen, notice.text);
}

void TextBesideOrBelow(const ImVec4& colour, const std::string& text) {
    ImGui::SameLine();
    if (ImGui::CalcTextSize(text.c_str()).x > ImGui::GetContentRegionAvail().x) ImGui::NewLine();
    ColoredWrappedText(colour, text);
}

double SecondsUntilStatusNoticeEnds() {
    const double left = NoticeSecondsLeft();
    return left > 0.0 ? left : kNoDeadline;
}
