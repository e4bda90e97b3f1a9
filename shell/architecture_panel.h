#pragma once
// The File menu's two architecture actions and the check of the edited graph.

#include "shell/app.h"
#include "shell/app_state.h"

// "Apply & Save Arch": the graph becomes the layer list, the file and the network.
void ApplyAndSaveArchitecture(App& app);
// "Load Arch": the file becomes the layer list, the graph and the network.
void LoadArchitecture(App& app);
// What the File menu and Ctrl+S / Ctrl+O ask for: runs the action, unless it
// would replace a network that has trained since its weights were kept; then
// DrawArchitectureConfirmation asks first.
void RequestArchitectureAction(App& app, ArchitectureAction action);
// The modal that asks, drawn in the main window every frame; runs the action
// when the user agrees.
void DrawArchitectureConfirmation(App& app);
// Ctrl+S is "Apply & Save Arch", Ctrl+O "Load Arch", while no text field has
// the keyboard.
void HandleArchitectureShortcuts(App& app);
// Checks the graph's layer list once it was edited: marks the node that the
// check refuses and refreshes the report when the problem appears, changes or
// goes. Run once a frame, before the graph is drawn.
void CheckEditedGraph();
