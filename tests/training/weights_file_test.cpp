// The weights file: its bytes, the round trip of a trained network, every
// kind of file that loading refuses, and the all-or-nothing save.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ondari/core.h"
#include "formats/weights_file.h"
#include "tests/support/byte_files.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Two input layers feeding one hidden layer, with the editor's branch fields
// set, so that every field of the layer list has to survive.
std::vector<LayerStructure_t> SmallLayers(int hidden = 5, Activation activation = Activation::Tanh) {
    // Layer 2 reads layers 0 and 1, so with the default hidden size the network has 5 x 7 + 2 x 5
    // = 45 weights and 5 + 2 = 7 biases. The offsets and indices in the tests below rest on these
    // numbers.
    std::vector<LayerStructure_t> layers = {{4, {}}, {3, {}}, {hidden, {0, 1}}, {2, {2}}};
    layers[2].activation = activation;
    layers[2].sourceBranches = {1, 2};
    layers[2].branch = 1;
    layers[2].isSplit = true;
    return layers;
}

// The same seed gives the same values on every call, so two networks can be fed identical inputs.
// Training uses seeds 0 to 4 and Of uses 99, an input the network was not trained on.
NetworkInput Inputs(unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    NetworkInput inputs{{0, std::vector<double>(4)}, {1, std::vector<double>(3)}};
    for (auto& [layer, values] : inputs)
        for (double& v : values) v = value(gen);
    return inputs;
}

// The C generator is seeded right before construction. Callers pass another seed when they need a
// network that differs from the first, and the layer list comes by value because the constructor
// is handed a pointer into it.
std::unique_ptr<NeuralNetwork> MakeNetwork(std::vector<LayerStructure_t> layers, unsigned seed) {
    std::srand(seed);
    return std::make_unique<NeuralNetwork>(layers.data(), static_cast<int>(layers.size()), true);
}

// Five steps toward output 0, so that the parameters under test come from training and not just
// from construction.
std::unique_ptr<NeuralNetwork> TrainedNetwork() {
    auto nn = MakeNetwork(SmallLayers(), 1);
    for (unsigned step = 0; step < 5; ++step) nn->train(Inputs(step), {1.0, 0.0}, 0.5);
    return nn;
}

// What a network computes and holds, to tell whether a load changed it.
struct Parameters {
    std::vector<double> output;
    std::vector<float> weights, biases;
    // Compares exactly, with no tolerance, because a load has to bring back the same floats and
    // not merely close ones. A NaN in any of the three vectors would make a value unequal to
    // itself.
    bool operator==(const Parameters& o) const {
        return output == o.output && weights == o.weights && biases == o.biases;
    }
};

// The sync comes first because the getters are read straight afterwards and have to see the
// parameters of the last training step or load.
Parameters Of(NeuralNetwork& nn) {
    nn.syncToCPU();
    return {nn.feedForward(Inputs(99)), nn.getWeights(), nn.getBiases()};
}

// Encodes with no vocabulary argument, which gives a version 1 file while the hidden activation is
// Tanh. Tests use these bytes as the expected content of a saved file and as raw material for
// damaged ones.
Bytes FileOf(NeuralNetwork& nn) {
    nn.syncToCPU();
    return EncodeWeights(nn.layers(), nn.getWeights(), nn.getBiases());
}

// 0xCBF43926 is the well-known CRC-32 check value for these nine digits, so a wrong polynomial,
// bit order or final inversion would show here.
TEST(WeightsFile, ChecksumIsTheStandardCrc32) {
    const std::string check = "123456789";
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
}

TEST(WeightsFile, BytesAreLittleEndianInTheDocumentedOrder) {
    const std::vector<LayerStructure_t> layers = {{2, {}}, {1, {0}}};
    const Bytes bytes = EncodeWeights(layers, {1.0f, -2.0f}, {0.5f});
    // A float's bytes come lowest first: 1.0f is 0x3F800000 and is stored as 00 00 80 3F. A branch
    // of -1 is stored as four 0xFF bytes. Layer 0 has no sources and takes 17 bytes; layer 1 takes
    // 25, 8 more for its one source and that source's branch.
    Bytes expected = {
        'O',  'N',  'D',  'W',  1, 0, 0, 0,    2, 0, 0, 0,                                // magic, version, layers
        2,    0,    0,    0,    0, 0, 0, 0,    0, 0, 0, 0,    0xFF, 0xFF, 0xFF, 0xFF, 0,  // layer 0
        1,    0,    0,    0,    1, 0, 0, 0,    0, 0, 0, 0,    1,    0,    0,    0,    0xFF,
        0xFF, 0xFF, 0xFF,                                      // layer 1: size, sources,
        0xFF, 0xFF, 0xFF, 0xFF, 0,                             // branches, branch, split
        2,    0,    0,    0,    1, 0, 0, 0,                    // counts
        0,    0,    0x80, 0x3F, 0, 0, 0, 0xC0, 0, 0, 0, 0x3F,  // 1, -2, 0.5
    };
    // The checksum covers everything before it, magic and version included, and is itself appended
    // lowest byte first.
    const uint32_t crc = Crc32(expected.data(), expected.size());
    for (int k = 0; k < 4; ++k) expected.push_back(static_cast<uint8_t>(crc >> (8 * k)));
    EXPECT_EQ(bytes, expected);
}

