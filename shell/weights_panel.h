#pragma once
// Keeping trained weights between runs: the File menu's "Save Weights" and
// "Load Weights", and the Architecture tab's "Weights File" field with the
// result of the last save or load. Nothing is saved or loaded unasked.

#include <string>

#include "shell/app.h"

// The field's path; a relative one is taken in the architecture file's folder.
std::string WeightsFilePath();
// Allowed while training runs: the parameters are copied between two steps.
void SaveWeightsOfNetwork(App& app);
// Replaces the network's parameters only when the file is sound and was
// written for the same layer list. Offered only while no background thread
// uses the network.
void LoadWeightsIntoNetwork(App& app);

// The two menu items, drawn in the File menu after the architecture items.
void DrawWeightsMenuItems(App& app);
// The last result on the status line, for a few seconds after the action:
// the File menu is used from any tab.
void DrawRecentWeightsNotice();
// The "Weights File" field and the last result (green, or red with the
// reason), drawn in the Architecture tab above the report.
void DrawWeightsFileSection();
