/*
 * Starts a program as a child process and operates its window from outside through a separate X
 * connection. StudioProcess collects standard output on a reader thread, with outMtx guarding the
 * text, and sends standard error to a file in the program's folder. XSession finds the window by
 * process id, sends pointer and key events through XTest and copies pixels back as a Screenshot.
 * Input follows one pattern: send the event, XSync, then pause long enough for a frame to notice.
 * Characters without a key need MapKeysFor before they can be typed.
 */
#include "tests/shell/studio_window.h"

// Before the system and Xlib headers, whose macros break these headers.
#include "tests/shell/studio_fixture.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The 1.86 GLFW backend reads key state once per frame, so a key is held
// for several frames.
constexpr int kHoldMs = 150;

std::vector<uint32_t> CodePoints(const std::string& utf8) {
    std::vector<uint32_t> points;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = utf8[i];
        const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // The lead byte keeps its low bits and each following byte adds six. For D0 9F, extra is 1
        // and the mask 0x3F >> 1 is 0x1F, so cp starts as 0x10 and becomes (0x10 << 6) | 0x1F =
        // 0x41F. A sequence cut off by the end of the string yields what was read so far.
        uint32_t cp = extra ? c & (0x3F >> extra) : c;
        for (int k = 1; k <= extra && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
        points.push_back(cp);
        i += extra + 1;
    }
    return points;
}

// X key symbols equal the code point in Latin-1; beyond it they are the code point with 0x01000000
// added, so U+041F becomes 0x0100041F.
KeySym KeySymFor(uint32_t codePoint) { return codePoint < 0x100 ? codePoint : 0x01000000 | codePoint; }

}  // namespace

