// The ONNX model: what it computes (run by an independent numpy evaluation
// after onnx's own checker), the exact round trip to the weights file, and
// every refusal, which writes nothing.

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "data/prep_input.h"
#include "data/settings.h"
#include "formats/onnx_model.h"
#include "formats/weights_file.h"
#include "tests/support/address_space_limit.h"
#include "tests/support/byte_files.h"
#include "tests/support/case_name.h"
#include "tests/support/run_and_capture.h"
#include "tests/support/temp_dir.h"
#include "training/train_task.h"

namespace fs = std::filesystem;

namespace {

// Dumps the elements' raw bytes in the host's byte order, with no header and no count, so a reader
// has to know the element type; the callers put it in the file name (.f32, .f64). The unnamed
// stream is destroyed at the end of the statement, so the file is flushed and closed on return.
template <typename T>
void WriteValues(const std::string& path, const std::vector<T>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
}

// The studio's start-up network.
std::vector<LayerStructure_t> DefaultNetwork() { return {{65536, {}}, {512, {0}}, {300, {1}}}; }

// An unbranched input and both halves of a split context: one hidden layer
// reads the whole context, one the two halves joined, and the output reads
// both hidden layers joined.
std::vector<LayerStructure_t> BranchedNetwork() {
    // Layers 1 and 2 hold 32768 values each, together the 65536 of layer 0, so both hidden layers
    // read blocks of the same width. Layer 5 then reads 24 + 16 = 40 values.
    std::vector<LayerStructure_t> layers = {{65536, {}}, {32768, {}},  {32768, {}},
                                            {24, {0}},   {16, {1, 2}}, {300, {3, 4}}};
    // sourceBranches goes by position with sources: layer 4 reads layer 1 as branch 0 and layer 2
    // as branch 1, so the branch numbers set here have to agree with that list.
    layers[1].branch = 0;
    layers[2].branch = 1;
    layers[4].sourceBranches = {0, 1};
    layers[0].isSplit = true;
    return layers;
}

// The same shape in small, with every field of the layer list in use.
std::vector<LayerStructure_t> SmallNetwork() {
    // 8*5 + (4+4)*3 + (5+3)*6 = 112 weights and 5 + 3 + 6 = 14 biases. The refusal tables further
    // down spell out these sizes and layer numbers in their expected texts, so a change here has
    // to be carried over to them.
    std::vector<LayerStructure_t> layers = {{8, {}}, {4, {}}, {4, {}}, {5, {0}}, {3, {1, 2}}, {6, {3, 4}}};
    layers[1].branch = 0;
    layers[2].branch = 1;
    layers[4].sourceBranches = {0, 1};
    layers[3].isSplit = true;
    return layers;
}

// Each hidden activation in a chain: its own operator (Relu, Sigmoid) or
// none (Linear), the output's Softmax.
std::vector<LayerStructure_t> ActivationsNetwork() {
    // Layer 4 keeps the default activation, which the exporter writes as Tanh, so the chain covers
    // the four hidden activations with one layer each. The widths differ, which makes a mix-up of
    // two layers show as a shape mismatch.
    std::vector<LayerStructure_t> layers = {{65536, {}}, {24, {0}}, {16, {1}}, {12, {2}}, {8, {3}}, {300, {4}}};
    layers[1].activation = Activation::ReLU;
    layers[2].activation = Activation::Sigmoid;
    layers[3].activation = Activation::Linear;
    return layers;
}

// Takes the list by value, since data() is handed to the constructor together with a count and
// callers pass temporaries.
std::unique_ptr<NeuralNetwork> MakeNetwork(std::vector<LayerStructure_t> layers, unsigned seed = 1) {
    // Seeded right before construction, so whatever the constructor draws from std::rand repeats
    // from run to run and two networks made from the same list and seed start alike.
    std::srand(seed);
    return std::make_unique<NeuralNetwork>(layers.data(), static_cast<int>(layers.size()), true);
}

// A chat line and its reply, repeated to `length` ids.
std::vector<int> Conversation(const Tokenizer& tok, size_t length) {
    // The text has to yield at least one id, otherwise the loop below would not end.
    const std::vector<int32_t> line = tok.textToTokens("Привет, как дела?Приветик! У меня все хорошо, а у тебя?");
    std::vector<int> ids;
    while (ids.size() < length) ids.insert(ids.end(), line.begin(), line.end());
    // Cuts the last copy in mid-line to reach the exact length. A shorter conversation is
    // therefore a prefix of a longer one.
    ids.resize(length);
    return ids;
}

// Random biases, since the start-up ones are all zero and a fault in their
// wiring would not show.
void RandomBiases(NeuralNetwork& nn) {
    // getWeights() and getBiases() read the host copy, which can be empty until syncToCPU() fills
    // it. Without this call the bias count below could be 0 and setParameters would be handed
    // empty vectors.
    nn.syncToCPU();
    // A fixed seed keeps the biases, and with them the expected probabilities, the same on
    // repeated runs.
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<float> biases(nn.getBiases().size());
    for (float& b : biases) b = value(gen);
    // setParameters takes both blocks together, so the weights go back as they were read.
    nn.setParameters(nn.getWeights(), biases);
}

// Writes each window's input layers and the engine's probabilities for them.
void WriteWindow(const TempDir& dir, const std::string& name, NeuralNetwork& nn, const NetworkInput& input) {
    // One file per input layer, such as chat.layer0.f32 and, for the branched network, also
    // chat.layer1.f32 and chat.layer2.f32. The values are narrowed from double to float because
    // the model declares float inputs.
    for (const auto& [layer, values] : input)
        WriteValues(dir.File(name + ".layer" + std::to_string(layer) + ".f32"),
                    std::vector<float>(values.begin(), values.end()));
    // The engine gets the input as doubles, not the narrowed copy, so the comparison has to allow
    // for rounding differences.
    WriteValues(dir.File(name + ".expected.f64"), nn.feedForward(input));
}

// Holds a function instead of a finished list, so the layers are built when a test runs and not
// while the suite is being registered.
struct NamedNetwork {
    const char* name;
    std::vector<LayerStructure_t> (*layers)();
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NamedNetwork. Without it a parameter would be printed as its raw bytes.
void PrintTo(const NamedNetwork& network, std::ostream* out) { *out << network.name; }

class OnnxComputes : public ::testing::TestWithParam<NamedNetwork> {};

// The exported model and the engine's own results are written side by side into one directory, and
// a Python script evaluates the model on the same inputs. The script's exit status decides the
// test.
TEST_P(OnnxComputes, WhatTheEngineComputesOnAChatAndAFullWindow) {
    const std::vector<LayerStructure_t> layers = GetParam().layers();
    const Settings settings;  // the studio's start-up sizes
    Tokenizer tok;
    Embedder emb(300, 128);
    TempDir dir;
    auto nn = MakeNetwork(layers);
    // 600 ids: the full window and its two halves all differ from the chat's.
    const std::vector<int> chat = Conversation(tok, 16), full = Conversation(tok, 600);
    // Has to come before the export and both windows, so that the model file and the expected
    // probabilities stem from the same parameters.
    RandomBiases(*nn);

    std::mutex engine;
    // An assertion that stops the test, since the script has nothing to evaluate without the
    // model. The mutex is not locked here: it is only lent to the export along with the network.
    ASSERT_EQ(ExportOnnx(GuardedNetwork{*nn, engine}, dir.File("model.onnx")), "");
    WriteWindow(dir, "chat", *nn, PrepInput(layers, chat, emb, settings.UI_CONTEXT));
    WriteWindow(dir, "full", *nn, PrepInput(layers, full, emb, settings.UI_CONTEXT));

    int status = 0;
    // The script's path is relative, so the test has to run from the directory that contains
    // tests/. The trailing words "chat full" are the window names given to WriteWindow above and
    // have to match them.
    const std::string output = RunAndCapture(
        "/usr/bin/python3 tests/onnx/evaluate_onnx.py " + dir.File("model.onnx") + " " + dir.File("") + " chat full",
        status);
    // On failure the script's output becomes the message; on success it is printed below, so the
    // log keeps what the script reported.
    EXPECT_EQ(status, 0) << output;
    if (status == 0) std::cout << output;
}

// The names end up in the test names, where GoogleTest accepts only letters, digits and
// underscores; hence no spaces here, unlike in the case tables further down.
INSTANTIATE_TEST_SUITE_P(Networks, OnnxComputes,
                         ::testing::Values(NamedNetwork{"Default", DefaultNetwork},
                                           NamedNetwork{"MultiSourceAndBranched", BranchedNetwork},
                                           NamedNetwork{"EachActivation", ActivationsNetwork}),
                         CaseName<NamedNetwork>);

// The sync comes first because both getters read the host copy, which may be missing or older than
// the last training step.
Bytes WeightsFileOf(NeuralNetwork& nn) {
    nn.syncToCPU();
    return EncodeWeights(nn.layers(), nn.getWeights(), nn.getBiases());
}

// Export, then import, through the files the bench commands convert.
Bytes RoundTrip(const TempDir& dir, const Bytes& weightsFile) {
    // The three file names are fixed, so a second call in the same directory overwrites the files
    // of the first. The checks are EXPECT and not ASSERT because GoogleTest's ASSERT macros need a
    // function returning void.
    WriteBytes(dir.File("in.bin"), weightsFile);
    EXPECT_EQ(WeightsFileToOnnx(dir.File("in.bin"), dir.File("model.onnx")), "");
    EXPECT_EQ(OnnxToWeightsFile(dir.File("model.onnx"), dir.File("out.bin")), "");
    return ReadBytes(dir.File("out.bin"));
}

// Compares whole files, so the layer list with its branch and split fields, the weights and the
// biases are covered by a single comparison.
TEST(OnnxRoundTrip, GivesTheWeightsFileBackByteForByte) {
    TempDir dir;
    // The elements are function pointers, so each network is built in its own round and freed at
    // the end of it. The start-up network alone has 65536*512 + 512*300, about 33.7 million,
    // weights.
    for (auto layers : {DefaultNetwork, BranchedNetwork, SmallNetwork, ActivationsNetwork}) {
        auto nn = MakeNetwork(layers());
        // Every input layer is given its values: one left out trains on
        // whatever the device's memory held there.
        NetworkInput input;
        const std::vector<LayerStructure_t>& list = nn->layers();
        // A layer without sources is an input layer: layer 0 in the plain chains, layers 0, 1 and
        // 2 in the two branched networks.
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].sources.empty()) input[static_cast<int>(i)].assign(list[i].size, 0.01);
        // One training step, so the file holds trained parameters and not just the start-up ones,
        // whose biases are zero.
        nn->train(input, OneHot(list.back().size, 1), 0.1);
        const Bytes original = WeightsFileOf(*nn);
        EXPECT_TRUE(RoundTrip(dir, original) == original) << layers().size() << " layers";
    }
}

