// When the frame loop draws: which states wait for an event, which redraw at
// once, and when a timed redraw is due.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/frame_pacing.h"

namespace {

struct Case {
    std::string what;
    PacingState state;
    double wait;
};

PacingState Quiet() { return PacingState{}; }

PacingState With(PacingState s, double sinceInput, bool held, double sinceFrame, FrameActivity shown) {
    s.sinceInput = sinceInput;
    s.inputHeld = held;
    s.sinceFrame = sinceFrame;
    s.shown = shown;
    return s;
}

// With leaves the frame count at its default, so the cases built by With alone rest on that
// default; this sets it where the count decides.
PacingState Frames(PacingState s, int framesSinceInput) {
    s.framesSinceInput = framesSinceInput;
    return s;
}

const FrameActivity kStill{};
// The members are filled by position: first whether a run is busy, then the seconds until
// something expires, as in Expiring.
const FrameActivity kBusy{true};
FrameActivity Expiring(double seconds, bool busy = false) { return FrameActivity{busy, seconds}; }
FrameActivity Fading() {
    FrameActivity a;
    a.fading = true;
    return a;
}

TEST(FramePacingTest, WaitsForInputOnlyWhenNothingChangesByItself) {
    // An expiry counts from the last frame: 0.5 of 2.0 seconds gone leaves 1.5, and 3.0 gone gives
    // 0, not a negative wait. With a busy run as well, the earlier of the two wins: 0.05 comes
    // before the live frame, 5.0 after it. Settling needs both time and frames: input 3.0 seconds
    // old still redraws at once after a single frame. Exactly kSettleSeconds already counts as
    // settled, 0.9 of it does not.
    const std::vector<Case> cases = {
        {"nothing ever happened", Quiet(), kNoDeadline},
        {"long after the last input", With(Quiet(), 30.0, false, 29.0, kStill), kNoDeadline},
        {"just after input", With(Quiet(), 0.0, false, 0.0, kStill), 0.0},
        {"while the input settles", With(Quiet(), kSettleSeconds * 0.9, false, 0.01, kStill), 0.0},
        {"once it has settled", With(Quiet(), kSettleSeconds, false, 0.01, kStill), kNoDeadline},
        {"a button held long after it was pressed", With(Quiet(), 30.0, true, 0.01, kStill), 0.0},
        {"input while a run is busy", With(Quiet(), 0.1, false, 0.01, kBusy), 0.0},
        {"a busy run, frame just drawn", With(Quiet(), 30.0, false, 0.0, kBusy), kLiveFiguresSeconds},
        {"a busy run, frame drawn a while ago", With(Quiet(), 30.0, false, 0.04, kBusy), kLiveFiguresSeconds - 0.04},
        {"a busy run, next frame overdue", With(Quiet(), 30.0, false, 0.5, kBusy), 0.0},
        {"a message expiring", With(Quiet(), 30.0, false, 0.5, Expiring(2.0)), 1.5},
        {"a message already expired", With(Quiet(), 30.0, false, 3.0, Expiring(2.0)), 0.0},
        {"a message expiring before the next live frame", With(Quiet(), 30.0, false, 0.0, Expiring(0.05, true)), 0.05},
        {"a message expiring after the next live frame", With(Quiet(), 30.0, false, 0.0, Expiring(5.0, true)),
         kLiveFiguresSeconds},
        {"input handled by a frame longer than the settling", Frames(With(Quiet(), 3.0, false, 0.0, kStill), 1), 0.0},
        {"the frames after it have shown the result", Frames(With(Quiet(), 3.0, false, 0.0, kStill), kSettleFrames),
         kNoDeadline},
        {"a dialog's background darkening", With(Quiet(), 30.0, false, 0.0, Fading()), 0.0},
    };
    // The comparison allows a few units in the last place, which a difference such as
    // kLiveFiguresSeconds - 0.04 may need.
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(FrameWaitSeconds(c.state), c.wait) << c.what;
}

}  // namespace