TEST(WeightsFile, WeightsOfAddedWordsRecordTheVocabularyAfterTheVersion) {
    const std::vector<LayerStructure_t> layers = {{2, {}}, {1, {0}}};
    // The two added words raise the 263 built-in entries to 265. The checksum runs over the words
    // in order, each followed by a newline, so the same words in another order would give another
    // stamp.
    const VocabularyStamp vocabulary = VocabularyStampOf(Tokenizer({"Hello", "there"}));
    const std::string words = "Hello\nthere\n";
    EXPECT_EQ(vocabulary.entries, 265u);
    EXPECT_EQ(vocabulary.addedWordsChecksum, Crc32(reinterpret_cast<const uint8_t*>(words.data()), words.size()));

    const Bytes builtIn = EncodeWeights(layers, {1.0f, -2.0f}, {0.5f});
    // The expected file is built from the version 1 bytes. The old checksum is dropped first,
    // since it would not fit the changed content.
    Bytes expected(builtIn.begin(), builtIn.end() - 4);
    // The magic word takes bytes 0 to 3, so byte 4 is the lowest byte of the version.
    expected[4] = 2;
    Bytes stamp;
    for (uint32_t v : {vocabulary.entries, vocabulary.addedWordsChecksum})
        for (int k = 0; k < 4; ++k) stamp.push_back(static_cast<uint8_t>(v >> (8 * k)));
    // Offset 8 is just behind the version. The insertion moves the layer count from offset 8 to
    // 16, and the checksum can be computed only after it.
    expected.insert(expected.begin() + 8, stamp.begin(), stamp.end());
    const uint32_t crc = Crc32(expected.data(), expected.size());
    for (int k = 0; k < 4; ++k) expected.push_back(static_cast<uint8_t>(crc >> (8 * k)));
    const Bytes added = EncodeWeights(layers, {1.0f, -2.0f}, {0.5f}, vocabulary);
    EXPECT_EQ(added, expected);

    WeightsFile file;
    ASSERT_EQ(DecodeWeights(added, file), "");
    EXPECT_TRUE(file.vocabulary == vocabulary);
    EXPECT_EQ(file.weights, (std::vector<float>{1.0f, -2.0f}));
    // Decodes into the same object that just held the two-word stamp, so a stamp left over from
    // the previous file would fail the next check.
    ASSERT_EQ(DecodeWeights(builtIn, file), "");
    EXPECT_TRUE(file.vocabulary == VocabularyStampOf(Tokenizer())) << "a version 1 file is of the built-in vocabulary";
}