TEST(OnnxRoundTrip, KeepsEveryFloatBitForBit) {
    // Two inputs into three neurons take 2*3 = 6 weights and 3 biases, exactly the values listed
    // below.
    const std::vector<LayerStructure_t> layers = {{2, {}}, {3, {0}}};
    // NaN and infinities are refused on import, the rest of the floats kept.
    const std::vector<float> weights = {-0.0f,
                                        std::numeric_limits<float>::denorm_min(),
                                        -std::numeric_limits<float>::denorm_min(),
                                        std::numeric_limits<float>::min(),
                                        std::numeric_limits<float>::lowest(),
                                        std::numeric_limits<float>::max()};
    // Encoded straight from the vectors without a NeuralNetwork, so only the two converters handle
    // the values.
    const Bytes original = EncodeWeights(layers, weights, {1.0f, -1.0f, 1e-30f});
    TempDir dir;
    // The comparison is on bytes, not floats: -0.0f == 0.0f holds as floats, so a lost sign would
    // pass a float comparison.
    EXPECT_TRUE(RoundTrip(dir, original) == original);
}

// A model in float_data instead of raw_data, as other writers may store it.
TEST(OnnxImport, ReadsParametersStoredAsFloatValues) {
    const std::vector<LayerStructure_t> layers = SmallNetwork();
    auto nn = MakeNetwork(layers);
    nn->syncToCPU();
    Bytes bytes;
    // The export yields raw_data, which the loop below rewrites into float_data before the model
    // is decoded again.
    ASSERT_EQ(EncodeOnnx(layers, nn->getWeights(), nn->getBiases(), bytes), "");
    onnx::ModelProto model;
    ASSERT_TRUE(model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    for (onnx::TensorProto& t : *model.mutable_graph()->mutable_initializer()) {
        // raw_data is a byte string of 4-byte floats. ONNX stores them little-endian, so the plain
        // copy relies on a little-endian host.
        std::vector<float> values(t.raw_data().size() / 4);
        // Copied with memcpy since a string's buffer carries no promise of float alignment, and
        // before clear_raw_data() discards the bytes.
        std::memcpy(values.data(), t.raw_data().data(), t.raw_data().size());
        // A tensor may hold its values in one field only; with both raw_data and float_data
        // filled, onnx's checker would reject the model.
        t.clear_raw_data();
        for (float v : values) t.add_float_data(v);
    }
    std::string text;
    model.SerializeToString(&text);
    WeightsFile file;
    ASSERT_EQ(DecodeOnnx(Bytes(text.begin(), text.end()), file), "");
    // Exact equality is right here: the floats only change fields and are not computed with.
    EXPECT_EQ(file.weights, nn->getWeights());
    EXPECT_EQ(file.biases, nn->getBiases());
}

// ---- refusals ----

struct ExportCase {
    // Shown through SCOPED_TRACE when the case fails.
    const char* name;
    std::vector<LayerStructure_t> layers;
    // Counts, not values: the test passes vectors of this length filled with 0.5.
    size_t weights, biases;
    // The part of the message after the common opening that the test puts in front. It is searched
    // as a substring, so it may stop short of the full text.
    std::string reason;
};

// Most cases give the counts their layer list would need, so that the layer list is the only
// ground for refusal. With sources {1, 0}, for example, layer 2 needs (3+4)*2 = 14 weights and 2
// biases, and that is what is passed.
TEST(OnnxExport, RefusesWhatTheGraphCannotComputeAsTheEngineDoes) {
    // For the size limit, 65536*16384 = 2^30 weights and 16384 biases at 4 bytes each give
    // 4294967296 + 65536 = 4295032832 bytes, the number in the expected text. No such memory is
    // allocated, as the counts passed are 0.
    const ExportCase cases[] = {
        {"sources not in ascending order",
         {{4, {}}, {3, {}}, {2, {1, 0}}},
         14,
         2,
         "layer 2 reads several layers that are not consecutive layers in ascending order"},
        {"a source listed twice",
         {{4, {}}, {2, {0, 0}}},
         16,
         2,
         "layer 1 reads several layers that are not consecutive layers in ascending order"},
        {"last layer without sources",
         {{4, {}}, {2, {0}}, {3, {}}},
         8,
         2,
         "the last layer, the output, has no sources"},
        {"a layer without neurons", {{4, {}}, {0, {0}}, {2, {1}}}, 0, 2, "layer 1 has no neurons"},
        {"a source after its reader",
         {{4, {}}, {2, {2}}, {3, {0}}},
         18,
         5,
         "layer 1 reads layer 2, which does not come before it"},
        {"fewer weights", {{4, {}}, {2, {0}}}, 7, 2, "7 weights given, but the layer list needs 8"},
        {"more biases", {{4, {}}, {2, {0}}}, 8, 3, "3 biases given, but the layer list needs 2"},
        // 2^30 weights, 4 GiB; the limit is checked before the counts.
        {"parameters beyond 2 GiB",
         {{65536, {}}, {16384, {0}}},
         0,
         0,
         "its parameters take 4295032832 bytes, more than the 2 GiB an ONNX model without external data can hold"},
    };
    for (const ExportCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so the emptiness check below speaks for this case alone.
        TempDir dir;
        const std::string reason = ExportOnnx(c.layers, std::vector<float>(c.weights, 0.5f),
                                              std::vector<float>(c.biases, 0.5f), dir.File("model.onnx"));
        EXPECT_NE(reason.find("the network cannot be written as ONNX: " + c.reason), std::string::npos) << reason;
        // Covers leftover temporary files as well as the model itself.
        EXPECT_TRUE(dir.Names().empty());
    }
}

// The parameters go from the network's memory into the file, trained since
// any host copy was made, and no host copy is made or kept by the export.
TEST(OnnxExport, WritesTheNetworksCurrentParametersWithoutCopyingThemToTheHost) {
    const std::vector<LayerStructure_t> layers = SmallNetwork();
    auto nn = MakeNetwork(layers);
    // Values for the three input layers, with sizes matching SmallNetwork: 8, 4 and 4.
    const NetworkInput input = {
        {0, std::vector<double>(8, 0.5)}, {1, std::vector<double>(4, -0.25)}, {2, std::vector<double>(4, 0.75)}};
    // Training moves the parameters on from their start-up values, so an export of anything but
    // the current ones would differ from the comparison at the end. The target is one-hot over the
    // 6 outputs.
    nn->train(input, {0, 0, 1, 0, 0, 0}, 0.1);
    TempDir dir;
    std::mutex engine;
    ASSERT_EQ(ExportOnnx(GuardedNetwork{*nn, engine}, dir.File("model.onnx")), "");
    // Has to be checked before the syncToCPU() below, which fills the host copy itself.
    EXPECT_TRUE(nn->getWeights().empty()) << "the export left a host copy of the weights";

    WeightsFile exported;
    ASSERT_EQ(ImportOnnx(dir.File("model.onnx"), exported), "");
    // Only now is the host copy made, as the reference for what the file holds. Nothing was
    // trained since the export, so both show the same state.
    nn->syncToCPU();
    EXPECT_TRUE(exported.weights == nn->getWeights());
    EXPECT_TRUE(exported.biases == nn->getBiases());
}

TEST(OnnxExport, RefusesAWeightsFileThatDoesNotLoadOrAPathItCannotWrite) {
    TempDir dir;
    auto nn = MakeNetwork(SmallNetwork());
    const Bytes good = WeightsFileOf(*nn);
    WriteBytes(dir.File("good.bin"), good);
    Bytes damaged = good;
    // Flips one bit and keeps the length, so the file still has its expected size and it is the
    // checksum that gives the change away.
    damaged[damaged.size() - 10] ^= 0x01;
    WriteBytes(dir.File("damaged.bin"), damaged);
    // Serves once as the source and once as the target, since a folder is refused in either role.
    fs::create_directory(dir.File("folder"));
    WriteBytes(dir.File("old.onnx"), {1, 2, 3});

    struct Case {
        std::string weights, onnx, reason;
    };
    // The first three cases fail on reading the weights file, the last two on the target path with
    // a good source. "nowhere" does not exist, so the temporary file that is to be written beside
    // the target cannot be created.
    const Case cases[] = {
        {"missing.bin", "m.onnx", "missing.bin: cannot open it: No such file or directory"},
        {"damaged.bin", "m.onnx", "damaged.bin: the file is damaged (its checksum does not match its content)"},
        {"folder", "m.onnx", "folder: it is a folder"},
        {"good.bin", "nowhere/m.onnx", "m.onnx: cannot create a temporary file beside it: No such file or directory"},
        {"good.bin", "folder", "folder: it is a folder, so it is not replaced"},
    };
    // In alphabetical order, because the names read from the directory are sorted before the
    // comparison. A new file in the setup above has to be added here too.
    const std::vector<std::string> before = {"damaged.bin", "folder", "good.bin", "old.onnx"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.weights + " to " + c.onnx);
        const std::string reason = WeightsFileToOnnx(dir.File(c.weights), dir.File(c.onnx));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        std::vector<std::string> names = dir.Names();
        std::sort(names.begin(), names.end());
        // The full list is compared, so both a file left behind and one that vanished would fail
        // the case.
        EXPECT_EQ(names, before);
    }
    EXPECT_EQ(ReadBytes(dir.File("old.onnx")), (Bytes{1, 2, 3}));
}

