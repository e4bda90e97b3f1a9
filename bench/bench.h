#pragma once

#include <string>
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
