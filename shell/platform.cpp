#include "shell/platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "editor/view/palette.h"
#include "shell/frame_pacing.h"

// Last: Xlib's macros (None, Status ...) would break the headers above.
#include <X11/Xlib.h>

// As glfw3native.h declares it, which would need the Xrandr headers too.
extern "C" Window glfwGetX11Window(GLFWwindow* window);

namespace {

using Clock = std::chrono::steady_clock;

const char* const kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr float kFontPixels = 16.0f;
// Symbols outside the Cyrillic ranges: the window's own labels, the report's
// arrow, the dash that the vocabulary holds, and the ellipsis after the first
// words not in it.
const char* const kLabelSymbols = "⚠️•✓▶⏹←—…";

// The font atlas keeps a pointer to its glyph ranges until it is rebuilt, so
// they live as long as the process.
const ImWchar* StudioGlyphRanges(ImGuiIO& io) {
    static ImVector<ImWchar> ranges;
    if (ranges.empty()) {
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(io.Fonts->GetGlyphRangesCyrillic());
        builder.AddText(kLabelSymbols);
        builder.BuildRanges(&ranges);
    }
    return ranges.Data;
}

// DejaVu Sans has no stop sign (U+23F9) for the STOP button: it becomes a
// filled square drawn into the font atlas.
void AddStopSignGlyph(ImGuiIO& io, ImFont* font) {
    constexpr int kSide = 10;
    const int rectIndex = io.Fonts->AddCustomRectFontGlyph(font, 0x23F9, kSide, kSide, kSide + 4.0f,
                                                           ImVec2(1.0f, (kFontPixels - kSide) / 2 + 1));
    io.Fonts->Build();
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    const ImFontAtlasCustomRect* rect = io.Fonts->GetCustomRectByIndex(rectIndex);
    for (int y = 0; y < rect->Height; ++y) std::memset(pixels + (rect->Y + y) * width + rect->X, 0xFF, rect->Width);
}

void BeginUiFrame() {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
}

void RenderUiFrame(GLFWwindow* win) {
    ImGui::Render();
    const ImGuiIO& io = ImGui::GetIO();
    glViewport(0, 0, static_cast<int>(io.DisplaySize.x), static_cast<int>(io.DisplaySize.y));
    glClearColor(0.08f, 0.09f, 0.12f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(win);
}

// Swap interval 1 paces the loop on a real display. Software GL (a virtual
// display, no GPU) ignores it and would redraw as fast as it can, taking the
// cores that training needs, so frames never come faster than 60 a second.
void WaitForNextFrame(Clock::time_point frameStart) {
    constexpr auto kShortestFrame = std::chrono::microseconds(1000000 / 60);
    std::this_thread::sleep_until(frameStart + kShortestFrame);
}

// When the window last had input, or was exposed or resized. UI thread only,
// like every GLFW callback.
Clock::time_point lastInput;
int framesSinceInput = 0;

void NoteInput() {
    lastInput = Clock::now();
    framesSinceInput = 0;
}
void NoteMouseButton(GLFWwindow*, int, int, int) { NoteInput(); }
void NoteScroll(GLFWwindow*, double, double) { NoteInput(); }
// Dear ImGui 1.86 sees a key only as io.KeysDown at the start of a frame, so
// a key pressed and released within one wait for events (a quick tap while
// the loop sleeps, or keys sent by a program) would never count as pressed,
// and a modifier released in the same wait as the key it goes with would be
// up when that key is seen. So a key released since the last frame is still
// down in the next frame, and up after it.
std::vector<int> releasedKeys;

bool Holds(const std::vector<int>& keys, int key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

void NoteKey(GLFWwindow*, int key, int, int action, int) {
    NoteInput();
    // Pressed again: the backend has it down already.
    if (action == GLFW_PRESS)
        releasedKeys.erase(std::remove(releasedKeys.begin(), releasedKeys.end(), key), releasedKeys.end());
    const bool known = key >= 0 && key < IM_ARRAYSIZE(ImGui::GetIO().KeysDown);
    if (action == GLFW_RELEASE && known && !Holds(releasedKeys, key)) releasedKeys.push_back(key);
}

// As the backend derives them from KeysDown.
void UpdateModifiers(ImGuiIO& io) {
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
}

void SetReleasedKeys(bool down) {
    ImGuiIO& io = ImGui::GetIO();
    for (int key : releasedKeys) io.KeysDown[key] = down;
    UpdateModifiers(io);
}

// Before a frame: the keys released since the last one are down in it.
void HoldReleasedKeys() {
    if (!releasedKeys.empty()) SetReleasedKeys(true);
}

// After that frame: they are up for the next one.
void LetReleasedKeysGo() {
    if (releasedKeys.empty()) return;
    SetReleasedKeys(false);
    releasedKeys.clear();
}
void NoteChar(GLFWwindow*, unsigned int) { NoteInput(); }
void NoteFlag(GLFWwindow*, int) { NoteInput(); }
void NoteCursor(GLFWwindow*, double, double) { NoteInput(); }
void NoteSize(GLFWwindow*, int, int) { NoteInput(); }
void NoteRefresh(GLFWwindow*) { NoteInput(); }

// Installed before the UI backend's callbacks, which call these after their
// own; the backend reads the pointer position itself and leaves the cursor,
// size and refresh callbacks to us.
void WatchInput(GLFWwindow* win) {
    glfwSetMouseButtonCallback(win, NoteMouseButton);
    glfwSetScrollCallback(win, NoteScroll);
    glfwSetKeyCallback(win, NoteKey);
    glfwSetCharCallback(win, NoteChar);
    glfwSetWindowFocusCallback(win, NoteFlag);
    glfwSetCursorEnterCallback(win, NoteFlag);
    glfwSetCursorPosCallback(win, NoteCursor);
    glfwSetFramebufferSizeCallback(win, NoteSize);
    glfwSetWindowRefreshCallback(win, NoteRefresh);
}

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool InputHeld() {
    const ImGuiIO& io = ImGui::GetIO();
    return ImGui::IsAnyMouseDown() ||
           std::any_of(std::begin(io.KeysDown), std::end(io.KeysDown), [](bool d) { return d; });
}

// A modal dialog's background darkens over a few frames as it opens.
bool UiFading() {
    const float dim = GImGui->DimBgRatio;
    return dim > 0.0f && dim < 1.0f;
}

// Another client can destroy the window (XDestroyWindow, as `xdotool
// windowclose` does). GLFW 3.3 does not notice: the next request on it fails,
// and Xlib's default error handler ends the process at once, without the
// shut-down that saves the chats. This handler takes a failure on the window
// as its end instead (a BadWindow or BadDrawable of any id counts: the GLX
// drawable has an id of its own), and from then on lets the requests of the
// teardown fail quietly. Other errors go to the handler it replaced. Like
// every Xlib error handler it makes no request itself.
Window studioWindow = 0;
bool windowDestroyed = false;
XErrorHandler previousErrorHandler = nullptr;

int NoteWindowErrors(Display* display, XErrorEvent* error) {
    const bool windowGone =
        error->resourceid == studioWindow || error->error_code == BadWindow || error->error_code == BadDrawable;
    if (windowGone) windowDestroyed = true;
    if (windowDestroyed) return 0;
    return previousErrorHandler ? previousErrorHandler(display, error) : 0;
}

// GLFW 3.3 puts the default handler back after its own requests that may
// fail (creating the window and its context), so this comes after them.
void WatchForDestroyedWindow(GLFWwindow* win) {
    studioWindow = glfwGetX11Window(win);
    previousErrorHandler = XSetErrorHandler(NoteWindowErrors);
}

// A wait that a destroyed window ended has seen no input, so a request on the
// window tells: it fails once the window is gone.
bool WindowDestroyed(GLFWwindow* win) {
    if (!windowDestroyed) glfwGetWindowAttrib(win, GLFW_VISIBLE);
    return windowDestroyed;
}

// Processes events until the next frame is due: at once after input, when
// the pacing's wait has passed, or when the window is asked to close.
void WaitUntilFrameIsDue(GLFWwindow* win, Clock::time_point frameStart, const FrameActivity& shown) {
    for (;;) {
        const double wait =
            FrameWaitSeconds({SecondsSince(lastInput), InputHeld(), SecondsSince(frameStart), shown, framesSinceInput});
        if (wait <= 0.0) {
            glfwPollEvents();
            return;
        }
        const Clock::time_point inputBefore = lastInput;
        if (wait == kNoDeadline)
            glfwWaitEvents();
        else
            glfwWaitEventsTimeout(wait);
        if (lastInput != inputBefore || glfwWindowShouldClose(win) || WindowDestroyed(win)) return;
    }
}

// The request to close since the last look, taken: the flag is cleared, so
// that a studio that stays open to ask waits for events again. The question
// it then shows is laid out over the next frames, like the result of input.
bool TakeCloseRequest(GLFWwindow* win) {
    const bool asked = glfwWindowShouldClose(win);
    glfwSetWindowShouldClose(win, GLFW_FALSE);
    if (asked) NoteInput();
    return asked;
}

}  // namespace

void AddStudioFont(ImGuiIO& io) {
    // The UI library treats an unreadable font file as a programming error;
    // without it the built-in font stays, which has no Cyrillic glyphs.
    if (!std::ifstream(kFontPath).good()) {
        std::fprintf(stderr, "ERROR: Cannot open font %s, Cyrillic text will not show\n", kFontPath);
        return;
    }
    ImFont* font = io.Fonts->AddFontFromFileTTF(kFontPath, kFontPixels, nullptr, StudioGlyphRanges(io));
    if (font) AddStopSignGlyph(io, font);
}

GLFWwindow* OpenStudioWindow() {
    if (!glfwInit()) return nullptr;
    GLFWwindow* win = glfwCreateWindow(1600, 1000, "Ondari Studio", nullptr, nullptr);
    if (!win) {
        std::fprintf(stderr, "ERROR: Cannot create the window (glfwCreateWindow)\n");
        glfwTerminate();
        return nullptr;
    }
    glfwMakeContextCurrent(win);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // A blinking cursor would need two frames a second for as long as a text
    // field has the focus; a steady one needs none.
    io.ConfigInputTextCursorBlink = false;
    AddStudioFont(io);
    WatchInput(win);
    ImGui_ImplGlfw_InitForOpenGL(win, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    WatchForDestroyedWindow(win);
    return win;
}

void ShowStartingFrame(GLFWwindow* win) {
    glfwPollEvents();
    BeginUiFrame();
    const char* const text = "Starting: building the network...";
    const ImVec2 size = ImGui::CalcTextSize(text);
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::GetForegroundDrawList()->AddText(ImVec2((display.x - size.x) / 2, (display.y - size.y) / 2), kStartingText,
                                            text);
    RenderUiFrame(win);
}

LoopEnd RunFrameLoop(GLFWwindow* win, const std::function<FrameActivity()>& drawFrame,
                     const std::function<bool(bool)>& mayEnd) {
    glfwPollEvents();
    // The first frames settle like those after input: the UI library lays
    // out some things (tab widths, new windows) a frame late.
    NoteInput();
    for (;;) {
        if (WindowDestroyed(win)) return LoopEnd::WindowDestroyed;
        if (mayEnd(TakeCloseRequest(win))) return LoopEnd::Closed;
        const Clock::time_point frameStart = Clock::now();
        HoldReleasedKeys();
        BeginUiFrame();
        FrameActivity shown = drawFrame();
        shown.fading = UiFading();
        RenderUiFrame(win);
        LetReleasedKeysGo();
        framesSinceInput = std::min(framesSinceInput + 1, kSettleFrames);
        WaitForNextFrame(frameStart);
        WaitUntilFrameIsDue(win, frameStart, shown);
    }
}

void CloseStudioWindow() {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwTerminate();
}
