#pragma once
// What the graph's nodes show of the network at work: the toggle beside the
// editor's heading, and the latest activity of the layers (of a training
// step or of the last chat reply) matched to the nodes they come from.

#include <vector>

#include "editor/view/canvas.h"
#include "shell/app.h"
#include "training/trainer.h"

// The "Activity" check box, on the heading's line; a training reads the
// activity only while it is on.
void DrawActivityToggle();

// The newer of the training's and the chat's activity, for the nodes of the
// graph; none when the graph no longer gives the network's layer list, or
// the activity is that of an earlier network.
std::vector<NodeEditor::NodeActivity> ShownActivity(const App& app, const TrainerReport& report);

// After a chat reply: the activity its last pass left.
void KeepChatActivity(App& app);
