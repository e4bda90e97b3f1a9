#pragma once
// Subcommands of ondari-bench; each returns the process exit status.

int RunLearn(int argc, char** argv);
int RunSpeed(int argc, char** argv);
