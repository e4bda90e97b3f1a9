#pragma once
// The life of the studio between the window's opening and its closing: the
// start-up steps, one frame of the main window, and the shut-down.

#include "shell/app.h"

// Start-up steps 6 to 11 (default layers and graph, the chats, network,
// architecture file and the weights file beside it, size copies). tok and emb already exist. When the engine
// can build no network here (EngineUnavailable, as without its shader), the
// studio cannot run: the process ends with status 1 after "ERROR: " and the
// engine's reason on standard error.
void StartUp(App& app);
// Everything between ImGui::NewFrame and ImGui::Render.
void DrawFrame(App& app);
// Stops a running training or evaluation and waits for its thread, then
// destroys the network.
void ShutDown(App& app);