// A hidden layer's activation other than Tanh takes version 3, which holds
// one byte per layer after its split flag (the activation it applies as
// the enum numbers it; Tanh for input and output layers) and records the
// vocabulary as version 2 does, the built-in one too.
TEST(WeightsFile, AnActivationOtherThanTanhIsRecordedInVersion3) {
    std::vector<LayerStructure_t> layers = {{2, {}}, {1, {0}}, {1, {1}}};
    const Bytes tanh = EncodeWeights(layers, {1.0f, -2.0f, 3.0f}, {0.5f, 0.25f});
    ASSERT_EQ(tanh[4], 1) << "Tanh everywhere stays in version 1";
    layers[1].activation = Activation::Sigmoid;
    layers[2].activation = Activation::ReLU;  // not read: the output layer applies Softmax
    const Bytes sigmoid = EncodeWeights(layers, {1.0f, -2.0f, 3.0f}, {0.5f, 0.25f});

    Bytes expected(tanh.begin(), tanh.end() - 4);
    expected[4] = 3;
    // 7 + 1 x 256 = 263, followed by a checksum field of zero.
    const Bytes stamp = {7, 1, 0, 0, 0, 0, 0, 0};  // 263 entries, no added words
    expected.insert(expected.begin() + 8, stamp.begin(), stamp.end());
    // The split flags of layers 0, 1 and 2 as they lie in the new file: after
    // 20 bytes of head, 17 bytes of layer 0 and 25 each of layers 1 and 2,
    // each followed by its activation byte.
    const size_t flags[] = {20 + 16, 20 + 18 + 24, 20 + 18 + 26 + 24};
    expected.insert(expected.begin() + flags[0] + 1, 0);
    // 2 is the number of Sigmoid in the enum and 0 that of Tanh. Layer 2 gets 0 although the list
    // above says ReLU for it.
    expected.insert(expected.begin() + flags[1] + 1, 2);
    expected.insert(expected.begin() + flags[2] + 1, 0);
    const uint32_t crc = Crc32(expected.data(), expected.size());
    for (int k = 0; k < 4; ++k) expected.push_back(static_cast<uint8_t>(crc >> (8 * k)));
    EXPECT_EQ(sigmoid, expected);

    WeightsFile file;
    ASSERT_EQ(DecodeWeights(sigmoid, file), "");
    EXPECT_EQ(file.layers[1].activation, Activation::Sigmoid);
    EXPECT_EQ(file.layers[2].activation, Activation::Tanh);
    EXPECT_TRUE(file.vocabulary == VocabularyStamp{});
    EXPECT_EQ(file.weights, (std::vector<float>{1.0f, -2.0f, 3.0f}));

    Bytes unknown(expected.begin(), expected.end() - 4);
    // Changes layer 1's activation byte, at offset 63, from 2 to 5. The checksum is then computed
    // anew, so that the refusal comes from the activation check and not from a checksum mismatch.
    unknown[flags[1] + 1] = 5;
    const uint32_t resealed = Crc32(unknown.data(), unknown.size());
    for (int k = 0; k < 4; ++k) unknown.push_back(static_cast<uint8_t>(resealed >> (8 * k)));
    EXPECT_EQ(DecodeWeights(unknown, file),
              "the file is damaged (a layer's activation is 5, which this program does not know)");
}

TEST(WeightsFile, ATrainedNetworkSavedAndLoadedIntoAFreshOneComputesTheSame) {
    TempDir dir;
    // GuardedNetwork pairs a network with the mutex that guards it. One mutex serves both networks
    // here, as no two threads compete for it.
    std::mutex engine;
    auto trained = TrainedNetwork();
    ASSERT_EQ(SaveWeights(GuardedNetwork{*trained, engine}, dir.File("weights.bin"), VocabularyStamp{}), "");

    auto fresh = MakeNetwork(SmallLayers(), 2);
    // Without this check the test would also pass if the load did nothing and both networks
    // happened to be equal from the start.
    ASSERT_FALSE(Of(*fresh) == Of(*trained));
    ASSERT_EQ(LoadWeights(GuardedNetwork{*fresh, engine}, dir.File("weights.bin"), VocabularyStamp{}), "");
    EXPECT_TRUE(Of(*fresh) == Of(*trained));

    WeightsFile file;
    ASSERT_EQ(DecodeWeights(ReadBytes(dir.File("weights.bin")), file), "");
    // Equal outputs and parameters say nothing about the editor's branch fields, so the layer list
    // is decoded from the file and compared field by field.
    const std::vector<LayerStructure_t> expected = SmallLayers();
    ASSERT_EQ(file.layers.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(file.layers[i].size, expected[i].size);
        EXPECT_EQ(file.layers[i].sources, expected[i].sources);
        EXPECT_EQ(file.layers[i].sourceBranches, expected[i].sourceBranches);
        EXPECT_EQ(file.layers[i].branch, expected[i].branch);
        EXPECT_EQ(file.layers[i].isSplit, expected[i].isSplit);
    }
}

