// Models that PyTorch's own exporter writes of a network the studio exported
// (tests/onnx/torch_models.py): import reads every form that computes the
// same network, with or without the studio's metadata, and names what keeps
// it from reading the others.

#include <onnx/onnx_pb.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "formats/onnx_model.h"
#include "formats/weights_file.h"
#include "tests/support/run_and_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The studio's metadata, as a user who keeps it copies it onto the model
// PyTorch wrote.
Bytes WithMetadataOf(const Bytes& model, const Bytes& studio) {
    onnx::ModelProto m, s;
    EXPECT_TRUE(m.ParseFromArray(model.data(), static_cast<int>(model.size())));
    EXPECT_TRUE(s.ParseFromArray(studio.data(), static_cast<int>(studio.size())));
    *m.mutable_metadata_props() = s.metadata_props();
    const std::string text = m.SerializeAsString();
    return Bytes(text.begin(), text.end());
}

struct TorchCase {
    const char* form;
    bool metadata;       // the studio's metadata copied onto it
    std::string reason;  // "" when it is read
    bool hiddenBiases = true;
    Activation hidden = Activation::Tanh;
};

TEST(OnnxImportOfPyTorch, ReadsWhatPyTorchWritesOfTheSameNetworkAndNamesTheRest) {
    // A window of 4 ids of 2 values, 3 hidden neurons, an output for every
    // built-in entry and more: the studio's sizes in small.
    const std::vector<LayerStructure_t> layers = {{8, {}}, {3, {0}}, {300, {1}}};
    std::srand(5);
    NeuralNetwork nn(std::vector<LayerStructure_t>(layers).data(), static_cast<int>(layers.size()), true);
    nn.syncToCPU();
    std::vector<float> biases(nn.getBiases().size());
    for (size_t k = 0; k < biases.size(); ++k) biases[k] = 0.01f * static_cast<float>(k % 17) - 0.05f;
    Bytes studio;
    ASSERT_EQ(EncodeOnnx(layers, nn.getWeights(), biases, TokenInputOf(Tokenizer(), Embedder(300, 2), 4), studio), "");
    TempDir dir;
    std::ofstream(dir.File("studio.onnx"), std::ios::binary)
        .write(reinterpret_cast<const char*>(studio.data()), static_cast<std::streamsize>(studio.size()));
    int status = 0;
    const std::string output = RunAndCapture(
        "/usr/bin/python3 tests/onnx/torch_models.py " + dir.File("studio.onnx") + " " + dir.File(""), status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << output << "scripts/install-deps installs it";
    ASSERT_EQ(status, 0) << output;

    const std::string softmax = "add a Softmax (torch.softmax(x, dim=1) or nn.Softmax(dim=1)) ";
    const TorchCase cases[] = {
        {"flatten", false, ""},
        {"reshape", false, ""},
        {"view", false, ""},
        {"flatten_no_bias", false, "", false},
        {"values_no_bias", false, "", false},
        {"flatten", true, ""},
        {"view", true, ""},
        {"flatten_no_bias", true, "", false},
        {"log_softmax", false,
         "\"probabilities\" is not computed by a Softmax node: it ends in LogSoftmax, which gives log-probabilities; " +
             softmax + "in place of it"},
        {"log_softmax", true, "it is not computed by a Softmax node: it ends in LogSoftmax"},
        {"scores", false,
         "\"probabilities\" is not computed by a Softmax node: it ends in its scores (Gemm) without a Softmax; " +
             softmax + "after the last layer"},
        {"relu", false, "", true, Activation::ReLU},
        {"sigmoid", false, "", true, Activation::Sigmoid},
        {"identity", false, "", true, Activation::Linear},
        {"linear", false, "", true, Activation::Linear},
        {"sequential_relu", false, "", true, Activation::ReLU},
        // The studio's metadata says tanh, which the graph does not compute.
        {"relu", true, "its graph is not the one its layer list needs"},
    };
    for (const TorchCase& c : cases) {
        SCOPED_TRACE(std::string(c.form) + (c.metadata ? " with the studio's metadata" : ""));
        Bytes model = ReadFile(dir.File(std::string(c.form) + ".onnx"));
        if (c.metadata) model = WithMetadataOf(model, studio);
        WeightsFile file;
        std::string note;
        const std::string reason = DecodeOnnx(model, file, &note);
        if (!c.reason.empty()) {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
            continue;
        }
        ASSERT_EQ(reason, "");
        std::vector<LayerStructure_t> expectedLayers = layers;
        expectedLayers[1].activation = c.hidden;
        EXPECT_EQ(LayerListDifference(file.layers, expectedLayers), "");
        EXPECT_TRUE(file.weights == nn.getWeights());
        std::vector<float> expected = biases;
        if (!c.hiddenBiases) std::fill(expected.begin(), expected.begin() + 3, 0.0f);
        EXPECT_TRUE(file.biases == expected);
        EXPECT_EQ(note.empty(), c.metadata) << note;
    }
}

}  // namespace
