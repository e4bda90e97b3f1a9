#pragma once
// A coloured text wrapped at the window's edge, shown whole: formatted text
// would be cut at the library's buffer size.

#include <string>

#include <imgui.h>

void ColoredWrappedText(const ImVec4& colour, const std::string& text);