// The model the import tests start from and then change. Its values are named layer0 to layer4 and
// "probabilities" for layer 5; nodes and initializers are named after the layer number, such as
// layer5.softmax or layer3.weight. The changes look their targets up by these names.
onnx::ModelProto SmallModel() {
    const std::vector<LayerStructure_t> layers = SmallNetwork();
    auto nn = MakeNetwork(layers);
    nn->syncToCPU();
    Bytes bytes;
    onnx::ModelProto model;
    EXPECT_EQ(EncodeOnnx(layers, nn->getWeights(), nn->getBiases(), bytes), "");
    EXPECT_TRUE(model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    return model;
}

// Turns a changed model back into the bytes that DecodeOnnx and the file-based tests take.
Bytes BytesOf(const onnx::ModelProto& model) {
    std::string text;
    model.SerializeToString(&text);
    return Bytes(text.begin(), text.end());
}

// Returns a reference into the model, so a change through it edits the model. A missing name
// throws, which GoogleTest reports as a failure; otherwise a mistyped name would leave the model
// unchanged and test nothing.
onnx::NodeProto& NodeNamed(onnx::ModelProto& m, const std::string& name) {
    for (onnx::NodeProto& node : *m.mutable_graph()->mutable_node())
        if (node.name() == name) return node;
    throw std::runtime_error("no node " + name);
}

// Finds a weight or bias block by the name it has at this moment: after Rename() only the new name
// is found.
onnx::TensorProto& InitializerNamed(onnx::ModelProto& m, const std::string& name) {
    for (onnx::TensorProto& t : *m.mutable_graph()->mutable_initializer())
        if (t.name() == name) return t;
    throw std::runtime_error("no initializer " + name);
}

// Finds only an attribute the node already has. One that is to be added goes through
// add_attribute(), as the scaled product case does.
onnx::AttributeProto& AttributeNamed(onnx::NodeProto& node, const std::string& name) {
    for (onnx::AttributeProto& a : *node.mutable_attribute())
        if (a.name() == name) return a;
    throw std::runtime_error("no attribute " + name);
}

// The result can be assigned to, which is how the cases overwrite the format or the layer list,
// and it also serves for plain reading.
std::string& MetadataValue(onnx::ModelProto& m, const std::string& key) {
    for (onnx::StringStringEntryProto& e : *m.mutable_metadata_props())
        if (e.key() == key) return *e.mutable_value();
    throw std::runtime_error("no metadata " + key);
}

// Replaces the first occurrence only: of several lines ending in "split=0", the one of layer 0 is
// changed. Searches such as "size=5 " include the trailing space so that they match the whole
// number.
void ReplaceIn(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from + " in " + text);
    text.replace(at, from.size(), to);
}

