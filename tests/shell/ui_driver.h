#pragma once
// Drives whole studio frames without a window: a UI context without any
// backend, the studio's own font, and mouse, keys and text injected between
// frames. Widgets are found by their ids, which the UI library derives from
// the labels along the id stack (window, tab bar, tab, pushed ids).

#include <string>

#include <imgui.h>
#include <imgui_internal.h>

struct App;

class UiDriver {
public:
    explicit UiDriver(ImVec2 displaySize = ImVec2(1600, 1000));
    ~UiDriver();
    UiDriver(const UiDriver&) = delete;
    UiDriver& operator=(const UiDriver&) = delete;

    // Draws one frame and returns every text that it drew, one line per row.
    std::string Frame(App& app);

    // The child window `name` of `parent` ("Main" for the main window).
    static ImGuiWindow* Child(const char* parent, const char* name);
    static ImGuiWindow* Child(ImGuiWindow* parent, const char* name);
    static ImGuiID Id(ImGuiID seed, const char* label) { return ImHashStr(label, 0, seed); }
    static ImGuiID Id(ImGuiID seed, int n) { return ImHashData(&n, sizeof n, seed); }
    // The id of a widget drawn in one of the "InfoTabs" tabs.
    static ImGuiID InInfoTab(const char* tab, const char* label);
    static ImGuiID InfoTab(const char* tab);
    static ImGuiWindow* InfoWindow() { return Child("Main", "Info"); }
    static ImGuiWindow* ChatsWindow() { return Child("Main", "Chats"); }

    // The screen rectangle of a widget as laid out in the next frame; fails
    // the test when the widget is not drawn.
    ImRect ItemRect(App& app, ImGuiWindow* window, ImGuiID id);
    // Moves the mouse onto the widget, presses and releases the left button
    // (the right one for RightClick).
    void Click(App& app, ImGuiWindow* window, ImGuiID id, int button = 0);
    void RightClick(App& app, ImGuiWindow* window, ImGuiID id) { Click(app, window, id, 1); }
    void ClickInfoTab(App& app, const char* tab) { Click(app, InfoWindow(), InfoTab(tab)); }
    void ClickInTab(App& app, const char* tab, const char* label) { Click(app, InfoWindow(), InInfoTab(tab, label)); }
    void Type(App& app, const char* utf8);
    void Press(App& app, ImGuiKey key);
    // Ctrl+V with `utf8` on the clipboard.
    void Paste(App& app, const std::string& utf8);

private:
    ImGuiContext* context;
};