// Saved with one vocabulary and loaded with another: only the same
// vocabulary loads, and a refusal names both sizes and changes nothing.
TEST(WeightsFile, LoadingTakesOnlyWeightsOfTheVocabularyInUse) {
    TempDir dir;
    std::mutex engine;
    auto trained = TrainedNetwork();
    const VocabularyStamp builtIn = VocabularyStampOf(Tokenizer());
    const VocabularyStamp two = VocabularyStampOf(Tokenizer({"Hello", "there"}));
    // It has as many entries as `two`, so only the checksum of the added words can tell these
    // stamps apart.
    const VocabularyStamp otherTwo = VocabularyStampOf(Tokenizer({"Hello", "world"}));
    struct Case {
        const char* name;
        VocabularyStamp saved, inUse;
        std::string reason;
    };
    // These reasons are compared as whole strings, and an empty one means that the load must
    // succeed.
    const Case cases[] = {
        {"built-in into built-in", builtIn, builtIn, ""},
        {"built-in into added words", builtIn, two,
         "the weights are for a vocabulary of 263 entries, the vocabulary in use has 265"},
        {"added words into built-in", two, builtIn,
         "the weights are for a vocabulary of 265 entries, the vocabulary in use has 263"},
        {"other added words of the same number", two, otherTwo,
         "the weights are for other added words (a vocabulary of 265 entries, as the one in use has, but with "
         "other words)"},
        {"the same added words", two, two, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SaveWeights(GuardedNetwork{*trained, engine}, dir.File("weights.bin"), c.saved), "");
        const Bytes saved = ReadBytes(dir.File("weights.bin"));
        EXPECT_EQ(saved[4], c.saved == builtIn ? 1 : 2) << "format version";
        if (c.saved == builtIn) {
            EXPECT_TRUE(saved == FileOf(*trained)) << "the built-in vocabulary's file is unchanged";
        }

        auto fresh = MakeNetwork(SmallLayers(), 2);
        // Taken before the load, as a refused load must leave exactly these parameters. A
        // successful one must leave those of the trained network instead.
        const Parameters before = Of(*fresh);
        EXPECT_EQ(LoadWeights(GuardedNetwork{*fresh, engine}, dir.File("weights.bin"), c.inUse), c.reason);
        EXPECT_TRUE(Of(*fresh) == (c.reason.empty() ? Of(*trained) : before));
    }
}

// Works on its own copy, so the caller's bytes stay intact for the next case. `at` is not checked
// and must lie inside the vector.
Bytes WithByte(Bytes bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// Keeps the first `size` bytes, which must not exceed the length. Nothing is resealed, so the
// result ends without a valid checksum.
Bytes Cut(const Bytes& bytes, size_t size) { return Bytes(bytes.begin(), bytes.begin() + size); }

// With the checksum made to fit the changed content again.
Bytes Resealed(Bytes bytes) {
    // Covers all but the last four bytes and then overwrites those, so the length stays the same.
    // The input needs at least four bytes, or the unsigned subtraction wraps around.
    const uint32_t crc = Crc32(bytes.data(), bytes.size() - 4);
    for (int k = 0; k < 4; ++k) bytes[bytes.size() - 4 + k] = static_cast<uint8_t>(crc >> (8 * k));
    return bytes;
}

TEST(WeightsFile, LoadingRefusesUnfitFilesWithTheReasonAndLeavesTheNetworkAsItWas) {
    TempDir dir;
    std::mutex engine;
    auto nn = TrainedNetwork();
    const Bytes good = FileOf(*nn);
    // Counted from the back: 4 bytes for each of the 45 + 7 parameters and 4 for the checksum. The
    // head therefore takes 112 of the file's 324 bytes.
    const size_t weightsStart = good.size() - 4 * (nn->getWeightCount() + nn->getBiases().size()) - 4;
    const Parameters before = Of(*nn);

    std::vector<LayerStructure_t> twoLayers = {{4, {}}, {2, {0}}};
    std::vector<LayerStructure_t> unsplit = SmallLayers();
    unsplit[2].isSplit = false;
    nn->syncToCPU();
    std::vector<float> fewerWeights = nn->getWeights();
    // The encoder writes the count it is given, so this file agrees with itself (44 weights) and
    // fails only against the network, which has 45.
    fewerWeights.pop_back();
    Bytes longer = good;
    longer.push_back(0);
    // Layer 2 reads 4 + 3 values with 5 neurons; layer 3 reads those 5 with 2.
    const auto withParameter = [&](bool bias, size_t index, float value) {
        std::vector<float> weights = nn->getWeights(), biases = nn->getBiases();
        (bias ? biases : weights)[index] = value;
        // Encoding anew gives a matching checksum, so only the check for finite numbers can refuse
        // the file. Indices run through all layers: weight 35 + 4 is layer 3's weight 4, since
        // layer 2 takes the first 5 x 7, and bias 5 + 1 is layer 3's bias 1.
        return EncodeWeights(nn->layers(), weights, biases);
    };
    const float inf = std::numeric_limits<float>::infinity();

    struct Case {
        const char* name;
        Bytes bytes;
        std::string reason;
    };
    // Each reason is a part of the expected message. The cases for a newer version and a bad magic
    // word are not resealed, so these two must be reported ahead of the checksum mismatch. The
    // cases marked Resealed carry a fitting checksum so that the later check speaks.
    const Case cases[] = {
        {"other hidden size", FileOf(*MakeNetwork(SmallLayers(6), 1)), "layer 2 has 6 neurons in the file but 5 in"},
        {"other layer count", FileOf(*MakeNetwork(twoLayers, 1)), "the file is for 2 layers, the network has 4"},
        {"other split flag", EncodeWeights(unsplit, nn->getWeights(), nn->getBiases()),
         "layer 2 is no split point in the file but a split point in the network"},
        {"empty", {}, "ends too early"},
        {"cut in the header", Cut(good, 10), "ends too early"},
        {"cut in the layer list", Cut(good, 30), "ends too early"},
        {"cut in the weights", Cut(good, weightsStart + 6), "ends too early"},
        {"cut before the checksum", Cut(good, good.size() - 1), "ends too early"},
        {"bytes after the end", longer, "1 bytes more than its parameter counts account for"},
        {"one flipped weight byte", WithByte(good, weightsStart + 5, good[weightsStart + 5] ^ 0x10), "checksum"},
        {"newer version", WithByte(good, 4, 4), "format version 4, newer than this program reads (3)"},
        {"another activation", FileOf(*MakeNetwork(SmallLayers(5, Activation::ReLU), 1)),
         "layer 2 applies ReLU in the file but Tanh in the network"},
        {"another vocabulary", EncodeWeights(nn->layers(), nn->getWeights(), nn->getBiases(), {265, 7}),
         "the weights are for a vocabulary of 265 entries, the vocabulary in use has 263"},
        {"version 2 without added words", Resealed(WithByte(good, 4, 2)), "the file is damaged (format version 2"},
        {"bad magic", WithByte(good, 0, 'X'), "not a weights file"},
        // Layer 0 has no sources: its split flag follows its four 32-bit fields.
        {"split flag neither 0 nor 1", Resealed(WithByte(good, 12 + 16, 2)), "split flag is 2, not 0 or 1"},
        {"counts that do not fit", EncodeWeights(nn->layers(), fewerWeights, nn->getBiases()),
         "its parameters do not fit the network"},
        {"a NaN weight", withParameter(false, 3, std::nanf("")), "layer 2's weight 3 is nan, not a finite number"},
        {"an infinite weight of the next block", withParameter(false, 35 + 4, inf), "layer 3's weight 4 is inf"},
        {"an infinite bias", withParameter(true, 5 + 1, -inf), "layer 3's bias 1 is -inf"},
    };
    // All cases load into the same network, which has to match `before` after each of them, so a
    // partial load cannot slip through to the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir.File("weights.bin"), c.bytes);
        const std::string reason = LoadWeights(GuardedNetwork{*nn, engine}, dir.File("weights.bin"), VocabularyStamp{});
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_TRUE(Of(*nn) == before);
    }

    fs::create_directory(dir.File("folder"));
    EXPECT_EQ(LoadWeights(GuardedNetwork{*nn, engine}, dir.File("missing.bin"), VocabularyStamp{}),
              "cannot open it: No such file or directory");
    EXPECT_EQ(LoadWeights(GuardedNetwork{*nn, engine}, dir.File("folder"), VocabularyStamp{}), "it is a folder");
    EXPECT_TRUE(Of(*nn) == before);
}

