#pragma once
// The only code that talks to GLFW and OpenGL: the window, the UI backends,
// the frame loop and their teardown.

#include <functional>

#include "shell/frame_pacing.h"

struct GLFWwindow;
struct ImGuiIO;

// Initialises GLFW, opens the studio window and sets up the UI context with
// its font and backends. Returns nullptr when GLFW or the window cannot be
// set up; GLFW itself failing is silent, a missing window is reported.
GLFWwindow* OpenStudioWindow();

// Draws one frame that says the studio is starting, so that the window is
// not left blank while the network is built.
void ShowStartingFrame(GLFWwindow* win);

// Lays out one frame through drawFrame, renders and swaps, until mayEnd
// agrees or another client destroyed the window (which no answer can keep
// open); before each frame it tells mayEnd whether the window was asked to
// close since the last one. Between frames it processes events, and waits for
// them as long as FrameWaitSeconds allows for what drawFrame says the frame shows.
enum class LoopEnd { Closed, WindowDestroyed };
LoopEnd RunFrameLoop(GLFWwindow* win, const std::function<FrameActivity()>& drawFrame,
                     const std::function<bool(bool)>& mayEnd);

// Shuts down the UI backends, destroys the UI context and ends GLFW, which
// also closes the window.
void CloseStudioWindow();

// Adds the studio's font to the UI context. Needs no window, so headless
// frames lay out exactly like the real ones.
void AddStudioFont(ImGuiIO& io);
