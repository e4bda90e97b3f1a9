// NodeEditor::LoadArchitectureFromFile on arbitrary file contents. A refusal
// leaves the caller's list as it was; a list that is accepted is not empty
// and comes back unchanged after being saved and read again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "architecture_files.h"
#include "editor/model/graph.h"

namespace {

const std::vector<LayerStructure_t> kBefore = {LayerStructure_t(7, {}), LayerStructure_t(3, {0})};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Scratch files("");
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
