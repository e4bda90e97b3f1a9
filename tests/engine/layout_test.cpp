// Layer lists, parameter layout and initial weights (host side only).

#include <cmath>

#include <vulkan/vulkan.h>

#include "tests/engine/test_util.h"

namespace {

// Taking the list by value gives a writable pointer for the constructor, which is handed
// `layers.data()`. That copy dies when the function returns, so the tests read the offsets and
// counts of a network whose list is already gone.
NeuralNetwork Host(std::vector<LayerStructure_t> layers) {
    return NeuralNetwork(layers.data(), static_cast<int>(layers.size()), false);
}

// One field of every layer's layout, in list order.
std::vector<int64_t> Each(const NeuralNetwork& nn, int64_t LayerLayout::*field) {
    std::vector<int64_t> values;
    for (const LayerLayout& l : nn.layout().layers) values.push_back(l.*field);
    return values;
}

}  // namespace

TEST(Layout, DefaultNetworkOffsetsCountsAndInitialRange) {
    auto layers = DefaultLayers();
    NeuralNetwork nn(layers.data(), 3, false);
    EXPECT_EQ(Each(nn, &LayerLayout::firstValue), (std::vector<int64_t>{0, 65536, 66048}));
    EXPECT_EQ(Each(nn, &LayerLayout::firstWeight), (std::vector<int64_t>{0, 0, 33554432}));
    EXPECT_EQ(Each(nn, &LayerLayout::firstBias), (std::vector<int64_t>{0, 0, 512}));
    EXPECT_EQ(Each(nn, &LayerLayout::inputWidth), (std::vector<int64_t>{0, 65536, 512}));
    EXPECT_EQ(nn.layout().values, 66348);
    EXPECT_EQ(nn.getWeights().size(), 33708032u);
    EXPECT_EQ(nn.getBiases(), std::vector<float>(812, 0.0f));

    auto range = [&](size_t from, size_t to) {
        auto [lo, hi] = std::minmax_element(nn.getWeights().begin() + from, nn.getWeights().begin() + to);
        return std::pair<float, float>(*lo, *hi);
    };
    const float scale1 = std::sqrt(2.0f / 65536), scale2 = std::sqrt(2.0f / 512);
    auto [lo1, hi1] = range(0, 33554432);
    EXPECT_GE(lo1, -scale1);
    EXPECT_LE(hi1, scale1);
    EXPECT_LT(lo1, -0.99f * scale1);  // the draws really span the range
    EXPECT_GT(hi1, 0.99f * scale1);
    EXPECT_NEAR(scale1, 0.005524f, 1e-6);
    auto [lo2, hi2] = range(33554432, 33708032);
    EXPECT_GE(lo2, -scale2);
    EXPECT_LE(hi2, scale2);
    EXPECT_LT(lo2, -0.99f * scale2);
}

struct LayoutCase {
    const char* name;
    std::vector<LayerStructure_t> layers;
    std::vector<int64_t> oOff, wOff, bOff;
    size_t weights, biases;
};

TEST(Layout, EdgeCases) {
    const LayoutCase cases[] = {
        {"one input-only layer", Layers({{7, {}}}), {0}, {0}, {0}, 0, 0},
        {"two consecutive sources", Layers({{3, {}}, {4, {}}, {2, {0, 1}}}), {0, 3, 7}, {0, 0, 0}, {0, 0, 0}, 14, 2},
        {"sources in reverse order", Layers({{3, {}}, {4, {}}, {2, {1, 0}}}), {0, 3, 7}, {0, 0, 0}, {0, 0, 0}, 14, 2},
        {"a source listed twice", Layers({{3, {}}, {2, {0}}, {5, {0, 0}}}), {0, 3, 5}, {0, 0, 6}, {0, 0, 2}, 36, 7},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        NeuralNetwork nn = Host(c.layers);
        EXPECT_EQ(Each(nn, &LayerLayout::firstValue), c.oOff);
        EXPECT_EQ(Each(nn, &LayerLayout::firstWeight), c.wOff);
        EXPECT_EQ(Each(nn, &LayerLayout::firstBias), c.bOff);
        EXPECT_EQ(nn.getWeights().size(), c.weights);
        EXPECT_EQ(nn.getBiases().size(), c.biases);
    }
}

// Both networks have the same list and nothing reseeds between them, so equal weights would mean
// that construction restarts the sequence.
TEST(Layout, LaterNetworkContinuesTheRandomSequence) {
    auto layers = Layers({{5, {}}, {3, {0}}});
    NeuralNetwork first(layers.data(), 2, false), second(layers.data(), 2, false);
    EXPECT_NE(first.getWeights(), second.getWeights());
}