// A changed byte anywhere, the checksum itself included, is caught.
TEST(WeightsFile, EveryChangedByteIsRefused) {
    // 45 weights and 7 biases, the counts SmallLayers calls for, given as constants since no
    // network is needed to encode a file.
    const Bytes good =
        EncodeWeights(SmallLayers(), std::vector<float>(5 * 7 + 2 * 5, 0.25f), std::vector<float>(7, 0.5f));
    WeightsFile file;
    ASSERT_EQ(DecodeWeights(good, file), "");
    // Turns the lowest bit of one byte at a time. CRC-32 detects every single-bit change, so no
    // position may pass, whichever check refuses it first.
    for (size_t at = 0; at < good.size(); ++at)
        EXPECT_NE(DecodeWeights(WithByte(good, at, good[at] ^ 0x01), file), "") << "byte " << at;
}

TEST(WeightsFile, ASaveReplacesTheFileWholeOrLeavesItAsItWas) {
    TempDir dir;
    std::mutex engine;
    const std::string target = dir.File("weights.bin");
    auto nn = TrainedNetwork();
    const Bytes expected = FileOf(*nn);

    // The old content is twice as long as the new, so writing over it without replacing or
    // truncating the file would leave old bytes behind the new ones.
    WriteBytes(target, Bytes(expected.size() * 2, 'x'));
    ASSERT_EQ(SaveWeights(GuardedNetwork{*nn, engine}, target, VocabularyStamp{}), "");
    EXPECT_EQ(ReadBytes(target), expected) << "the longer old file left a tail";

    // An untrained network from another seed gives a valid file of the same length with other
    // content, so a replaced file shows in the bytes.
    const Bytes old = FileOf(*MakeNetwork(SmallLayers(), 3));
    WriteBytes(target, old);
    std::string reason;
    {
        // Half of the file's 324 bytes fit, so the save fails in the middle of writing. The inner
        // block ends the limit's life before the checks and the file operations that follow.
        FileSizeLimit limit(expected.size() / 2);
        reason = SaveWeights(GuardedNetwork{*nn, engine}, target, VocabularyStamp{});
    }
    EXPECT_EQ(reason, "cannot write it: File too large");
    EXPECT_EQ(ReadBytes(target), old);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"weights.bin"}) << "a temporary file was left";

    fs::create_directory(dir.File("folder"));
    EXPECT_EQ(SaveWeights(GuardedNetwork{*nn, engine}, dir.File("folder"), VocabularyStamp{}),
              "it is a folder, so it is not replaced");
    EXPECT_EQ(SaveWeights(GuardedNetwork{*nn, engine}, dir.File("missing/weights.bin"), VocabularyStamp{}),
              "cannot create a temporary file beside it: No such file or directory");
    // Two names are expected: weights.bin and the folder created above.
    EXPECT_EQ(dir.Names().size(), 2u) << "a temporary file was left";
}

