// The model that reads token ids, run in a real runtime: ONNX Runtime's
// probabilities for a batch of short and full windows are the engine's for
// the same windows, and import gives the network back; bench/chat_onnx.py
// replies in numpy as the studio does. ONNX Runtime comes
// from the npm package onnxruntime-node, installed once into the build folder;
// when the registry cannot be reached the test is skipped and says so.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "data/dataset.h"
#include "data/prep_input.h"
#include "data/settings.h"
#include "formats/onnx_model.h"
#include "formats/weights_file.h"
#include "tests/support/case_name.h"
#include "tests/support/run_and_capture.h"
#include "tests/support/temp_dir.h"
#include "training/reply.h"
#include "training/train_task.h"

namespace fs = std::filesystem;

namespace {

// Its CPU binaries ship inside the package; the install script would fetch
// GPU files from elsewhere, hence --ignore-scripts.
const char* const kOnnxRuntimePackage = "onnxruntime-node@1.31.1";

// The folder the package is installed into, beside the test program.
fs::path OnnxRuntimeFolder() { return fs::read_symlink("/proc/self/exe").parent_path() / "onnxruntime-node"; }

// "" when ONNX Runtime is there, or why not; `unreachable` tells a registry
// out of reach from any other failure.
std::string InstallOnnxRuntime(bool& unreachable) {
    const fs::path folder = OnnxRuntimeFolder();
    const std::string installed = (folder / "node_modules/onnxruntime-node/package.json").string();
    // One install for the test programs that run at once.
    const std::string command = "mkdir -p '" + folder.string() + "' && flock '" + folder.string() +
                                "/.lock' sh -c '[ -f " + installed + " ] || npm install --prefix \"" + folder.string() +
                                "\" --ignore-scripts --no-audit --no-fund --fetch-retries=1 --fetch-timeout=60000 " +
                                kOnnxRuntimePackage + "'";
    int status = 0;
    const std::string output = RunAndCapture(command, status);
    if (status == 0) return "";
    unreachable = false;
    for (const char* code : {"ENOTFOUND", "EAI_AGAIN", "ECONNREFUSED", "ECONNRESET", "ETIMEDOUT", "ENETUNREACH",
                             "EHOSTUNREACH", "ERR_SOCKET_TIMEOUT"})
        unreachable = unreachable || output.find(code) != std::string::npos;
    return output;
}

// The engine's parameters as the shell's Training tab leaves them after a
// few epochs on the shipped dataset, so that the outputs are far from even.
void TrainOnDataset(NeuralNetwork& nn, const std::vector<LayerStructure_t>& layers, const Tokenizer& tok,
                    const Embedder& emb, const Settings& settings, const std::vector<TrainingSample>& samples,
                    int epochs) {
    for (int epoch = 0; epoch < epochs; ++epoch)
        for (const TrainingSample& sample : samples)
            ForEachStep(sample, tok, settings.UI_CONTEXT, [&](const std::vector<int>& context, int target) {
                nn.train(PrepInput(layers, context, emb, settings.UI_CONTEXT), OneHot(settings.UI_VOCAB, target),
                         settings.lr);
                return true;
            });
}

// The model's window of a context: its newest ids from the first slot on,
// then the padding id.
std::vector<int64_t> ModelWindow(const std::vector<int>& context, int32_t contextLength, int64_t paddingId) {
    const size_t length = static_cast<size_t>(contextLength);
    const size_t first = context.size() > length ? context.size() - length : 0;
    std::vector<int64_t> window(context.begin() + static_cast<std::ptrdiff_t>(first), context.end());
    window.resize(length, paddingId);
    return window;
}

// A chat line and its reply, repeated to `length` ids.
std::vector<int> Conversation(const Tokenizer& tok, size_t length) {
    const std::vector<int32_t> line = tok.textToTokens("Привет, как дела?Приветик! У меня все хорошо, а у тебя?");
    std::vector<int> ids;
    while (ids.size() < length) ids.insert(ids.end(), line.begin(), line.end());
    ids.resize(length);
    return ids;
}

template <typename T>
void WriteValues(const std::string& path, const std::vector<T>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
}

// The input layer of each kind that the window part writes: the whole window
// padded with zeros, the older half as it is, the newer half cut short.
std::vector<LayerStructure_t> BranchedLayers(const Settings&) {
    std::vector<LayerStructure_t> layers = {{70000, {}}, {32768, {}},  {30000, {}},
                                            {24, {0}},   {16, {1, 2}}, {300, {3, 4}}};
    layers[1].branch = 0;
    layers[2].branch = 1;
    layers[4].sourceBranches = {0, 1};
    layers[0].isSplit = true;
    return layers;
}

// The start-up network with a ReLU hidden layer.
std::vector<LayerStructure_t> ReluLayers(const Settings& settings) {
    std::vector<LayerStructure_t> layers = DefaultLayerList(settings);
    layers[1].activation = Activation::ReLU;
    return layers;
}

struct RuntimeCase {
    const char* name;
    std::vector<LayerStructure_t> (*layers)(const Settings&);
    int epochs;
    bool chats;  // compares bench/chat_onnx.mjs's replies with the studio's
};

// The studio's reply ids to each sample's line, one line of ids a sample.
std::string StudioReplies(const GuardedNetwork& net, const std::vector<LayerStructure_t>& layers, const Tokenizer& tok,
                          const Embedder& emb, const std::vector<TrainingSample>& samples, const Settings& settings) {
    std::string lines;
    for (const TrainingSample& sample : samples) {
        const Reply reply = ComposeReply(net, layers, tok, emb, sample.userText, settings);
        for (size_t k = 0; k < reply.ids.size(); ++k) lines += (k ? " " : "") + std::to_string(reply.ids[k]);
        lines += "\n";
    }
    return lines;
}

void PrintTo(const RuntimeCase& c, std::ostream* out) { *out << c.name; }

class OnnxRuntimeRuns : public ::testing::TestWithParam<RuntimeCase> {};

TEST_P(OnnxRuntimeRuns, TheEnginesProbabilitiesOnABatchOfShortAndFullWindows) {
    bool unreachable = false;
    const std::string installProblem = InstallOnnxRuntime(unreachable);
    if (unreachable)
        GTEST_SKIP() << "the npm registry cannot be reached to install onnxruntime-node:\n" << installProblem;
    ASSERT_EQ(installProblem, "") << "onnxruntime-node could not be installed";

    const Settings settings;
    Tokenizer tok;
    const Embedder emb(settings.UI_VOCAB, settings.UI_EMBED);
    const std::vector<LayerStructure_t> layers = GetParam().layers(settings);
    std::srand(1);
    NeuralNetwork nn(std::vector<LayerStructure_t>(layers).data(), static_cast<int>(layers.size()), true);
    std::string text;
    ASSERT_TRUE(LoadDatasetFromFile(text, "dataset.txt"));
    const std::vector<TrainingSample> samples = ParseDataset(text, tok);
    TrainOnDataset(nn, layers, tok, emb, settings, samples, GetParam().epochs);

    TempDir dir;
    std::mutex engine;
    ASSERT_EQ(
        ExportOnnx(GuardedNetwork{nn, engine}, TokenInputOf(tok, emb, settings.UI_CONTEXT), dir.File("model.onnx")),
        "");
    int status = 0;
    const std::string checked = RunAndCapture(
        "/usr/bin/python3 -c 'import onnx, sys; onnx.checker.check_model(onnx.load(sys.argv[1]), "
        "full_check=True)' " +
            dir.File("model.onnx"),
        status);
    EXPECT_EQ(status, 0) << "onnx's full check refuses the model: " << checked;
    // One id, a chat line, the newer half starting past the first slot, one
    // slot short of full, and full from a longer conversation.
    const int32_t context = settings.UI_CONTEXT;
    std::vector<int64_t> windows;
    std::vector<double> expected;
    int rows = 0;
    for (size_t length :
         {size_t{1}, size_t{16}, static_cast<size_t>(context / 2 + 3), static_cast<size_t>(context - 1), size_t{600}}) {
        const std::vector<int> ids = Conversation(tok, length);
        const std::vector<int64_t> window = ModelWindow(ids, context, settings.UI_VOCAB);
        windows.insert(windows.end(), window.begin(), window.end());
        const std::vector<double> probabilities = nn.feedForward(PrepInput(layers, ids, emb, context));
        expected.insert(expected.end(), probabilities.begin(), probabilities.end());
        ++rows;
    }
    WriteValues(dir.File("windows.i64"), windows);
    WriteValues(dir.File("expected.f64"), expected);

    const std::string output = RunAndCapture("node tests/onnx/run_onnxruntime.mjs '" + OnnxRuntimeFolder().string() +
                                                 "' " + dir.File("model.onnx") + " " + dir.File("windows.i64") + " " +
                                                 dir.File("expected.f64") + " " + std::to_string(rows),
                                             status);
    EXPECT_EQ(status, 0) << output;
    std::cout << output;

    if (GetParam().chats) {
        std::string lines;
        for (const TrainingSample& sample : samples) {
            ASSERT_EQ(sample.userText.find('\n'), std::string::npos) << "a line of the chat is one sample's";
            lines += sample.userText + "\n";
        }
        std::ofstream(dir.File("lines.txt"), std::ios::binary) << lines;
        const std::string replies =
            RunAndCapture("node bench/chat_onnx.mjs " + dir.File("model.onnx") + " --ids --runtime '" +
                              OnnxRuntimeFolder().string() + "' < " + dir.File("lines.txt"),
                          status);
        EXPECT_EQ(status, 0) << replies;
        EXPECT_EQ(replies, StudioReplies(GuardedNetwork{nn, engine}, layers, tok, emb, samples, settings));
        std::istringstream ids(replies);
        const auto tokens = std::distance(std::istream_iterator<int>(ids), std::istream_iterator<int>());
        std::cout << "chat_onnx.mjs: " << samples.size() << " replies of " << tokens << " tokens, the studio's\n";
    }

    nn.syncToCPU();
    WeightsFile imported;
    ASSERT_EQ(ImportOnnx(dir.File("model.onnx"), imported), "");
    EXPECT_TRUE(imported.weights == nn.getWeights() && imported.biases == nn.getBiases());
}

// bench/chat_onnx.py runs the model in numpy alone: its replies to every
// sample of the dataset are the studio's, id for id.
TEST(OnnxNumpyChat, RepliesAsTheStudioDoes) {
    const Settings settings;
    Tokenizer tok;
    const Embedder emb(settings.UI_VOCAB, settings.UI_EMBED);
    const std::vector<LayerStructure_t> layers = DefaultLayerList(settings);
    std::srand(1);
    NeuralNetwork nn(std::vector<LayerStructure_t>(layers).data(), static_cast<int>(layers.size()), true);
    std::string text;
    ASSERT_TRUE(LoadDatasetFromFile(text, "dataset.txt"));
    const std::vector<TrainingSample> samples = ParseDataset(text, tok);
    TrainOnDataset(nn, layers, tok, emb, settings, samples, 2);

    TempDir dir;
    std::mutex engine;
    ASSERT_EQ(
        ExportOnnx(GuardedNetwork{nn, engine}, TokenInputOf(tok, emb, settings.UI_CONTEXT), dir.File("model.onnx")),
        "");
    std::string lines;
    for (const TrainingSample& sample : samples) lines += sample.userText + "\n";
    std::ofstream(dir.File("lines.txt"), std::ios::binary) << lines;
    int status = 0;
    const std::string replies = RunAndCapture(
        "/usr/bin/python3 bench/chat_onnx.py " + dir.File("model.onnx") + " --ids < " + dir.File("lines.txt"), status);
    EXPECT_EQ(status, 0) << replies;
    const std::string studio = StudioReplies(GuardedNetwork{nn, engine}, layers, tok, emb, samples, settings);
    EXPECT_EQ(replies, studio);
    std::istringstream ids(studio);
    const auto tokens = std::distance(std::istream_iterator<int>(ids), std::istream_iterator<int>());
    std::cout << "chat_onnx.py: " << samples.size() << " replies of " << tokens << " tokens, the studio's\n";
}

INSTANTIATE_TEST_SUITE_P(Networks, OnnxRuntimeRuns,
                         ::testing::Values(RuntimeCase{"DefaultTrained", DefaultLayerList, 2, true},
                                           RuntimeCase{"Branched", BranchedLayers, 1, false},
                                           RuntimeCase{"ReluTrained", ReluLayers, 2, true}),
                         CaseName<RuntimeCase>);

}  // namespace
