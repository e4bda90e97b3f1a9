#pragma once
// The File menu's two architecture actions and the message the Architecture
// tab shows above the report when one of them did not do what was asked.

#include <string>

#include "shell/app.h"

// "Apply & Save Arch": the graph becomes the layer list, the file and the network.
void ApplyAndSaveArchitecture(App& app);
// "Load Arch": the file becomes the layer list, the graph and the network.
void LoadArchitecture(App& app);
// Why the last action was refused or fell short; "" after a clean one.
const std::string& ArchitectureNotice();
