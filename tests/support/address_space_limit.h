#pragma once
// Room for a test's next steps: caps the process's address space at what it
// uses now plus `extraBytes`, so that what needs more fails to allocate.
// For a death test's child, whose cap ends with it.

#include <sys/resource.h>

#include <fstream>
#include <string>

inline void LimitAddressSpaceToCurrentPlus(unsigned long long extraBytes) {
    std::ifstream status("/proc/self/status");
    unsigned long long vmKiB = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stoull(line.substr(7));
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(vmKiB * 1024 + extraBytes);
    setrlimit(RLIMIT_AS, &limit);
}