DisplayLock::DisplayLock() {
    std::string name = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "none";
    // Makes one plain file name per display: ":0" becomes "_0". A slash left in would be taken as
    // a folder.
    for (char& c : name)
        if (c == '/' || c == ':') c = '_';
    fd = open(("/tmp/ondari-studio-display" + name + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    // Blocks until the process that holds the lock for this display lets go.
    if (fd >= 0) flock(fd, LOCK_EX);
}

DisplayLock::~DisplayLock() {
    if (fd < 0) return;
    flock(fd, LOCK_UN);
    close(fd);
}

StudioProcess::StudioProcess(const std::string& program, const fs::path& folder, Output output)
    : stderrFile(folder / "stderr.txt") {
    int slave = -1;
    if (output == Output::Pipe) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        terminal = ends[0];
        slave = ends[1];
    } else {
        termios raw{};
        // Raw mode turns off the terminal's output processing, which would otherwise turn "\n"
        // into "\r\n" in the text that Stdout returns.
        cfmakeraw(&raw);
        if (openpty(&terminal, &slave, nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
    }
    // Everything the child needs is prepared before fork: it may only call
    // async-signal-safe functions until exec.
    const std::string dir = folder.string();
    const std::string err = stderrFile.string();
    child = fork();
    if (child == 0) {
        // Opened before chdir, because a relative folder in err counts from the parent's current
        // folder. The program path is used after chdir, so it must be absolute or relative to
        // folder.
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir.c_str()) != 0 || errFd < 0) _exit(127);
        // The copy made by dup2 does not inherit close-on-exec, so standard output survives execl
        // even when the pipe ends do not.
        dup2(slave, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        close(slave);
        close(errFd);
        close(terminal);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must give up its copy of the writing end, or the reader would never see the end
    // of the output.
    close(slave);
    if (child < 0) throw std::runtime_error("fork failed");
    reader = std::thread(&StudioProcess::ReadTerminal, this);
}

StudioProcess::~StudioProcess() {
    if (Running()) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    // Joined before the descriptor is closed, since the thread may still be reading from it.
    if (reader.joinable()) reader.join();
    close(terminal);
}

void StudioProcess::ReadTerminal() {
    char buf[4096];
    for (;;) {
        // The blocking read happens outside the lock, so Stdout can be called while the program is
        // silent. A pipe reports its end with 0. Reading without pause also keeps the program from
        // blocking on a full pipe or terminal.
        const ssize_t n = read(terminal, buf, sizeof buf);
        if (n <= 0) return;  // EIO once the program has closed its side
        std::lock_guard<std::mutex> lock(outMtx);
        out.append(buf, static_cast<size_t>(n));
    }
}

// Collects the exit status once; ended prevents a second waitpid on a process id that is no longer
// a child. It also joins the reader, so after a false result the output in out is complete.
bool StudioProcess::Running() {
    if (!ended && waitpid(child, &status, WNOHANG) == child) ended = true;
    if (ended && reader.joinable()) reader.join();
    return !ended;
}

int StudioProcess::WaitForExit(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Running() && Clock::now() < deadline) Pause(10);
    if (Running()) return -1;
    // Signals are reported as shells do: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string StudioProcess::Stdout() {
    std::lock_guard<std::mutex> lock(outMtx);
    return out;
}

std::string StudioProcess::Stderr() const {
    std::ifstream file(stderrFile);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool StudioProcess::WaitForStdout(const std::string& text, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Asked before the output is searched: a false result means the reader has finished, so
        // text printed just before the exit is still found. In the other order it could be missed.
        const bool running = Running();
        if (Stdout().find(text) != std::string::npos) return true;
        if (!running || Clock::now() >= deadline) return false;
        Pause(20);
    }
}

namespace {

// Sums user and system time from a stat file of /proc. The file counts in clock ticks, so 250
// ticks at 100 per second give 2.5. A file that cannot be read leaves line empty and gives 0.0.
double StatCpuSeconds(const std::string& statPath) {
    std::ifstream file(statPath);
    std::string line;
    std::getline(file, line);
    const size_t end = line.rfind(')');  // the name may hold spaces
    if (end == std::string::npos) return 0.0;
    // Skips the parenthesis and the space after it, so that the first field read is the state
    // letter, field 3.
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    double ticks = 0.0;
    // utime and stime are fields 14 and 15 of stat(5); the first after the name is field 3.
    for (int k = 3; k <= 15 && fields >> field; ++k)
        if (k >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

double StudioProcess::CpuSeconds() const { return StatCpuSeconds("/proc/" + std::to_string(child) + "/stat"); }

// On Linux the main thread's id equals the process id, hence the same number twice in the path.
double StudioProcess::MainThreadCpuSeconds() const {
    return StatCpuSeconds("/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/stat");
}

double StudioProcess::MemoryMiB(const std::string& field) const {
    std::ifstream file("/proc/" + std::to_string(child) + "/status");
    // The colon makes the whole field name match. The kernel gives kB, so "VmRSS: 2048 kB" returns
    // 2.0; stod skips the blanks and stops at the unit.
    for (std::string line; std::getline(file, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return -1.0;
}

int Screenshot::Count(int x0, int y0, int x1, int y1, const std::function<bool(Rgb)>& match) const {
    int n = 0;
    // The area is clipped to the picture, so the black that At returns outside it is never
    // counted.
    for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(width, x1); ++x) n += match(At(x, y)) ? 1 : 0;
    return n;
}

Rgb Screenshot::At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {0, 0, 0};
    return pixels[y * width + x];
}

// A connection attempt fails while the server resets after its last client
// left, which takes a moment.
XSession::XSession() {
    // When the time runs out dpy stays null. Check ok() before calling the methods that talk to
    // the display.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!(dpy = XOpenDisplay(nullptr)) && Clock::now() < deadline) Pause(100);
}

XSession::~XSession() {
    if (!dpy) return;
    // The keyboard mapping belongs to the server and outlives this connection. Borrowed keys had
    // no symbols before, so NoSymbol restores them.
    for (const auto& [sym, code] : borrowedKeys) {
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(dpy, code, 1, &none, 1);
    }
    XCloseDisplay(dpy);
}

bool XSession::HasXTest() {
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(dpy, &event, &error, &major, &minor);
}

namespace {

long WindowPid(Display* dpy, Window w) {
    const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", True);
    if (pidAtom == None) return -1;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    // Xlib returns 32-bit property items as an array of long, even where long has 64 bits, hence
    // the cast below. A window without the property leaves pid at -1.
    if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1)
        pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
}

// Searches depth first, because a window manager may put the program's window inside a frame
// window of its own. A window of the process that is not viewable is not returned, but its
// children are still searched.
Window FindViewableWindowOf(Display* dpy, Window parent, pid_t pid) {
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, parent, &root, &up, &children, &count)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attrs;
        if (WindowPid(dpy, children[i]) == pid && XGetWindowAttributes(dpy, children[i], &attrs) &&
            attrs.map_state == IsViewable)
            found = children[i];
        else
            found = FindViewableWindowOf(dpy, children[i], pid);
    }
    if (children) XFree(children);
    return found;
}

// Counts the zero bits below a colour mask: 0xFF0000 gives 16, so pixel 0x336699 yields red 0x33.
// An empty mask gives 0 instead of looping forever.
int Shift(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

}  // namespace

Window XSession::WaitForWindow(StudioProcess& process, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (process.Running() && Clock::now() < deadline) {
        if (Window w = FindViewableWindowOf(dpy, DefaultRootWindow(dpy), process.pid())) return w;
        Pause(50);
    }
    return 0;
}

std::string XSession::Title(Window w) {
    char* name = nullptr;
    std::string title;
    if (XFetchName(dpy, w, &name) && name) title = name;
    if (name) XFree(name);
    return title;
}

void XSession::Size(Window w, int& width, int& height) {
    XWindowAttributes attrs;
    XGetWindowAttributes(dpy, w, &attrs);
    width = attrs.width;
    height = attrs.height;
}

Screenshot XSession::Grab(Window w) {
    int width = 0, height = 0;
    Size(w, width, height);
    return Grab(w, 0, 0, width, height);
}

Screenshot XSession::Grab(Window w, int left, int top, int width, int height) {
    // The window must be viewable and contain the whole area, or the server answers with an error.
    // Coordinates in the result start at the area's corner: with left 100 and top 50, window point
    // (110, 60) is At(10, 10). A null image becomes an empty picture, in which Count finds
    // nothing.
    XImage* image = XGetImage(dpy, w, left, top, width, height, AllPlanes, ZPixmap);
    std::vector<Rgb> pixels;
    if (!image) return Screenshot(0, 0, pixels);
    pixels.reserve(static_cast<size_t>(width) * height);
    const int rs = Shift(image->red_mask), gs = Shift(image->green_mask), bs = Shift(image->blue_mask);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            pixels.push_back({static_cast<unsigned char>((p & image->red_mask) >> rs),
                              static_cast<unsigned char>((p & image->green_mask) >> gs),
                              static_cast<unsigned char>((p & image->blue_mask) >> bs)});
        }
    XDestroyImage(image);
    return Screenshot(width, height, std::move(pixels));
}

bool XSession::WaitForPicture(Window w, const std::function<bool(const Screenshot&)>& seen,
                              std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (seen(Grab(w))) return true;
        Pause(100);
    }
    return false;
}

void XSession::MovePointer(Window w, float x, float y) {
    // XTest events name no window: clicks go to what lies under the pointer and keys to the window
    // with the focus. The key methods therefore rely on an earlier MovePointer, Click or Drag to
    // have raised and focused the window.
    XRaiseWindow(dpy, w);
    XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
    int rootX = 0, rootY = 0;
    Window under = 0;
    // XTest expects positions on the root window: point (10, 20) of a window at (200, 100) becomes
    // (210, 120).
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), static_cast<int>(x), static_cast<int>(y), &rootX, &rootY,
                          &under);
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), rootX, rootY, CurrentTime);
    XSync(dpy, False);
    Pause(kHoldMs);
}