// The index counts floats, so index 2 covers bytes 8 to 11. The block has to be raw_data and
// longer than that, since nothing here checks the range.
void SetRawFloat(onnx::TensorProto& t, size_t index, float value) {
    std::memcpy(t.mutable_raw_data()->data() + 4 * index, &value, 4);
}

// The change works on a fresh copy of the small model; the reason is the text expected right after
// the file's name in the message.
struct ImportCase {
    const char* name;
    std::function<void(onnx::ModelProto&)> change;
    std::string reason;
};

// Changes one aspect of a good model per case and imports it over an existing weights file, so the
// test sees both the reason and that the old file survives.
TEST(OnnxImport, RefusesAModelWhoseGraphIsNotTheExpectedOneAndWritesNothing) {
    using M = onnx::ModelProto;
    // Opens the reasons that come from comparing the graph with the layer list. Cases without it
    // are refused on other grounds: the metadata, the operator set, external data, the onnx
    // checker or a value that is not finite.
    const std::string graph = "its graph is not the one its layer list needs: ";
    // The shapes in the texts read [neurons, input width] for the transposed blocks the exporter
    // writes: layer 3 has 5 neurons on 8 inputs, so a claimed size of 7 makes import look for [7,
    // 8].
    const ImportCase cases[] = {
        {"no metadata", [](M& m) { m.clear_metadata_props(); },
         "its metadata holds no \"ondari.format\" entry, so it was not written for this program"},
        {"a newer format", [](M& m) { MetadataValue(m, "ondari.format") = "3"; },
         "its metadata has format 3, this program reads 1 to 2"},
        {"a format not in its digits", [](M& m) { MetadataValue(m, "ondari.format") = "01"; },
         "its metadata has format 01, this program reads 1 to 2"},
        {"an activation in format 1",
         [](M& m) { ReplaceIn(MetadataValue(m, "ondari.layers"), "split=0\n", "split=0 activation=relu\n"); },
         "its layer list cannot be read: cannot read the line"},
        {"damaged layer line", [](M& m) { ReplaceIn(MetadataValue(m, "ondari.layers"), "size=5 ", "size=five "); },
         "its layer list cannot be read: cannot read the line \"name=layer3 size=five"},
        {"other layer name", [](M& m) { ReplaceIn(MetadataValue(m, "ondari.layers"), "name=layer3", "name=hidden"); },
         "its layer list cannot be read: layer 3 is named hidden, not layer3"},
        {"a layer list the engine reads otherwise",
         [](M& m) { ReplaceIn(MetadataValue(m, "ondari.layers"), "sources=1,2", "sources=2,1"); },
         "its layer list is not one this program exports: layer 4 reads several layers that are not consecutive"},
        {"metadata sizes the graph does not have",
         [](M& m) { ReplaceIn(MetadataValue(m, "ondari.layers"), "size=5 ", "size=7 "); },
         graph + "layer 3 (\"layer3\"): the tensor \"layer3.weight\" does not have the shape [7, 8]"},
        {"old operator set", [](M& m) { m.mutable_opset_import(0)->set_version(12); },
         "it uses operator set 12, import reads 13 to 17"},
        {"other activation", [](M& m) { NodeNamed(m, "layer3.tanh").set_op_type("Relu"); },
         graph + "layer 3 (\"layer3\"): it is not computed by a Tanh node"},
        {"softmax over the batch", [](M& m) { AttributeNamed(NodeNamed(m, "layer5.softmax"), "axis").set_i(0); },
         graph + "layer 5 (\"probabilities\"): its Softmax node has other attributes than this program writes"},
        // Untransposed, the block would be [input width, size].
        {"untransposed weights", [](M& m) { AttributeNamed(NodeNamed(m, "layer3.gemm"), "transB").set_i(0); },
         graph + "layer 3 (\"layer3\"): the tensor \"layer3.weight\" does not have the shape [8, 5]"},
        {"scaled product",
         [](M& m) {
             // Gemm multiplies the matrix product by alpha, which is 1 when absent. With 2 the
             // shapes and names still fit, but the layer's product would be doubled.
             onnx::AttributeProto& alpha = *NodeNamed(m, "layer4.gemm").add_attribute();
             alpha.set_name("alpha");
             alpha.set_type(onnx::AttributeProto_AttributeType_FLOAT);
             alpha.set_f(2.0f);
         },
         graph + "layer 4 (\"layer4\"): its Gemm does not compute"},
        {"sources joined the other way round",
         [](M& m) {
             // Layers 3 and 4 have 5 and 3 neurons, so the joined width is 8 in either order. The
             // shapes still agree, and only a check of the order can notice that the weights now
             // meet the wrong neurons.
             onnx::NodeProto& concat = NodeNamed(m, "layer5.concat");
             concat.mutable_input()->SwapElements(0, 1);
         },
         graph + "layer 5 (\"probabilities\"): its Concat does not join layers 3,4 in this order"},
        {"gemm reading another layer", [](M& m) { NodeNamed(m, "layer3.gemm").set_input(0, "layer1"); },
         graph + "layer 3 (\"layer3\"): its Gemm does not multiply layer 0"},
        {"weights as doubles",
         [](M& m) { InitializerNamed(m, "layer3.weight").set_data_type(onnx::TensorProto_DataType_DOUBLE); },
         graph + "layer 3 (\"layer3\"): the tensor \"layer3.weight\" does not hold 32-bit floats"},
        {"weights cut short", [](M& m) { InitializerNamed(m, "layer4.weight").mutable_raw_data()->resize(8); },
         graph + "layer 4 (\"layer4\"): the tensor \"layer4.weight\" holds 8 bytes, not 96"},
        {"weights in an external file",
         [](M& m) {
             // An external tensor holds no values of its own but names a file in a "location"
             // entry. The file named here is not created, since the refusal must come without
             // reading it.
             onnx::TensorProto& t = InitializerNamed(m, "layer3.weight");
             t.clear_raw_data();
             t.set_data_location(onnx::TensorProto_DataLocation_EXTERNAL);
             onnx::StringStringEntryProto& where = *t.add_external_data();
             where.set_key("location");
             where.set_value("weights.data");
         },
         "the tensor \"layer3.weight\" keeps its values in an external file, which import does not read"},
        {"renamed input",
         [](M& m) {
             // The declared input and the node that reads it are renamed together. Renaming only
             // one would leave a name without a producer, which makes the graph invalid ONNX and
             // gives another reason.
             m.mutable_graph()->mutable_input(0)->set_name("x");
             NodeNamed(m, "layer3.gemm").set_input(0, "x");
         },
         graph + "the input \"x\" is no input layer"},
        {"input of another width",
         [](M& m) {
             // Input 1 is layer1, and dimension 1 is its width after the batch in dimension 0, so
             // the shape becomes [1, 5] where 4 is expected.
             m.mutable_graph()
                 ->mutable_input(1)
                 ->mutable_type()
                 ->mutable_tensor_type()
                 ->mutable_shape()
                 ->mutable_dim(1)
                 ->set_dim_value(5);
         },
         graph + "the input \"layer1\" is not of float type with shape [1, 4]"},
        {"renamed output",
         [](M& m) {
             // As with the input, the declaration and the node producing the value change
             // together, so the graph stays valid and is refused for the name alone.
             m.mutable_graph()->mutable_output(0)->set_name("scores");
             NodeNamed(m, "layer5.softmax").set_output(0, "scores");
         },
         graph + "its only output is not \"probabilities\""},
        {"a node beyond the layers",
         [](M& m) {
             // Reads an existing value and feeds nothing, so the graph stays valid ONNX and the
             // probabilities are unchanged. Import still refuses it because no layer accounts for
             // the node.
             onnx::NodeProto& extra = *m.mutable_graph()->add_node();
             extra.set_op_type("Tanh");
             extra.add_input("layer3");
             extra.add_output("unused");
         },
         graph + "it has 1 nodes that compute none of the layers"},
        {"newer format than the checker knows", [](M& m) { m.set_ir_version(99); }, "not a valid ONNX model: "},
        {"a NaN weight", [](M& m) { SetRawFloat(InitializerNamed(m, "layer3.weight"), 2, std::nanf("")); },
         "layer 3's weight 2 is nan, not a finite number"},
        {"an infinite bias stored as float values",
         [](M& m) {
             // Layer 5 has 6 neurons, hence 6 values, and index 4 is the one the message names.
             // Going through float_data shows that the check for finite numbers also covers values
             // not stored as raw bytes.
             onnx::TensorProto& bias = InitializerNamed(m, "layer5.bias");
             bias.clear_raw_data();
             for (int k = 0; k < 6; ++k) bias.add_float_data(k == 4 ? -std::numeric_limits<float>::infinity() : 0.0f);
         },
         "layer 5's bias 4 is -inf, not a finite number"},
    };
    const onnx::ModelProto original = SmallModel();
    const Bytes good = BytesOf(original);
    TempDir dir;
    WriteBytes(dir.File("good.onnx"), good);
    // This first import has to succeed: it creates the weights file that the refused imports below
    // name as their target.
    ASSERT_EQ(OnnxToWeightsFile(dir.File("good.onnx"), dir.File("good.bin")), "");
    const Bytes before = ReadBytes(dir.File("good.bin"));
    for (const ImportCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy per case, so the changes do not add up.
        onnx::ModelProto model = original;
        c.change(model);
        WriteBytes(dir.File("changed.onnx"), BytesOf(model));
        const std::string reason = OnnxToWeightsFile(dir.File("changed.onnx"), dir.File("good.bin"));
        EXPECT_NE(reason.find("changed.onnx: " + c.reason), std::string::npos) << reason;
        // good.onnx, good.bin and changed.onnx, which is overwritten in each round. A fourth entry
        // would be a temporary file left by a refused import.
        EXPECT_EQ(dir.Names().size(), 3u) << "a file was left";
    }
    // Checked once after the loop, which is enough since a single import that replaced the file
    // would show here.
    EXPECT_EQ(ReadBytes(dir.File("good.bin")), before);
}

