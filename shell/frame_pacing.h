#pragma once
// When the frame loop draws. Every frame is drawn in software on a machine
// without a GPU, so the loop draws only when the picture can change: at full
// rate while the user interacts, four times a second while a background
// thread changes the figures, at the moment a timed change is due, and
// otherwise not at all until an event wakes it.

#include <limits>

constexpr double kNoDeadline = std::numeric_limits<double>::infinity();

// Frames keep coming at full rate this long after the last input: the UI
// library shows the result of a click or key over the next few frames, and
// hover highlights follow the pointer.
constexpr double kSettleSeconds = 0.5;
// ... and for this many frames at least: a frame that handles the input can
// itself outlast kSettleSeconds (a click that rebuilds the network), and the
// frames after it still have to show the result, such as a dialog gone.
constexpr int kSettleFrames = 3;
// How often the live figures of a training or evaluation are redrawn. A
// frame drawn in software takes about 60 ms of processor time, which comes
// out of the run: ten frames a second cost training a quarter of its speed on
// a loaded machine, four a tenth.
constexpr double kLiveFiguresSeconds = 0.25;

// What a drawn frame shows that changes without input.
struct FrameActivity {
    bool backgroundBusy = false;  // a training or evaluation publishes figures
    // Seconds from the frame until something it shows changes by itself (a
    // message that expires).
    double untilTimedChange = kNoDeadline;
    bool fading = false;  // the UI library is midway through a fade (a dialog's dimmed background)
};

struct PacingState {
    double sinceInput = kNoDeadline;       // seconds since the last input event
    bool inputHeld = false;                // a mouse button or key is down
    double sinceFrame = 0.0;               // seconds since the last frame was drawn
    FrameActivity shown;                   // what that frame showed
    int framesSinceInput = kSettleFrames;  // frames drawn since the last input event
};

// How long the loop waits for an event before it draws the next frame: 0
// draws at once, kNoDeadline waits for the next event however long it takes.
// Any input ends the wait at once.
double FrameWaitSeconds(const PacingState& state);
