#pragma once
// Shared helpers of the editor tests: layer lists and temporary files.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Ondari/core.h"
#include "data/settings.h"
#include "tests/support/temp_dir.h"

// The start-up settings, for which DefaultLayers is made.
inline const Settings kSettings;

inline std::vector<LayerStructure_t> DefaultLayers() {
    std::vector<LayerStructure_t> layers = {{65536, {}}, {512, {0}}, {300, {1}}};
    layers[0].branch = -1;
    return layers;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fields that the file stores, for comparing lists in one expectation.
struct StoredLayer {
    int32_t size;
    int32_t branch;
    std::vector<int32_t> sources;
    std::vector<int32_t> sourceBranches;
    bool operator==(const StoredLayer& o) const {
        return size == o.size && branch == o.branch && sources == o.sources && sourceBranches == o.sourceBranches;
    }
};

inline std::vector<StoredLayer> Stored(const std::vector<LayerStructure_t>& layers) {
    std::vector<StoredLayer> out;
    for (const LayerStructure_t& l : layers) out.push_back({l.size, l.branch, l.sources, l.sourceBranches});
    return out;
}

inline std::ostream& operator<<(std::ostream& os, const StoredLayer& l) {
    os << "{size " << l.size << ", branch " << l.branch << ", sources";
    for (int32_t s : l.sources) os << ' ' << s;
    os << ", branches";
    for (int32_t s : l.sourceBranches) os << ' ' << s;
    return os << '}';
}