// A value or initializer renamed wherever the graph names it.
void Rename(onnx::ModelProto& m, const std::string& from, const std::string& to) {
    // Matches whole names, so renaming "layer3" leaves "layer3.weight" alone. Node names and the
    // graph's declared inputs and outputs are not touched: callers rename the latter themselves,
    // and NodeNamed still finds a node by its old name.
    for (onnx::NodeProto& node : *m.mutable_graph()->mutable_node()) {
        for (std::string& in : *node.mutable_input())
            if (in == from) in = to;
        for (std::string& out : *node.mutable_output())
            if (out == from) out = to;
    }
    for (onnx::TensorProto& t : *m.mutable_graph()->mutable_initializer())
        if (t.name() == from) t.set_name(to);
}

// The [rows, columns] block of raw floats as [columns, rows].
void Transpose(onnx::TensorProto& t) {
    // Expects two dimensions and values in raw_data. In a [5, 8] block the value at row 1, column
    // 2 has index 1*8 + 2 = 10 and moves to 2*5 + 1 = 11 in the [8, 5] block.
    const size_t rows = static_cast<size_t>(t.dims(0)), cols = static_cast<size_t>(t.dims(1));
    std::vector<float> values(rows * cols), transposed(rows * cols);
    std::memcpy(values.data(), t.raw_data().data(), 4 * values.size());
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) transposed[c * rows + r] = values[r * cols + c];
    // The number of bytes stays the same, so the string is overwritten in place and only the two
    // dimensions have to be swapped.
    std::memcpy(t.mutable_raw_data()->data(), transposed.data(), 4 * values.size());
    t.set_dims(0, static_cast<int64_t>(cols));
    t.set_dims(1, static_cast<int64_t>(rows));
}

