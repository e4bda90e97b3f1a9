#pragma once
// The File menu and the Architecture tab: the architecture actions, the
// start-up architecture load, the check of the edited graph and the size
// refresh that follows the Training tab's size fields.

#include <string>
#include <vector>

#include "shell/app.h"

void DrawFileMenu(App& app);
void DrawArchitectureTab(App& app);
void LoadArchitectureAtStartUp(App& app);
// What the Architecture tab says when start-up cannot build the default
// network: why, with the vocabulary's share in it where it has one.
std::string DefaultNetworkFailureNotice(const App& app, const std::string& reason);
// Follows a change of the size settings in the graph's Input and Output
// nodes and in the report.
void RefreshSizesIfChanged(App& app);

// Replaces the network by one built from ui.architecture.layers. When the
// new network cannot be built, rebuilds from `fallback` (the list that worked
// before) and returns the reason; returns "" on success. An EngineUnavailable
// is such a failure too, unless the caller asks for it to be thrown on.
enum class IfEngineUnavailable { Report, Throw };
std::string RebuildNetwork(App& app, const std::vector<LayerStructure_t>& fallback,
                           IfEngineUnavailable ifEngineUnavailable = IfEngineUnavailable::Report);

// The network is rebuilt with an Output layer of Vocab Size when its Output
// layer has fewer units than the vocabulary has entries; the graph's Output
// node follows the size refresh.
void GrowOutputToVocabulary(App& app);

// "Apply & Save Arch": the graph becomes the layer list, the file and the network.
void ApplyAndSaveArchitecture(App& app);
// "Load Arch": the file becomes the layer list, the graph and the network.
void LoadArchitecture(App& app);
// What the File menu, Ctrl+S / Ctrl+O and the Dataset tab's adding of words
// ask for: runs the action, unless it would replace a network that has
// trained since its weights were kept; then DrawArchitectureConfirmation asks
// first.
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
