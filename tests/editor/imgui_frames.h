#pragma once
// Whole Dear ImGui frames without a window or renderer, with mouse and
// keyboard input injected the way a platform backend would.

#include <functional>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

class HeadlessFrames {
public:
    explicit HeadlessFrames(std::function<void()> drawContents) : draw_(std::move(drawContents)) {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;  // never write imgui.ini into the working folder
        io.DisplaySize = ImVec2(1200, 800);
        io.DeltaTime = 1.0f / 60.0f;
        for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
        unsigned char* pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        Frame();
        Frame();
    }
    ~HeadlessFrames() { ImGui::DestroyContext(); }
    HeadlessFrames(const HeadlessFrames&) = delete;
    HeadlessFrames& operator=(const HeadlessFrames&) = delete;

    void Frame() {
        ImGui::NewFrame();
        draw_();
        ImGui::Render();
    }
    void MoveTo(const ImVec2& p) {
        ImGui::GetIO().MousePos = p;
        Frame();
    }
    void Press(int button) {
        ImGui::GetIO().MouseDown[button] = true;
        Frame();
    }
    void Release(int button) {
        ImGui::GetIO().MouseDown[button] = false;
        Frame();
    }
    void Click(const ImVec2& p, int button = 0) {
        MoveTo(p);
        Press(button);
        Release(button);
    }
    void Drag(const ImVec2& from, const ImVec2& to, int button = 0) {
        MoveTo(from);
        Press(button);
        MoveTo(to);
        Release(button);
    }
    void Wheel(float units) {
        ImGui::GetIO().MouseWheel = units;
        Frame();
    }
    // One press and release of the key at `index` of io.KeysDown, with the
    // modifiers held while it is down.
    void KeyAt(int index, bool ctrl = false, bool shift = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = ctrl;
        io.KeyShift = shift;
        io.KeysDown[index] = true;
        Frame();
        io.KeysDown[index] = false;
        io.KeyCtrl = io.KeyShift = false;
        Frame();
    }
    void Key(ImGuiKey key, bool ctrl = false, bool shift = false) { KeyAt(ImGui::GetIO().KeyMap[key], ctrl, shift); }
    // Where a letter without a name of its own lies, as the backends number them.
    static int Letter(char upper) { return ImGui::GetIO().KeyMap[ImGuiKey_A] + (upper - 'A'); }
    void CtrlWheel(float units) {
        ImGui::GetIO().KeyCtrl = true;
        Wheel(units);
        ImGui::GetIO().KeyCtrl = false;
    }
    void Type(const char* text) {
        ImGui::GetIO().AddInputCharactersUTF8(text);
        Frame();
    }

    // Centres of the widgets that the mouse can hover in a window, top to
    // bottom, found by walking the mouse down the window at x = left + dx.
    std::vector<ImVec2> WidgetCentres(ImGuiWindow* window, float dx = 12) {
        std::vector<ImVec2> centres;
        const float x = window->Pos.x + dx, top = window->Pos.y, bottom = top + window->Size.y;
        ImGuiID current = 0;
        float start = 0;
        for (float y = top + 1; y < bottom; y += 1) {
            MoveTo(ImVec2(x, y));
            const ImGuiID hovered = GImGui->HoveredId;
            if (hovered == current) continue;
            if (current != 0) centres.emplace_back(x, (start + y - 1) / 2);
            current = hovered;
            start = y;
        }
        if (current != 0) centres.emplace_back(x, (start + bottom) / 2);
        return centres;
    }

    static ImGuiWindow* Window(const char* name) {
        ImGuiWindow* w = ImGui::FindWindowByName(name);
        return w && w->Active ? w : nullptr;
    }
    static ImGuiWindow* OpenPopup() {
        return GImGui->OpenPopupStack.empty() ? nullptr : GImGui->OpenPopupStack.back().Window;
    }

private:
    std::function<void()> draw_;
};