// Gemm(x, W, b) as Add(MatMul(x, Wᵀ), b), the Add right after the MatMul as
// the graph's order needs; `biasFirst` writes Add(b, MatMul(...)).
void AsMatMulAndAdd(onnx::ModelProto& m, const std::string& gemmName, bool biasFirst) {
    onnx::NodeProto& gemm = NodeNamed(m, gemmName);
    // Copies, not references, because the node's inputs are cleared and its output is renamed
    // below.
    const std::string x = gemm.input(0), w = gemm.input(1), b = gemm.input(2), out = gemm.output(0);
    // Gemm transposes the block through transB, but MatMul has no such attribute, so the stored
    // block itself is turned. The attributes are dropped below for the same reason.
    Transpose(InitializerNamed(m, w));
    gemm.set_op_type("MatMul");
    gemm.clear_attribute();
    gemm.clear_input();
    gemm.add_input(x);
    gemm.add_input(w);
    // The product gets a new name and the Add takes over the old one, so the nodes that read the
    // layer's value need no change.
    gemm.set_output(0, out + ".product");
    auto& nodes = *m.mutable_graph()->mutable_node();
    // The node keeps its name although its operator changed, so its position can still be found by
    // it.
    int at = 0;
    while (nodes.Get(at).name() != gemmName) ++at;
    onnx::NodeProto& add = *nodes.Add();
    add.set_op_type("Add");
    add.add_input(biasFirst ? b : out + ".product");
    add.add_input(biasFirst ? out + ".product" : b);
    add.add_output(out);
    // Moves the appended Add forward one place at a time until it stands at at + 1; the nodes it
    // passes keep their order. With four nodes and the product at index 0, the Add starts at 4 and
    // is swapped at k = 4, 3 and 2 down to index 1.
    for (int k = nodes.size() - 1; k > at + 1; --k) nodes.SwapElements(k, k - 1);
}

void FreeBatch(onnx::ValueInfoProto& value) {
    // A dimension holds either a number or a name, so setting the name removes the fixed batch
    // size of 1.
    value.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_param("batch");
}

// Has no reason field, unlike ImportCase, because these changes must be accepted.
struct LenientCase {
    const char* name;
    std::function<void(onnx::ModelProto&)> change;
};

// What other exporters write for the same arithmetic gives the same network.
TEST(OnnxImport, ReadsTheSameArithmeticWrittenAsOtherExportersWriteIt) {
    using M = onnx::ModelProto;
    const LenientCase cases[] = {
        {"untransposed block",
         [](M& m) {
             // The attribute and the block change together, so the product stays the same. The
             // refusal table above changes the attribute alone.
             AttributeNamed(NodeNamed(m, "layer3.gemm"), "transB").set_i(0);
             Transpose(InitializerNamed(m, "layer3.weight"));
         }},
        {"MatMul and Add", [](M& m) { AsMatMulAndAdd(m, "layer3.gemm", false); }},
        {"the biases added first, and after a Concat", [](M& m) { AsMatMulAndAdd(m, "layer5.gemm", true); }},
        {"hidden values and initializers of other names",
         [](M& m) {
             // Values and initializers are renamed one by one since Rename matches whole names.
             // The inputs and the output keep theirs, which import requires when the metadata is
             // present.
             Rename(m, "layer3", "hidden/a");
             Rename(m, "layer4", "hidden/b");
             Rename(m, "layer3.weight", "W");
             Rename(m, "layer5.bias", "onnx::Gemm_7");
         }},
        {"the newest operator set", [](M& m) { m.mutable_opset_import(0)->set_version(17); }},
        {"a free batch",
         [](M& m) {
             // The output's batch is freed along with those of the inputs, so the graph's
             // declarations stay consistent.
             for (onnx::ValueInfoProto& in : *m.mutable_graph()->mutable_input()) FreeBatch(in);
             FreeBatch(*m.mutable_graph()->mutable_output(0));
         }},
    };
    const onnx::ModelProto original = SmallModel();
    WeightsFile expected;
    // The reference is the import of the unchanged model, so a case compares two imports and
    // differs only by its change.
    ASSERT_EQ(DecodeOnnx(BytesOf(original), expected), "");
    for (const LenientCase& c : cases) {
        SCOPED_TRACE(c.name);
        onnx::ModelProto model = original;
        c.change(model);
        WeightsFile file;
        ASSERT_EQ(DecodeOnnx(BytesOf(model), file), "");
        // Encoding both sides compares layer list, weights and biases in one step.
        EXPECT_TRUE(EncodeWeights(file.layers, file.weights, file.biases) ==
                    EncodeWeights(expected.layers, expected.weights, expected.biases));
    }
}

