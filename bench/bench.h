#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Ondari/core.h"

// Subcommands of ondari-bench; each returns the process exit status.

int RunLearn(int argc, char** argv);
int RunSpeed(int argc, char** argv);
int RunExport(int argc, char** argv);
int RunImport(int argc, char** argv);
int RunWindows(int argc, char** argv);
int RunReply(int argc, char** argv);

// Prints "ondari-bench COMMAND: MESSAGE" on stderr and returns status.
int Fail(const char* command, const std::string& message, int status);

class Tokenizer;

// Fills `tok` with the built-in vocabulary followed by the words of the
// vocabulary file at `path` (none for ""); "" or why the file is refused.
std::string ReadVocabulary(const std::string& path, Tokenizer& tok);

struct Settings;

// The layer list of the network a subcommand builds: the studio's start-up
// network at `settings` for "", else the list of the architecture file at
// `path` as "Load Arch" takes it, its output layer grown to a vocabulary of
// `entries` as the studio grows it at start-up; "" or why the file is refused.
std::string NetworkLayers(const std::string& path, const Settings& settings, int32_t entries,
                          std::vector<LayerStructure_t>& layers);
// The same, but without an architecture file the network a weights file at
// `weightsPath` (when not "") records, as "Load Arch" would take it: the
// network those weights belong to, their activations included.
std::string NetworkLayers(const std::string& path, const std::string& weightsPath, const Settings& settings,
                          int32_t entries, std::vector<LayerStructure_t>& layers);
