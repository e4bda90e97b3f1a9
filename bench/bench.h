#pragma once

#include <string>
// Subcommands of ondari-bench; each returns the process exit status.

int RunLearn(int argc, char** argv);
int RunSpeed(int argc, char** argv);
int RunExport(int argc, char** argv);
int RunImport(int argc, char** argv);
int RunWindows(int argc, char** argv);

// Prints "ondari-bench COMMAND: MESSAGE" on stderr and returns status.
int Fail(const char* command, const std::string& message, int status);