// The input and target have the lengths the list asks for, so the empty outputs and zero loss are
// not due to malformed arguments.
TEST(Layout, WithoutVulkanPassesDoNothing) {
    auto layers = Layers({{4, {}}, {2, {0}}});
    NeuralNetwork nn(layers.data(), 2, false);
    const NetworkInput in{{0, {1, 2, 3, 4}}};
    EXPECT_TRUE(nn.feedForward(in).empty());
    EXPECT_EQ(nn.train(in, {0.0, 1.0}, 0.01), 0.0);
    EXPECT_TRUE(nn.lastOutputs().empty());
    // A copy, not a reference: a reference would follow any change made by the syncs and the
    // comparison would always pass.
    const std::vector<float> weights = nn.getWeights();
    nn.syncToCPU();
    nn.syncToGPU();
    EXPECT_EQ(nn.getWeights(), weights);
}

struct ProblemCase {
    const char* name;
    std::vector<LayerStructure_t> layers;
    // When true, a layer's sources must form an ascending run without gaps or repeats, such as {0,
    // 1, 2}.
    bool contiguous;
    const char* expected;  // a part of the reason, or "" when the list is fine
};

// Several lists appear under both settings of `contiguous` or differ in one detail, to separate
// the general rules from the stricter one. The last case has 65536 * 32768 = 2147483648 weights in
// one layer, one more than a signed 32-bit integer holds.
TEST(LayerListProblem, Cases) {
    const ProblemCase cases[] = {
        {"empty list", {}, false, "empty"},
        {"default network", DefaultLayers(), true, ""},
        {"single input layer", Layers({{4, {}}}), true, ""},
        {"negative source", Layers({{4, {}}, {2, {-1}}}), false, "not in the list"},
        {"source past the end", Layers({{4, {}}, {2, {2}}}), false, "not in the list"},
        {"layer reads itself", Layers({{4, {}}, {2, {1}}}), false, "does not come before"},
        {"source after its reader", Layers({{4, {}}, {2, {2}}, {3, {0}}}), false, "does not come before"},
        {"reverse sources allowed", Layers({{4, {}}, {3, {}}, {2, {1, 0}}}), false, ""},
        {"reverse sources refused", Layers({{4, {}}, {3, {}}, {2, {1, 0}}}), true, "not consecutive"},
        {"gap refused", Layers({{4, {}}, {3, {}}, {3, {}}, {2, {0, 2}}}), true, "not consecutive"},
        {"twice refused", Layers({{4, {}}, {2, {0, 0}}}), true, "not consecutive"},
        {"consecutive run", Layers({{4, {}}, {3, {}}, {3, {}}, {2, {0, 1, 2}}}), true, ""},
        {"negative size", Layers({{4, {}}, {-2, {0}}}), false, "negative size"},
        {"a layer of size 0", Layers({{3, {}}, {0, {0}}, {2, {0}}}), false, "layer 1 has no neurons"},
        {"an output of size 0", Layers({{3, {}}, {0, {0}}}), false, "layer 1 has no neurons"},
        {"an input of size 0", Layers({{0, {}}, {2, {0}}}), false, "layer 0 has no neurons"},
        {"layer too large", Layers({{65536, {}}, {32768, {0}}}), false, "weights"},
    };
    for (const ProblemCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string problem = LayerListProblem(c.layers, c.contiguous);
        // Searching for "" succeeds in any string, so a valid list needs an exact comparison;
        // otherwise an unexpected refusal would pass.
        if (*c.expected == '\0') {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.expected), std::string::npos) << problem;
            EXPECT_EQ(problem.find('\n'), std::string::npos);
        }
    }
}

// The branch tag: -1 (none), 0 or 1; the input preparation and the report
// know no other.
TEST(LayerListProblem, BranchesOtherThanNoneZeroAndOneAreRefused) {
    for (int32_t branch : {-1, 0, 1}) {
        auto layers = Layers({{4, {}}, {2, {0}}});
        layers[0].branch = layers[1].branch = branch;
        EXPECT_EQ(LayerListProblem(layers, true), "") << branch;
    }
    // The lowest 32-bit value is written as a subtraction because the literal 2147483648 does not
    // fit an int.
    for (int32_t branch : {2, -2, 2147483647, -2147483647 - 1}) {
        auto layers = Layers({{4, {}}, {2, {0}}});
        layers[1].branch = branch;
        const LayerListCheck check = CheckLayerList(layers, true);
        EXPECT_EQ(check.problem, "layer 1 is on branch " + std::to_string(branch) + "; a branch is -1 (none), 0 or 1");
        EXPECT_EQ(check.layer, 1);
    }
}