// Big enough for several of the 1 MiB pieces that saving and loading move,
// the last one partly filled, and the weights ending inside a piece.
std::vector<LayerStructure_t> ManyPieceLayers() { return {{1024, {}}, {600, {0}}, {3, {1}}}; }

// 1024 x 600 + 600 x 3 weights and 603 biases are 616803 floats, about 2.35 MiB.
std::unique_ptr<NeuralNetwork> TrainedManyPieceNetwork() {
    auto nn = MakeNetwork(ManyPieceLayers(), 4);
    const NetworkInput inputs{{0, std::vector<double>(1024, 0.01)}};
    for (unsigned step = 0; step < 3; ++step) nn->train(inputs, {0.0, 1.0, 0.0}, 0.5);
    return nn;
}

TEST(WeightsFile, ChecksumsExtendAcrossPieces) {
    const std::string text = "123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // The result of the first call is the starting value of the second, and 0 starts a new
    // checksum. Cuts at 0 and 9 also cover an empty first and an empty last piece.
    for (size_t cut = 0; cut <= text.size(); ++cut)
        EXPECT_EQ(Crc32Extend(Crc32Extend(0, bytes, cut), bytes + cut, text.size() - cut), 0xCBF43926u) << cut;
}

// The streamed bytes, in the pieces they come in and as the saved file, are
// those of the whole file encoded at once; loading the file in pieces gives
// a fresh network the same parameters.
TEST(WeightsFile, StreamedSaveIsTheEncodedFileByteForByteAndLoadsBack) {
    TempDir dir;
    std::mutex engine;
    auto trained = TrainedManyPieceNetwork();
    const Bytes expected = FileOf(*trained);
    // Makes sure that the file spans more than two 1 MiB pieces; a smaller one would not exercise
    // the joints between them.
    ASSERT_GT(expected.size(), 2u << 20);

    Bytes streamed;
    size_t pieces = 0;
    ASSERT_EQ(StreamWeights(*trained, VocabularyStamp{},
                            [&](const uint8_t* data, size_t size) {
                                // The pieces are appended in the order they arrive. The empty
                                // string returned below tells the producer to go on, while any
                                // other would be a reason to stop.
                                streamed.insert(streamed.end(), data, data + size);
                                ++pieces;
                                return std::string();
                            }),
              "");
    EXPECT_GT(pieces, 3u);
    EXPECT_TRUE(streamed == expected) << "streamed " << streamed.size() << " bytes, encoded " << expected.size();

    ASSERT_EQ(SaveWeights(GuardedNetwork{*trained, engine}, dir.File("weights.bin"), VocabularyStamp{}), "");
    EXPECT_TRUE(ReadBytes(dir.File("weights.bin")) == expected);

    auto fresh = MakeNetwork(ManyPieceLayers(), 5);
    ASSERT_EQ(LoadWeights(GuardedNetwork{*fresh, engine}, dir.File("weights.bin"), VocabularyStamp{}), "");
    // Encoding the loaded network anew compares its layer list, weights and biases at once.
    EXPECT_TRUE(FileOf(*fresh) == expected);
    const NetworkInput whole{{0, std::vector<double>(1024, 0.3)}};
    EXPECT_EQ(fresh->feedForward(whole), trained->feedForward(whole));
}

