#pragma once
// Keeping trained weights between runs and taking them elsewhere: the File
// menu's "Save Weights", "Load Weights" and "Export ONNX", the reading of the
// model that "Import ONNX" brings in (architecture_panel builds its network),
// and the Architecture tab's "Weights File" and "ONNX File" fields with the
// result of the last of them. Nothing is saved, loaded or exported unasked.

#include <string>

#include "shell/app.h"

// A relative path is taken in the architecture file's folder.
std::string PathBesideArchitecture(const char* field);
// The field's path, taken so.
std::string WeightsFilePath();
// Allowed while training runs: the parameters are copied between two steps.
void SaveWeightsOfNetwork(App& app);
// Replaces the network's parameters only when the file is sound and was
// written for the same layer list. Offered only while no background thread
// uses the network.
void LoadWeightsIntoNetwork(App& app);

// At start-up: a weights file beside the architecture file is loaded as
// "Load Weights" loads it. One that does not fit the network leaves it
// untrained, and the notice says why; without one nothing happens.
void LoadWeightsAtStartUp(App& app);
// What a question says first when its answer may lose training.
const char* UnkeptTrainingNote();

// Writes the network with its current parameters as an ONNX model; allowed
// while training runs, like saving.
void ExportOnnxOfNetwork(App& app);

// The ONNX File field's path, taken beside the architecture file.
std::string OnnxFilePath();
// The first half of File > "Import ONNX": reads the model of the ONNX File
// field into `read` and checks that its vocabulary is the one in use (a model
// that records none takes that one). "" or the reason, which names the file
// and, for another vocabulary, says what to do.
std::string ReadOnnxModel(const App& app, ModelToImport& read);
// Shows the result of a file action in the Architecture tab's result line and
// on the status line, and prints it: on standard output when it worked, on
// standard error when it failed.
void ReportFileResult(const std::string& text, bool failed);

// The menu items, drawn in the File menu after the architecture items.
void DrawWeightsMenuItems(App& app);
// The "Weights File" and "ONNX File" fields and the last result (green, or red with the
// reason), drawn in the Architecture tab above the report; the status line
// shows it for a few seconds too.
void DrawWeightsFileSection(WeightsState& weights);
