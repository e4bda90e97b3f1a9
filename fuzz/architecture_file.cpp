// NodeEditor::LoadArchitectureFromFile on arbitrary file contents. A refusal
// leaves the caller's list as it was; a list that is accepted is not empty
// and comes back unchanged after being saved and read again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "editor/model/graph.h"

namespace {

bool SameLayers(const std::vector<LayerStructure_t>& a, const std::vector<LayerStructure_t>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].size != b[i].size || a[i].branch != b[i].branch || a[i].sources != b[i].sources ||
            a[i].sourceBranches != b[i].sourceBranches || a[i].isSplit != b[i].isSplit)
            return false;
    return true;
}

// One file per fuzzing process, removed when it exits.
std::string ScratchFile(const char* role) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/ondari-fuzz-" + role + "-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) std::abort();
    close(fd);
    return path;
}

struct Scratch {
    std::string input = ScratchFile("input");
    std::string resaved = ScratchFile("resaved");
    ~Scratch() {
        std::remove(input.c_str());
        std::remove(resaved.c_str());
    }
};

const std::vector<LayerStructure_t> kBefore = {LayerStructure_t(7, {}), LayerStructure_t(3, {0})};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Scratch files;
    std::ofstream(files.input, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);

    std::vector<LayerStructure_t> layers = kBefore;
    if (!NodeEditor::LoadArchitectureFromFile(layers, files.input)) {
        if (!SameLayers(layers, kBefore)) std::abort();
        return 0;
    }
    if (layers.empty()) std::abort();
    if (!NodeEditor::SaveArchitectureToFile(layers, files.resaved)) std::abort();
    std::vector<LayerStructure_t> reread;
    if (!NodeEditor::LoadArchitectureFromFile(reread, files.resaved) || !SameLayers(reread, layers)) std::abort();
    return 0;
}
