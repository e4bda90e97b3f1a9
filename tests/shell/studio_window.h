#pragma once
// The real ondari-studio program in a real window on the X display: the
// process with its console output, and the window driven the way a user and
// a window manager would (XTest pointer and keys, WM_DELETE_WINDOW).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Xlib's macros (None, Bool, Status ...) clash with other headers, so only
// the .cpp includes it.
struct _XDisplay;
using XWindowId = unsigned long;

// Serialises the window tests of all test processes that share one display:
// every studio window opens at the same place, so input must not land in
// another test's window.
class DisplayLock {
public:
    DisplayLock();
    ~DisplayLock();
    DisplayLock(const DisplayLock&) = delete;
    DisplayLock& operator=(const DisplayLock&) = delete;

private:
    int fd;
};

// The program, started in `folder`. Standard output goes to a terminal, as
// when a user starts it, or to a pipe, as when its output is redirected.
class StudioProcess {
public:
    enum class Output { Terminal, Pipe };
    StudioProcess(const std::string& program, const std::filesystem::path& folder, Output output = Output::Terminal);
    ~StudioProcess();
    StudioProcess(const StudioProcess&) = delete;
    StudioProcess& operator=(const StudioProcess&) = delete;

    pid_t pid() const { return child; }
    // User and system time the process has taken so far, in seconds; of all
    // its threads, or of its main thread alone, which runs the frame loop.
    double CpuSeconds() const;
    double MainThreadCpuSeconds() const;
    // A memory figure of /proc/PID/status in MiB: "VmHWM" (the peak
    // resident size) or "VmRSS"; -1 when it cannot be read.
    double MemoryMiB(const std::string& field) const;
    bool Running();
    // The exit status once the process has ended, -1 when it did not end in time.
    int WaitForExit(std::chrono::seconds limit = std::chrono::seconds(60));
    std::string Stdout();
    std::string Stderr() const;
    // Waits until standard output holds `text`; false when the program ended first or time ran out.
    bool WaitForStdout(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120));

private:
    void ReadTerminal();

    pid_t child = -1;
    int terminal = -1;  // the reading end of standard output: the terminal or the pipe
    int status = -1;
    bool ended = false;
    std::filesystem::path stderrFile;
    std::mutex outMtx;
    std::string out;
    std::thread reader;
};

struct Rgb {
    unsigned char r, g, b;
};

class Screenshot {
public:
    Screenshot(int w, int h, std::vector<Rgb> px) : width(w), height(h), pixels(std::move(px)) {}
    // Pixels inside [x0, x1) × [y0, y1) that satisfy `match`.
    int Count(int x0, int y0, int x1, int y1, const std::function<bool(Rgb)>& match) const;
    // Black outside the picture.
    Rgb At(int x, int y) const;

    int width, height;

private:
    std::vector<Rgb> pixels;
};

class XSession {
public:
    XSession();
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;
    bool ok() const { return dpy != nullptr; }
    bool HasXTest();

    // The viewable top-level window of the process, 0 when it did not show in time.
    XWindowId WaitForWindow(StudioProcess& process, std::chrono::seconds limit = std::chrono::seconds(60));
    std::string Title(XWindowId w);
    void Size(XWindowId w, int& width, int& height);
    Screenshot Grab(XWindowId w);
    // Only the area [left, left + width) × [top, top + height) of the window,
    // which is much quicker to grab than all of it.
    Screenshot Grab(XWindowId w, int left, int top, int width, int height);
    // Grabs until `seen` holds; false when time ran out.
    bool WaitForPicture(XWindowId w, const std::function<bool(const Screenshot&)>& seen,
                        std::chrono::seconds limit = std::chrono::seconds(120));

    // Button 1 is the left, 3 the right one.
    void Click(XWindowId w, float x, float y, unsigned int button = 1);
    // Moves the pointer onto the point of the window without a click.
    void MovePointer(XWindowId w, float x, float y);
    // Presses the left button at `from`, moves the pointer to `to` in a few
    // steps with the button held, and releases it there.
    void Drag(XWindowId w, float fromX, float fromY, float toX, float toY);
    // Types text through the keyboard; the characters must have been given
    // keys with MapKeysFor before the program started.
    void Type(const std::string& utf8);
    void PressReturn();
    // Taps the key of the key symbol (XK_Delete, XK_Home ...).
    void PressKey(unsigned long keySym);
    // Holds Control while the key of the key symbol is tapped (XK_z, XK_s ...).
    void PressWithControl(unsigned long keySym);
    // The same with all four events sent at once, so that they reach the
    // program together, between two of its frames.
    void PressWithControlAtOnce(unsigned long keySym);
    // Gives keys to the characters of `utf8` that have none; undone when the
    // session ends.
    void MapKeysFor(const std::string& utf8);
    // What a window manager sends when the user closes the window.
    void RequestClose(XWindowId w);
    // What another client, such as `xdotool windowclose`, does to it.
    void Destroy(XWindowId w);

private:
    void Tap(unsigned char keyCode);
    unsigned char KeyFor(unsigned long keySym);

    _XDisplay* dpy = nullptr;
    std::vector<std::pair<unsigned long, unsigned char>> borrowedKeys;  // key symbol, key code
};

// Folders of the window tests' screenshots, kept after the run.
std::filesystem::path ArtifactFolder();
