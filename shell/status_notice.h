#pragma once
// The result of the last file or network action on the status line, for a
// few seconds, in green or red: the File menu and the shortcuts act from any
// tab, while each action's own place in its tab may be out of view.

#include <string>

#include <imgui.h>

enum class Outcome { Done, Failed };

void PostStatusNotice(const std::string& text, Outcome outcome);
// Drawn on the status line's row while it lasts; its seconds start with the
// first frame that shows it, so that a notice posted during start-up (which
// may outlast them) is seen too.
void DrawStatusNotice();
// `text` on the status line's row after the item before it where it fits,
// else on a line of its own below, wrapped at the window's edge.
void TextBesideOrBelow(const ImVec4& colour, const std::string& text);
// Seconds from now until the notice leaves the status line, kNoDeadline
// while none shows: the frame loop wakes then, even without input.
double SecondsUntilStatusNoticeEnds();