void XSession::Click(Window w, float x, float y, unsigned int button) {
    MovePointer(w, x, y);
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    // Sends the press out before the pause. Left in Xlib's buffer, it could reach the program
    // together with the release.
    XSync(dpy, False);
    Pause(kHoldMs);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    XSync(dpy, False);
    Pause(kHoldMs);
}

void XSession::Drag(Window w, float fromX, float fromY, float toX, float toY) {
    constexpr int kSteps = 5;
    MovePointer(w, fromX, fromY);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XSync(dpy, False);
    Pause(kHoldMs);
    for (int i = 1; i <= kSteps; ++i) {
        // With five steps, t runs 0.2, 0.4 and so on up to 1, so the last move lands on the target
        // before the button is released.
        const float t = static_cast<float>(i) / kSteps;
        MovePointer(w, fromX + (toX - fromX) * t, fromY + (toY - fromY) * t);
    }
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    Pause(kHoldMs);
}

// Borrowed keys first: this connection's cached key map predates them.
KeyCode XSession::KeyFor(KeySym sym) {
    for (const auto& [borrowed, code] : borrowedKeys)
        if (borrowed == sym) return code;
    // Gives 0 when no key carries the symbol, which MapKeysFor takes as the sign to borrow one.
    return XKeysymToKeycode(dpy, sym);
}

