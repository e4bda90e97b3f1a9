#include "tests/shell/ui_driver.h"

#include <cstring>

#include <gtest/gtest.h>

#include "shell/app.h"
#include "shell/frame.h"
#include "shell/platform.h"

UiDriver::UiDriver(ImVec2 displaySize) : context(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = displaySize;
    io.DeltaTime = 1.0f / 60.0f;
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    AddStudioFont(io);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

UiDriver::~UiDriver() { ImGui::DestroyContext(context); }

namespace {

std::string loggedText;
std::string clipboardText;

void KeepLoggedText(void*, const char* text) { loggedText = text; }
const char* ClipboardText(void*) { return clipboardText.c_str(); }

}  // namespace

// The library's text log ends with the main window and hands the text over
// as a clipboard copy, which the driver keeps instead.
std::string UiDriver::Frame(App& app) {
    ImGui::GetIO().SetClipboardTextFn = KeepLoggedText;
    loggedText.clear();
    ImGui::NewFrame();
    ImGui::LogToClipboard();
    DrawFrame(app);
    ImGui::LogFinish();
    ImGui::Render();
    return loggedText;
}

ImGuiWindow* UiDriver::Child(ImGuiWindow* parent, const char* name) {
    if (!parent) return nullptr;
    const std::string prefix = std::string(parent->Name) + "/" + name + "_";
    // The child's own children share the prefix, so the rest must be the id alone.
    for (ImGuiWindow* w : GImGui->Windows)
        if (std::strncmp(w->Name, prefix.c_str(), prefix.size()) == 0 && !std::strchr(w->Name + prefix.size(), '/'))
            return w;
    return nullptr;
}

ImGuiWindow* UiDriver::Child(const char* parent, const char* name) {
    return Child(ImGui::FindWindowByName(parent), name);
}

ImGuiID UiDriver::InfoTab(const char* tab) {
    ImGuiWindow* info = InfoWindow();
    return info ? Id(Id(info->ID, "InfoTabs"), tab) : 0;
}

ImGuiID UiDriver::InInfoTab(const char* tab, const char* label) { return Id(InfoTab(tab), label); }

// Giving the widget the navigation focus makes the library store its
// rectangle when the widget is drawn.
ImRect UiDriver::ItemRect(App& app, ImGuiWindow* window, ImGuiID id) {
    if (!window || id == 0) {
        ADD_FAILURE() << "widget window not found";
        return ImRect();
    }
    ImGui::SetFocusID(id, window);
    window->NavRectRel[ImGuiNavLayer_Main] = ImRect();
    Frame(app);
    const ImGuiContext& g = *GImGui;
    if (g.NavId != id || !g.NavIdIsAlive) {
        ADD_FAILURE() << "widget " << id << " not drawn in " << window->Name;
        return ImRect();
    }
    // Stored relative to where the window's content starts, which lies below
    // a title bar and inside the padding.
    return ImGui::WindowRectRelToAbs(window, window->NavRectRel[ImGuiNavLayer_Main]);
}

void UiDriver::Click(App& app, ImGuiWindow* window, ImGuiID id, int button) {
    const ImRect r = ItemRect(app, window, id);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = r.GetCenter();
    Frame(app);
    io.MouseDown[button] = true;
    Frame(app);
    io.MouseDown[button] = false;
    Frame(app);
}

void UiDriver::Type(App& app, const char* utf8) {
    ImGui::GetIO().AddInputCharactersUTF8(utf8);
    Frame(app);
}

void UiDriver::Press(App& app, ImGuiKey key) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[io.KeyMap[key]] = true;
    Frame(app);
    io.KeysDown[io.KeyMap[key]] = false;
    Frame(app);
}

void UiDriver::Paste(App& app, const std::string& utf8) {
    clipboardText = utf8;
    ImGuiIO& io = ImGui::GetIO();
    io.GetClipboardTextFn = ClipboardText;
    io.KeyCtrl = true;
    Press(app, ImGuiKey_V);
    io.KeyCtrl = false;
}
