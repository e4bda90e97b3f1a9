// DecodeOnnx on arbitrary bytes. A refusal leaves the output as it was; what
// is accepted exports again, and that model imports to the same content.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/onnx_model.h"
#include "formats/weights_file.h"

namespace {

std::vector<uint8_t> Content(const WeightsFile& file) { return EncodeWeights(file.layers, file.weights, file.biases); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    WeightsFile file;
    file.biases = {42.0f};
    if (!DecodeOnnx(bytes, file).empty()) {
        if (!file.layers.empty() || !file.weights.empty() || file.biases != std::vector<float>{42.0f}) std::abort();
        return 0;
    }
    std::vector<uint8_t> again;
    if (!EncodeOnnx(file.layers, file.weights, file.biases, again).empty()) std::abort();
    WeightsFile back;
    if (!DecodeOnnx(again, back).empty() || Content(back) != Content(file)) std::abort();
    return 0;
}