// A producer that stops with a reason, or throws, leaves the old file and no
// temporary file behind.
TEST(WeightsFile, AStreamedWriteThatStopsLeavesTheFileAsItWas) {
    TempDir dir;
    // The old content is three bytes long, as is the new one, so the checks rest on the content
    // and not on the length.
    const std::string target = dir.Write("data.bin", "old");
    const uint8_t some[3] = {1, 2, 3};
    EXPECT_EQ(WriteFileAtomicallyInPieces(target,
                                          [&](const ByteSink& sink) {
                                              // The sink accepts the bytes, and it is the
                                              // producer's own reason that must then come back
                                              // from the write unchanged.
                                              EXPECT_EQ(sink(some, sizeof some), "");
                                              return std::string("stopped");
                                          }),
              "stopped");
    // The exception must pass through to the caller after the temporary file is cleaned up,
    // although three bytes were already handed to the sink.
    EXPECT_THROW(WriteFileAtomicallyInPieces(target,
                                             [&](const ByteSink& sink) -> std::string {
                                                 sink(some, sizeof some);
                                                 throw std::bad_alloc();
                                             }),
                 std::bad_alloc);
    EXPECT_EQ(ReadBytes(target), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"data.bin"}) << "a temporary file was left";

    EXPECT_EQ(WriteFileAtomicallyInPieces(target,
                                          [&](const ByteSink& sink) {
                                              std::string failure = sink(some, 2);
                                              // The second piece goes out only if the first was
                                              // accepted, so the first failure is the one
                                              // returned. Pieces of 2 and 1 bytes have to join
                                              // without a gap.
                                              if (failure.empty()) failure = sink(some + 2, 1);
                                              return failure;
                                          }),
              "");
    EXPECT_EQ(ReadBytes(target), (Bytes{1, 2, 3}));
}

// Whether thread `tid` of this process sleeps on a lock.
bool WaitsOnALock(pid_t tid) {
    // Linux names in wchan the kernel function a thread sleeps in, and a blocked mutex sleeps in a
    // futex function. If the thread is running or the file cannot be read, no such name is found
    // and the answer is false.
    std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string where;
    wchan >> where;
    return where.find("futex") != std::string::npos;
}

// Loading checks the whole file before it takes the network's lock and reads
// it again under the lock; a file rewritten in place between the two reads
// is reported, since the network then holds part of it.
TEST(WeightsFile, AFileRewrittenInPlaceWhileItLoadsIsReported) {
    TempDir dir;
    std::mutex engine;
    auto nn = TrainedNetwork();
    Bytes bytes = FileOf(*nn);
    const std::string path = dir.File("weights.bin");
    // The file on disk comes from another network with the same layers, so it passes the first
    // check and gets as far as the lock.
    WriteBytes(path, FileOf(*MakeNetwork(SmallLayers(), 7)));

    // 0 means that the loader has not started yet, as no thread has that id.
    std::atomic<pid_t> loaderTid{0};
    std::string reason;
    // Must be taken before the loader starts, so that the loader stops between its first read and
    // its second.
    std::unique_lock<std::mutex> hold(engine);
    std::thread loader([&] {
        loaderTid = static_cast<pid_t>(::syscall(SYS_gettid));
        reason = LoadWeights(GuardedNetwork{*nn, engine}, path, VocabularyStamp{});
    });
    // The deadline keeps the test from hanging where the wait for the lock cannot be observed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((loaderTid == 0 || !WaitsOnALock(loaderTid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Opened without O_TRUNC and not replaced by a rename, so the file keeps its identity and its
    // length and only its content changes.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Ten bytes from the end is offset 314 of 324, inside the biases and ahead of the four
    // checksum bytes.
    bytes[bytes.size() - 10] ^= 0x40;
    EXPECT_EQ(::pwrite(fd, bytes.data() + bytes.size() - 10, 1, static_cast<off_t>(bytes.size() - 10)), 1);
    ::close(fd);
    // The lock has to be released before the join, or the loader would wait for it forever.
    // `reason` is read only after the join, when the loader can no longer write to it.
    hold.unlock();
    loader.join();
    EXPECT_EQ(reason, "it changed on the disk while it was read, so the network holds part of it: load it again");
}