// A cap keeps every pass over a list (the editor checks it as it is edited)
// short, and the memory of its values bounded (bench/RESULTS.md has what
// lists without it cost).
TEST(LayerListProblem, MoreLayersThanTheCapAreRefused) {
    // Each layer reads the one before it, so the list is valid apart from its length. Exactly
    // kMaxLayers layers pass; the one appended below is the first over the cap, and its index,
    // 1000, is what the check reports.
    std::vector<LayerStructure_t> chain(kMaxLayers, LayerStructure_t(2, {}));
    for (size_t i = 1; i < chain.size(); ++i) chain[i].sources = {static_cast<int32_t>(i - 1)};
    EXPECT_EQ(LayerListProblem(chain, true), "");
    chain.emplace_back(2, std::vector<int32_t>{static_cast<int32_t>(kMaxLayers - 1)});
    const LayerListCheck check = CheckLayerList(chain, true);
    EXPECT_EQ(check.problem, "the list has 1001 layers, more than the 1000 a network may have");
    EXPECT_EQ(check.layer, static_cast<int>(kMaxLayers));
    EXPECT_THROW(NeuralNetwork(chain.data(), static_cast<int>(chain.size()), false), std::invalid_argument);
}

// The first layer in list order that fails is named, with its own reason.
TEST(LayerListProblem, TheFirstFailingLayerIsNamed) {
    struct Case {
        const char* name;
        std::vector<LayerStructure_t> layers;
        // Index of the layer at fault, or -1 when the list as a whole is.
        int layer;
        const char* expected;
    };
    // The middle two lists hold the same two faults in opposite order, so the answer must follow
    // list position and not the kind of fault. In the last, the values reach 4 + 2147483647 =
    // 2147483651 after layer 1, which still fits 32 bits, and 4294967298 after layer 2, which does
    // not.
    const Case cases[] = {
        {"empty", {}, -1, "empty"},
        {"size before a later bad source", Layers({{4, {}}, {0, {0}}, {2, {7}}}), 1, "no neurons"},
        {"bad source before a later size", Layers({{4, {}}, {2, {7}}, {0, {0}}}), 1, "not in the list"},
        {"the layer whose values tip the total", Layers({{4, {}}, {2147483647, {}}, {2147483647, {}}, {1, {0}}}), 2,
         "more than 4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LayerListCheck check = CheckLayerList(c.layers, true);
        EXPECT_EQ(check.layer, c.layer);
        EXPECT_NE(check.problem.find(c.expected), std::string::npos) << check.problem;
        EXPECT_EQ(check.problem, LayerListProblem(c.layers, true));
    }
}

// A hidden layer applies any activation but Softmax; an input layer none
// (its record keeps the default); the output layer Softmax whatever its
// record says, so that a list may grow past its last layer.
TEST(LayerListProblem, ActivationsEachLayerMayHave) {
    struct Case {
        const char* name;
        size_t layer;
        Activation activation;
        const char* expected;
    };
    const Case cases[] = {
        {"hidden ReLU", 1, Activation::ReLU, ""},
        {"hidden Sigmoid", 1, Activation::Sigmoid, ""},
        {"hidden Linear", 1, Activation::Linear, ""},
        {"hidden Softmax", 1, Activation::Softmax, "layer 1 is a hidden layer; Softmax is the output layer's alone"},
        {"input ReLU", 0, Activation::ReLU, "layer 0 is an input layer, which applies no activation, not ReLU"},
        {"output Softmax", 2, Activation::Softmax, ""},
        {"output ReLU, not read", 2, Activation::ReLU, ""},
        {"a number outside the enum", 1, static_cast<Activation>(9),
         "layer 1 has activation 9, which this program does not know"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto layers = Layers({{4, {}}, {3, {0}}, {2, {1}}});
        layers[c.layer].activation = c.activation;
        const LayerListCheck check = CheckLayerList(layers, true);
        EXPECT_EQ(check.problem, c.expected);
        if (*c.expected) {
            EXPECT_EQ(check.layer, static_cast<int>(c.layer));
        }
    }
}

// What each layer computes comes from its place and its record.
TEST(Layout, EachLayersActivation) {
    auto layers = Layers({{4, {}}, {3, {0}}, {3, {1}}, {2, {2}}});
    layers[2].activation = Activation::ReLU;
    layers[3].activation = Activation::ReLU;
    std::vector<Activation> computed;
    for (const LayerLayout& l : LayoutOf(layers).layers) computed.push_back(l.activation);
    EXPECT_EQ(computed,
              (std::vector<Activation>{Activation::Linear, Activation::Tanh, Activation::ReLU, Activation::Softmax}));
}

// The report lays out lists read from a file before they are checked: a
// source outside the list adds nothing and a count beyond 64 bits stays at
// the largest.
TEST(Layout, AnUncheckedListIsLaidOutWithoutReadingOutsideIt) {
    auto layers = Layers({{4, {}}, {3, {0, 7, -1}}, {2, {1}}});
    NetworkLayout layout = LayoutOf(layers);
    EXPECT_EQ(layout.layers[1].inputWidth, 4);
    EXPECT_EQ(layout.layers[1].weights, 12);
    EXPECT_EQ(layout.layers[2].firstWeight, 12);
    EXPECT_EQ(layout.layers[2].windowStart, 4);
    EXPECT_EQ(layout.weights, 18);
    EXPECT_EQ(layout.biases, 5);

    std::vector<LayerStructure_t> huge = Layers({{2147483647, {}}, {2147483647, {}}});
    huge[1].sources.assign(8, 0);
    huge.emplace_back(2147483647, std::vector<int32_t>{1});
    layout = LayoutOf(huge);
    EXPECT_EQ(layout.layers[1].weights, INT64_MAX);
    EXPECT_EQ(layout.layers[1].parameters(), INT64_MAX);
    EXPECT_EQ(layout.weights, INT64_MAX);
}

// The exception text need only contain the reason, so the constructor may add words around it.
TEST(LayerListProblem, ConstructorRefusesWithTheReason) {
    auto layers = Layers({{4, {}}, {2, {3}}});
    try {
        NeuralNetwork nn(layers.data(), 2, false);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(LayerListProblem(layers, false)), std::string::npos) << e.what();
    }
    EXPECT_THROW(NeuralNetwork(nullptr, 0, false), std::invalid_argument);
}

// The result is an index into the list, or -1 if no family can compute. A family that also does
// graphics counts, even when a compute-only one follows.
TEST(QueueFamily, FirstComputeCapableFamilyIsChosen) {
    EXPECT_EQ(FirstComputeQueueFamily({VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, VK_QUEUE_COMPUTE_BIT}), 0);
    EXPECT_EQ(FirstComputeQueueFamily({VK_QUEUE_TRANSFER_BIT, VK_QUEUE_COMPUTE_BIT, VK_QUEUE_COMPUTE_BIT}), 1);
    EXPECT_EQ(FirstComputeQueueFamily({VK_QUEUE_TRANSFER_BIT, VK_QUEUE_GRAPHICS_BIT}), -1);
    EXPECT_EQ(FirstComputeQueueFamily({}), -1);
}

// The needed texels are the count divided by four, rounded up, for weights and values separately:
// 33708032 / 4 = 8427008, and one more weight needs 8427009. The larger need decides. The counts
// are 64-bit because rounding up 4294967295 by adding 3 would wrap in 32 bits.
TEST(TexelViews, MustHoldEveryWeightAndValueInTexelsOfFour) {
    struct Case {
        uint64_t weights;
        uint64_t values;
        uint32_t maxTexels;
        bool format;
        bool fits;
    };
    const Case cases[] = {
        {33708032, 66348, 134217728, true, true},  // the default network on lavapipe
        {33708032, 66348, 8427008, true, true},    // exactly enough texels for the weights
        {33708032, 66348, 8427007, true, false},   // one texel short
        {33708033, 66348, 8427008, true, false},   // a partly filled last texel still needs one
        {4, 33708032, 8427008, true, true},        // values may need the most texels
        {4, 33708033, 8427008, true, false},
        {0, 1, 65536, true, true},
        {4, 8, 65536, false, false},                  // no RGBA32F uniform texel buffers
        {4294967295u, 300, 1073741824u, true, true},  // the largest weight count the engine builds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.weights);
        SCOPED_TRACE(c.values);
        EXPECT_EQ(TexelViewsFit(c.weights, c.values, c.maxTexels, c.format), c.fits);
    }
}

// A block that fits one range takes it; a larger one is divided into pieces
// of whole rows, multiples of a workgroup's, each in a range of its own.
TEST(WeightRanges, LayersBeyondOneRangeAreBoundThroughSeveral) {
    constexpr uint64_t kLavapipeRange = uint64_t{1} << 27;
    struct RangeCase {
        uint64_t rows, inputs, rangeBytes, ranges;
    };
    const RangeCase cases[] = {
        {512, 65536, kLavapipeRange, 1},   // exactly one range
        {1024, 65536, kLavapipeRange, 3},  // 448 rows a range
        {2048, 65536, kLavapipeRange, 5},
        {200, 12, 4096, 4},  // 64 rows a range
        {20, 16, 1024, 0},   // 64 rows of 16 weights need 4096 bytes
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows of " + std::to_string(c.inputs));
        EXPECT_EQ(WeightRangesOfLayer(c.rows, c.inputs, c.rangeBytes), c.ranges);
    }
}
