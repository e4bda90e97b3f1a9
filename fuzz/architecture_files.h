#pragma once
// What the architecture-file fuzz targets share: their scratch files and the
// comparison of a list with the one read back.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Ondari/core.h"
#include "formats/layer_fields.h"

inline bool SameLayers(const std::vector<LayerStructure_t>& a, const std::vector<LayerStructure_t>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].size != b[i].size || a[i].branch != b[i].branch || a[i].sources != b[i].sources ||
            a[i].sourceBranches != b[i].sourceBranches || a[i].isSplit != b[i].isSplit ||
            WrittenActivation(a, i) != WrittenActivation(b, i))
            return false;
    return true;
}

// One file per fuzzing process, removed when it exits.
inline std::string ScratchFile(const std::string& role) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/ondari-fuzz-" + role + "-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) std::abort();
    close(fd);
    return path;
}

// The file a run reads and the one it saves the accepted list to.
struct Scratch {
    explicit Scratch(const std::string& target)
        : input(ScratchFile(target + "input")), resaved(ScratchFile(target + "resaved")) {}
    ~Scratch() {
        std::remove(input.c_str());
        std::remove(resaved.c_str());
    }
    std::string input;
    std::string resaved;
};