// Save Weights once renamed its temporary over whatever the path named, a
// pipe or a read-only file included, and said "Saved".
TEST(WeightsFile, ASaveReplacesOnlyAWritableRegularFile) {
    TempDir dir;
    std::mutex engine;
    auto nn = TrainedNetwork();
    ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0666), 0);
    EXPECT_EQ(SaveWeights(GuardedNetwork{*nn, engine}, dir.File("pipe"), VocabularyStamp{}),
              "it is not a regular file (a device, a pipe or a socket), so it is not replaced");
    EXPECT_TRUE(fs::is_fifo(dir.File("pipe")));
    WriteBytes(dir.File("kept.bin"), {1, 2, 3});
    // Replaces the whole permission set, which takes away the owner's right to write as well.
    fs::permissions(dir.File("kept.bin"), fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(SaveWeights(GuardedNetwork{*nn, engine}, dir.File("kept.bin"), VocabularyStamp{}),
              "it is read-only, so it is not replaced");
    EXPECT_EQ(ReadBytes(dir.File("kept.bin")), (Bytes{1, 2, 3}));
    EXPECT_EQ(dir.Names().size(), 2u) << "a temporary file was left";
}

// The head of a weights file for `layers` (everything before the weights)
// whose counts account for a file of `fileSize` bytes.
Bytes HeadWithCountsFor(const std::vector<LayerStructure_t>& layers, uint64_t fileSize) {
    // With no parameters given, the encoded file is just the head with both counts 0 and the
    // checksum.
    Bytes head = EncodeWeights(layers, {}, {});
    head.resize(head.size() - 4);  // no checksum
    // Solves the file's length for the number of weights, with no biases and 4 bytes left for the
    // checksum. For 12 GiB and a head of 112 bytes that is (12884901888 - 112 - 4) / 4 =
    // 3221225443, which still fits 32 bits.
    const uint32_t weights = static_cast<uint32_t>((fileSize - head.size() - 4) / 4);
    for (int k = 0; k < 4; ++k) {
        // Without the checksum the head ends with the two counts, so the weight count starts 8
        // bytes from its end and the bias count 4.
        head[head.size() - 8 + k] = static_cast<uint8_t>(weights >> (8 * k));
        head[head.size() - 4 + k] = 0;
    }
    return head;
}

// A file of 12 GB (sparse, so that the test needs no disk space) is judged by
// its head and its size alone: reading it whole would not fit the memory the
// child process may use.
TEST(WeightsFile, AHugeFileIsRefusedByItsHeadBeforeItsBulkIsRead) {
    // In this style the child process runs the test binary anew up to the death test instead of
    // going on from a bare fork, which matters once other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    std::mutex engine;
    auto nn = TrainedNetwork();
    const Bytes good = FileOf(*nn);
    const size_t headBytes = good.size() - 4 * (nn->getWeightCount() + nn->getBiases().size()) - 4;
    struct Case {
        const char* name;
        Bytes head;
        std::string reason;
    };
    const uint64_t huge = uint64_t(12) << 30;
    // The first two heads fail on the magic word and on the length. The other two have counts that
    // fit the length, so the refusal must come from comparing them with the network.
    const Case cases[] = {
        {"no magic word", Bytes(16, 0), "not a weights file"},
        {"the network's head", Cut(good, headBytes), "bytes more than its parameter counts account for"},
        {"the network's layers with counts for the size", HeadWithCountsFor(nn->layers(), huge),
         "its parameters do not fit the network"},
        {"another network's head", HeadWithCountsFor(SmallLayers(100000), huge),
         "layer 2 has 100000 neurons in the file but 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("huge.bin");
        WriteBytes(path, c.head);
        // Extends the file to its full length with zeros that read back as such but need not take
        // up disk blocks.
        fs::resize_file(path, huge);
        // The limit is the child's present address space plus 1 GiB: VmSize is in KiB, so 500000
        // gives (500000 + 1048576) x 1024 bytes. It must be measured, since what the process has
        // already mapped counts too. Only the soft limit is lowered, and only in the child. The
        // empty pattern accepts any error output, so the exit code alone decides.
        EXPECT_EXIT(
            {
                rlimit limit{};
                getrlimit(RLIMIT_AS, &limit);
                std::ifstream status("/proc/self/status");
                long long vmKiB = 0;
                for (std::string line; std::getline(status, line);)
                    if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stoll(line.substr(7));
                limit.rlim_cur = static_cast<rlim_t>(vmKiB + 1024 * 1024) * 1024;
                setrlimit(RLIMIT_AS, &limit);
                const std::string reason = LoadWeights(GuardedNetwork{*nn, engine}, path, VocabularyStamp{});
                std::fprintf(stderr, "%s\n", reason.c_str());
                // _Exit: the child's verdict is its exit code, not the leak check
                // that a sanitizer build runs at exit (the Vulkan driver's own leak).
                std::_Exit(reason.find(c.reason) != std::string::npos ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
