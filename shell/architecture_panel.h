#pragma once
// The File menu's two architecture actions and the check of the edited graph.

#include "shell/app.h"

// "Apply & Save Arch": the graph becomes the layer list, the file and the network.
void ApplyAndSaveArchitecture(App& app);
// "Load Arch": the file becomes the layer list, the graph and the network.
void LoadArchitecture(App& app);
// Checks the graph's layer list once it was edited: marks the node that the
// check refuses and refreshes the report when the problem appears, changes or
// goes. Run once a frame, before the graph is drawn.
void CheckEditedGraph();
