// DecodeWeights on arbitrary bytes. A refusal leaves the output as it was;
// bytes that are accepted are exactly what encoding their content gives.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/weights_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    WeightsFile file;
    file.biases = {42.0f};
    if (!DecodeWeights(bytes, file).empty()) {
        if (!file.layers.empty() || !file.weights.empty() || file.biases != std::vector<float>{42.0f}) std::abort();
        return 0;
    }
    if (EncodeWeights(file.layers, file.weights, file.biases, file.vocabulary) != bytes) std::abort();
    return 0;
}