// A chain of dense layers as another exporter writes it: no metadata, its
// own names for the input, the hidden value and the output, a MatMul and Add.
TEST(OnnxImport, InfersTheLayerListOfAPlainChainWithoutMetadataAndSaysSo) {
    const std::vector<LayerStructure_t> layers = {{8, {}}, {5, {0}}, {6, {1}}};
    auto nn = MakeNetwork(layers);
    // Gives the biases values other than zero, so an Add read with the wrong operand would change
    // the result.
    RandomBiases(*nn);
    nn->syncToCPU();
    Bytes bytes;
    ASSERT_EQ(EncodeOnnx(layers, nn->getWeights(), nn->getBiases(), bytes), "");
    onnx::ModelProto model;
    ASSERT_TRUE(model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    model.clear_metadata_props();
    // Rename covers the nodes' wiring; the declared input and output are renamed separately below,
    // or the graph would refer to names that do not exist.
    Rename(model, "layer0", "input");
    Rename(model, "layer1", "hidden");
    Rename(model, "probabilities", "output");
    model.mutable_graph()->mutable_input(0)->set_name("input");
    model.mutable_graph()->mutable_output(0)->set_name("output");
    // Found by its node name, which the renaming left alone. The Add now produces "hidden", and
    // the product is called "hidden.product".
    AsMatMulAndAdd(model, "layer1.gemm", false);

    WeightsFile file;
    std::string note;
    // The optional third argument receives a remark on a successful import, here that the layer
    // list was inferred. The 2 dense layers it counts are layers 1 and 2; the input layer is
    // counted apart.
    ASSERT_EQ(DecodeOnnx(BytesOf(model), file, &note), "");
    EXPECT_TRUE(EncodeWeights(file.layers, file.weights, file.biases) ==
                EncodeWeights(layers, nn->getWeights(), nn->getBiases()));
    EXPECT_EQ(note,
              "its layer list was inferred from the graph, which has no Ondari metadata: a plain chain of 2 dense "
              "layers after one input layer, no branches");

    // Branches cannot be inferred: the network would not be the one trained.
    onnx::ModelProto branched = SmallModel();
    // The small network has three input layers, so without metadata it is not a chain with one
    // input and one output.
    branched.clear_metadata_props();
    // The successful import above filled the note, so it is cleared to show that a refusal does
    // not write one.
    note.clear();
    EXPECT_EQ(DecodeOnnx(BytesOf(branched), file, &note),
              "its metadata holds no \"ondari.format\" entry, so it was not written for this program, and its layer "
              "list cannot be inferred: it has not one input and one output");
    EXPECT_EQ(note, "");
}

// Each hidden layer's activation is its own operator, or none for Linear,
// and the metadata names it (format 2) where it is not Tanh; import reads the
// operators back with the metadata and without it, and an Identity as
// Linear.
TEST(OnnxActivations, AreWrittenAsTheirOperatorsAndReadBack) {
    const std::vector<LayerStructure_t> layers = {{8, {}}, {6, {0}}, {5, {1}}, {4, {2}}, {3, {3}}, {7, {4}}};
    // Layer 4 keeps the default Tanh, so one model holds the four kinds of hidden layer.
    std::vector<LayerStructure_t> chain = layers;
    chain[1].activation = Activation::ReLU;
    chain[2].activation = Activation::Sigmoid;
    chain[3].activation = Activation::Linear;
    auto nn = MakeNetwork(chain);
    RandomBiases(*nn);
    nn->syncToCPU();
    Bytes bytes;
    ASSERT_EQ(EncodeOnnx(chain, nn->getWeights(), nn->getBiases(), bytes), "");
    onnx::ModelProto model;
    ASSERT_TRUE(model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    std::vector<std::string> ops;
    for (const onnx::NodeProto& node : model.graph().node()) ops.push_back(node.op_type());
    // Layer 3 is linear and adds no operator, which is why two Gemm nodes stand next to each
    // other. The metadata below names an activation for layers 1 to 3 only, as Tanh and the
    // output's Softmax get no entry.
    EXPECT_EQ(ops,
              (std::vector<std::string>{"Gemm", "Relu", "Gemm", "Sigmoid", "Gemm", "Gemm", "Tanh", "Gemm", "Softmax"}));
    EXPECT_EQ(MetadataValue(model, "ondari.format"), "2");
    EXPECT_EQ(MetadataValue(model, "ondari.layers"),
              "name=layer0 size=8 sources= source_branches= branch=-1 split=0\n"
              "name=layer1 size=6 sources=0 source_branches=-1 branch=-1 split=0 activation=relu\n"
              "name=layer2 size=5 sources=1 source_branches=-1 branch=-1 split=0 activation=sigmoid\n"
              "name=layer3 size=4 sources=2 source_branches=-1 branch=-1 split=0 activation=linear\n"
              "name=layer4 size=3 sources=3 source_branches=-1 branch=-1 split=0\n"
              "name=probabilities size=7 sources=4 source_branches=-1 branch=-1 split=0\n");
    // Encoded from the network itself, so the imports are held against the source and not against
    // one another.
    const Bytes expected = EncodeWeights(chain, nn->getWeights(), nn->getBiases());

    onnx::ModelProto identity = model;
    // The linear layer's Gemm wrote "layer3" directly. It now writes an intermediate value and the
    // Identity produces "layer3", so the next Gemm reads the same name as before.
    NodeNamed(identity, "layer3.gemm").set_output(0, "layer3.scores");
    auto& nodes = *identity.mutable_graph()->mutable_node();
    onnx::NodeProto& node = *nodes.Add();
    node.set_op_type("Identity");
    node.add_input("layer3.scores");
    node.add_output("layer3");
    // Right after the product, since a graph's nodes come in the order they run.
    for (int k = nodes.size() - 1; nodes[k - 1].name() != "layer3.gemm"; --k) nodes.SwapElements(k, k - 1);
    onnx::ModelProto inferred = model;
    inferred.clear_metadata_props();
    // Made from the copy without metadata, so the operator alone has to tell the activation. Only
    // the operator changes; the node's name still says sigmoid.
    onnx::ModelProto leaky = inferred;
    NodeNamed(leaky, "layer2.sigmoid").set_op_type("LeakyRelu");
    // Holds references, not copies, so the three models have to outlive the loop, and "model" may
    // be changed only after it.
    const struct {
        const char* name;
        const onnx::ModelProto& model;
    } cases[] = {
        {"with the metadata", model}, {"an Identity for Linear", identity}, {"without the metadata", inferred}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WeightsFile file;
        ASSERT_EQ(DecodeOnnx(BytesOf(c.model), file), "");
        EXPECT_TRUE(EncodeWeights(file.layers, file.weights, file.biases) == expected);
    }
    WeightsFile file;
    EXPECT_EQ(DecodeOnnx(BytesOf(leaky), file),
              "its metadata holds no \"ondari.format\" entry, so it was not written for this program, and its layer "
              "list cannot be inferred: \"layer2\" is computed by LeakyRelu, which is no hidden layer's activation "
              "this program applies (Tanh, Relu, Sigmoid, Identity or none)");
    // The metadata says which: a graph that applies another is refused.
    NodeNamed(model, "layer1.relu").set_op_type("Tanh");
    // With the metadata present it is not replaced by what the graph suggests: layer 1 is declared
    // relu, so a Tanh there is a contradiction and not a new layer list.
    EXPECT_EQ(DecodeOnnx(BytesOf(model), file),
              "its graph is not the one its layer list needs: layer 1 (\"layer1\"): it is not computed by a Relu node");
}

// A model whose layer list is as large as the model, written without a
// network (zero parameters).
void WriteModelWithLayerList(const std::string& path, const std::string& list) {
    // 8*3 = 24 weights and 3 biases, so nearly the whole file is the list put in below.
    const std::vector<LayerStructure_t> layers = {{8, {}}, {3, {0}}};
    Bytes bytes;
    ASSERT_EQ(EncodeOnnx(layers, std::vector<float>(24), std::vector<float>(3), bytes), "");
    onnx::ModelProto model;
    ASSERT_TRUE(model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    // Set after encoding, since the exporter writes the list of the layers it was given.
    MetadataValue(model, "ondari.layers") = list;
    // The unnamed stream closes at the end of the statement, so the file's size is final when the
    // caller asks for it.
    std::ofstream(path, std::ios::binary) << model.SerializeAsString();
}

std::string Repeated(const std::string& text, size_t bytes) {
    // Appends whole copies until the size is reached, so the result may be longer by less than one
    // copy; the reserve allows for that and avoids a reallocation. The text must not be empty, or
    // the loop would not end.
    std::string repeated;
    repeated.reserve(bytes + text.size());
    while (repeated.size() < bytes) repeated += text;
    return repeated;
}

// A refused model costs no more than its bytes and the parsed model: the
// list is neither copied nor parsed beyond what shows it is no network's.
TEST(OnnxImport, RefusesALayerListItCannotHoldWithinTwiceTheModelsSize) {
    // This style runs the test binary again for each EXPECT_EXIT, so the address space limit
    // applies to that child process and the tests that follow are unaffected.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 64 MiB, large enough that one extra copy of the list does not fit into the 32 MiB of slack
    // granted below.
    constexpr size_t kListBytes = size_t(64) << 20;
    const std::string layer0 = "name=layer0 size=8 sources= source_branches= branch=-1 split=0\n";
    const std::string output = "name=probabilities size=3 sources=0 source_branches= branch=-1 split=0\n";
    struct Case {
        const char* name;
        // A function, so the 64 MiB text is built in the child process only, where it is freed
        // before the limit is set.
        std::function<std::string()> list;
        std::string reason;
    };
    // The line count follows from the sizes: a layer0 line has 63 bytes, which do not divide
    // 67108864 evenly, so the repetition needs the quotient plus one line, and the output line
    // makes it plus two.
    const Case cases[] = {
        {"one line repeated", [&] { return Repeated(layer0, kListBytes) + output; },
         "its layer list cannot be read: it has " + std::to_string(kListBytes / layer0.size() + 2) +
             " lines, more than the 1000 layers a network may have"},
        {"a line of many sources",
         [&] {
             // The closing 0 ends the list without a trailing comma, so the line is well formed
             // and only its number of sources is out of bounds. The reason quotes just the
             // beginning of the line.
             return "name=layer0 size=8 sources=" + Repeated("0,", kListBytes) +
                    "0 source_branches= branch=-1 split=0\n" + output;
         },
         "its layer list cannot be read: cannot read the line \"name=layer0 size=8 sources=0,0,0,"},
        {"a long name",
         [&] {
             // The name itself is the large part. The expected text ends after a few letters, as
             // the reason is compared from its start only.
             return "name=" + Repeated("x", kListBytes) + " size=8 sources= source_branches= branch=-1 split=0\n" +
                    output;
         },
         "its layer list cannot be read: layer 0 is named xxxx"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is set after the file is written, so it measures the import alone: twice the
        // model's size for the file's bytes and the parsed model, plus 32 MiB. Exit code 0 stands
        // for a reason that starts with the expected text; running out of memory or giving another
        // reason ends the child otherwise. _Exit leaves at once, without destructors.
        EXPECT_EXIT(
            {
                WriteModelWithLayerList(dir.File("large.onnx"), c.list());
                const uint64_t modelBytes = fs::file_size(dir.File("large.onnx"));
                LimitAddressSpaceToCurrentPlus(2 * modelBytes + (32 << 20));
                WeightsFile file;
                const std::string reason = ImportOnnx(dir.File("large.onnx"), file);
                std::fprintf(stderr, "%s\n", reason.substr(0, 300).c_str());
                std::_Exit(reason.rfind(c.reason, 0) == 0 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(OnnxImport, RefusesFilesThatAreNoModelAndPathsItCannotWrite) {
    TempDir dir;
    WriteBytes(dir.File("good.onnx"), BytesOf(SmallModel()));
    WriteBytes(dir.File("empty.onnx"), {});
    WriteBytes(dir.File("text.onnx"), Bytes{'[', 'U', 'S', 'E', 'R', ']'});
    // The temporary network lives until the end of the full statement, long enough for its
    // parameters to be encoded.
    WriteBytes(dir.File("weights.bin"), WeightsFileOf(*MakeNetwork(SmallNetwork())));
    fs::create_directory(dir.File("folder"));
    const Bytes old = ReadBytes(dir.File("weights.bin"));

    struct Case {
        std::string onnx, out, reason;
    };
    // The first four cases fail on the source, the last two on the target. The latter use a good
    // model, so the path is the only ground for refusal.
    const Case cases[] = {
        {"missing.onnx", "out.bin", "missing.onnx: cannot open it: No such file or directory"},
        {"empty.onnx", "out.bin", "empty.onnx: the file is empty"},
        {"text.onnx", "out.bin", "text.onnx: not an ONNX model (it cannot be read as one)"},
        {"weights.bin", "out.bin", "weights.bin: not an ONNX model"},
        {"good.onnx", "nowhere/out.bin", "out.bin: cannot create a temporary file beside it"},
        {"good.onnx", "folder", "folder: it is a folder, so it is not replaced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.onnx + " to " + c.out);
        const std::string reason = OnnxToWeightsFile(dir.File(c.onnx), dir.File(c.out));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        // The four files and the folder made above. Neither an out.bin nor a temporary file may
        // join them.
        EXPECT_EQ(dir.Names().size(), 5u) << "a file was left";
    }
    // weights.bin is given to the import as a source here, and it has to come out unchanged.
    EXPECT_EQ(ReadBytes(dir.File("weights.bin")), old);
}

}  // namespace
