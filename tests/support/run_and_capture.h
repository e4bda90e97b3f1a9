#pragma once
// Runs a shell command and gives back what it printed, standard error too.

#include <array>
#include <cstdio>
#include <string>

inline std::string RunAndCapture(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        status = -1;
        return "cannot start " + command;
    }
    std::array<char, 4096> chunk;
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
    status = pclose(pipe);
    return output;
}