void XSession::Tap(KeyCode code) {
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XSync(dpy, False);
    Pause(kHoldMs);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XSync(dpy, False);
    Pause(kHoldMs);
}

void XSession::MapKeysFor(const std::string& utf8) {
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    // A snapshot with perCode symbols for each key code. With minCode 8 and perCode 7, the row of
    // code 10 starts at index 14.
    KeySym* map = XGetKeyboardMapping(dpy, minCode, maxCode - minCode + 1, &perCode);
    auto unused = [&](int code) {
        for (int k = 0; k < perCode; ++k)
            if (map[(code - minCode) * perCode + k] != NoSymbol) return false;
        return true;
    };
    int next = maxCode;
    for (uint32_t cp : CodePoints(utf8)) {
        KeySym sym = KeySymFor(cp);
        // Also skips a character that occurs twice, since its first occurrence is in borrowedKeys
        // by now.
        if (KeyFor(sym) != 0) continue;
        while (next >= minCode && !unused(next)) --next;
        // No free key is left, so the remaining characters stay without one.
        if (next < minCode) break;
        XChangeKeyboardMapping(dpy, next, 1, &sym, 1);
        borrowedKeys.emplace_back(sym, static_cast<KeyCode>(next));
        // The snapshot still shows the key just taken as unused; without this step the next
        // character would overwrite it.
        --next;
    }
    XFree(map);
    // Waits until the server has processed the new mapping, so a program started afterwards sees
    // it.
    XSync(dpy, False);
}

void XSession::Type(const std::string& utf8) {
    for (uint32_t cp : CodePoints(utf8)) Tap(KeyFor(KeySymFor(cp)));
}

void XSession::PressReturn() { Tap(KeyFor(XK_Return)); }

void XSession::PressKey(KeySym sym) { Tap(KeyFor(sym)); }

void XSession::PressWithControl(KeySym sym) {
    const KeyCode control = KeyFor(XK_Control_L);
    XTestFakeKeyEvent(dpy, control, True, CurrentTime);
    XSync(dpy, False);
    // Gives the program time to see Control held before the other key goes down.
    Pause(kHoldMs);
    Tap(KeyFor(sym));
    XTestFakeKeyEvent(dpy, control, False, CurrentTime);
    XSync(dpy, False);
    Pause(kHoldMs);
}

void XSession::PressWithControlAtOnce(KeySym sym) {
    const KeyCode control = KeyFor(XK_Control_L);
    // Both codes are looked up before the first event, because a lookup may itself wait for the
    // server and so send a buffered event early.
    const KeyCode key = KeyFor(sym);
    XTestFakeKeyEvent(dpy, control, True, CurrentTime);
    XTestFakeKeyEvent(dpy, key, True, CurrentTime);
    XTestFakeKeyEvent(dpy, key, False, CurrentTime);
    XTestFakeKeyEvent(dpy, control, False, CurrentTime);
    XSync(dpy, False);
    Pause(kHoldMs);
}

void XSession::RequestClose(Window w) {
    // A close request leaves the decision to the program. With an empty event mask, the server
    // delivers it to the client that created the window.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
}

void XSession::Destroy(Window w) {
    // Removes the window on the server without asking the program, unlike RequestClose.
    XDestroyWindow(dpy, w);
    XSync(dpy, False);
}

fs::path ArtifactFolder() {
    // RepositoryRoot keeps its first answer, so a later change of the working folder does not move
    // the screenshots.
    const fs::path dir = RepositoryRoot() / "test-artifacts";
    fs::create_directories(dir);
    return dir;
}
