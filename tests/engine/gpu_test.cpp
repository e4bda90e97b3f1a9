// Forward passes and training steps on the Vulkan device, checked against the
// plain C++ version of the shader's arithmetic.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/engine/reference.h"
#include "tests/engine/test_util.h"

namespace {

// Both ways the shader can read the weights; lavapipe takes either.
const WeightReads kWeightReads[] = {WeightReads::TexelBufferWhereSupported, WeightReads::StorageBuffer};

const char* Name(WeightReads reads) {
    return reads == WeightReads::StorageBuffer ? "weights from the storage buffer" : "weights through texels";
}

// A GPU network whose host copies hold its initial parameters.
struct Net {
    std::vector<LayerStructure_t> layers;
    NeuralNetwork nn;
    explicit Net(std::vector<LayerStructure_t> l, WeightReads reads = WeightReads::TexelBufferWhereSupported,
                 uint64_t storageRangeCap = 0)
        : layers(std::move(l)), nn(layers.data(), static_cast<int>(layers.size()), true, reads, storageRangeCap) {
        nn.syncToCPU();
    }
};

// Runs one forward pass and one training step on the GPU and the reference,
// and compares outputs, loss and the updated parameters.
void ExpectStepMatchesReference(const std::vector<LayerStructure_t>& layers, const NetworkInput& inputs, size_t hot,
                                double lr, WeightReads reads, uint64_t storageRangeCap) {
    Net net(layers, reads, storageRangeCap);
    ReferenceNet ref(net.nn);
    const std::vector<double> target = OneHot(layers.back().size, hot);

    const std::vector<double> out = net.nn.feedForward(inputs);
    EXPECT_TRUE(AllNear(out, ref.forward(inputs), 1e-5));
    for (size_t i = 0; i + 1 < layers.size(); ++i) {
        if (layers[i].sources.empty()) continue;
        EXPECT_TRUE(AllNear(
            net.nn.lastValues(static_cast<int>(i)),
            std::vector<double>(ref.O.begin() + ref.first(i), ref.O.begin() + ref.first(i) + layers[i].size), 1e-5))
            << "the values of layer " << i;
        // A ReLU layer whose scores are all of one sign would not show its two sides.
        if (layers[i].activation == Activation::ReLU) {
            const std::vector<double> values = net.nn.lastValues(static_cast<int>(i));
            EXPECT_GT(std::count(values.begin(), values.end(), 0.0), 0) << "no negative score in layer " << i;
            EXPECT_GT(std::count_if(values.begin(), values.end(), [](double v) { return v > 0.0; }), 0)
                << "no positive score in layer " << i;
        }
    }
    double sum = 0.0;
    for (double p : out) sum += p;
    EXPECT_NEAR(sum, 1.0, 1e-5);

    const double loss = net.nn.train(inputs, target, lr);
    EXPECT_DOUBLE_EQ(loss, Mse(out, target));
    EXPECT_EQ(net.nn.lastOutputs(), out) << "the step's outputs are those before its update";
    ref.train(inputs, target, lr);
    for (size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].sources.empty()) continue;
        const double expected = ref.meanUpdate(i, lr);
        EXPECT_NEAR(net.nn.lastMeanUpdate(static_cast<int>(i), lr), expected, 1e-3 * expected)
            << "the errors of layer " << i;
    }

    const std::vector<float> before = net.nn.getWeights();
    net.nn.syncToCPU();
    double largestStep = 0.0;
    for (size_t k = 0; k < before.size(); ++k)
        largestStep = std::max(largestStep, std::fabs(double(net.nn.getWeights()[k]) - before[k]));
    EXPECT_GT(largestStep, 1e-4) << "the step changed no weight noticeably";
    EXPECT_TRUE(AllNear(net.nn.getWeights(), ref.W, 1e-6));
    EXPECT_TRUE(AllNear(net.nn.getBiases(), ref.B, 1e-6));

    // The next pass runs on the updated parameters.
    const std::vector<double> next = net.nn.feedForward(inputs);
    EXPECT_TRUE(AllNear(next, ref.forward(inputs), 1e-5));
    EXPECT_EQ(net.nn.lastOutputs(), next);
}

// The same, once per way of reading the weights.
void ExpectStepMatchesReference(const std::vector<LayerStructure_t>& layers, const NetworkInput& inputs, size_t hot,
                                double lr, uint64_t storageRangeCap = 0) {
    for (WeightReads reads : kWeightReads) {
        SCOPED_TRACE(Name(reads));
        ExpectStepMatchesReference(layers, inputs, hot, lr, reads, storageRangeCap);
    }
}

}  // namespace

// The default network fits lavapipe's texel buffer limit, so the requested
// way is the one taken.
TEST(Gpu, WeightReadsAreTheRequestedOnes) {
    auto layers = DefaultLayers();
    for (WeightReads reads : kWeightReads) {
        SCOPED_TRACE(Name(reads));
        NeuralNetwork nn(layers.data(), 3, true, reads);
        EXPECT_EQ(nn.readsTexels(), reads == WeightReads::TexelBufferWhereSupported);
    }
}

// The weights are drawn straight into the GPU buffer: the same rand() draws,
// in the same order, as a host-only network makes.
TEST(Gpu, InitialWeightsAreThoseOfAHostNetworkFromTheSameSeed) {
    auto layers = Layers({{6, {}}, {5, {0}}, {4, {1}}});
    std::srand(7);
    NeuralNetwork host(layers.data(), 3, false);
    std::srand(7);
    NeuralNetwork gpu(layers.data(), 3, true);
    EXPECT_TRUE(gpu.getWeights().empty()) << "the host list should not hold a second copy before syncToCPU";
    gpu.syncToCPU();
    EXPECT_EQ(gpu.getWeights(), host.getWeights());
    EXPECT_EQ(gpu.getBiases(), host.getBiases());
}

// Once the host list holds the weights, syncToGPU puts them back.
TEST(Gpu, SyncToGpuRestoresTheHostCopies) {
    Net net(Layers({{6, {}}, {5, {0}}, {4, {1}}}));
    const NetworkInput inputs = RandomInputs(net.layers, 9);
    const std::vector<double> initial = net.nn.feedForward(inputs);
    net.nn.train(inputs, OneHot(4, 1), 0.5);
    ASSERT_NE(net.nn.feedForward(inputs), initial);
    net.nn.syncToGPU();
    EXPECT_EQ(net.nn.feedForward(inputs), initial);
}

struct SmallCase {
    const char* name;
    std::vector<LayerStructure_t> layers;
    bool zeroRuns;  // inputs with long runs of zeros instead of scattered ones
};

// Each case's step against the reference, from inputs drawn with `seed`, the
// target at 1/hotShare of the output layer.
template <size_t N>
void ExpectCasesMatchReference(const SmallCase (&cases)[N], unsigned seed, int hotShare, double lr) {
    for (const SmallCase& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkInput inputs = RandomInputs(c.layers, seed);
        if (c.zeroRuns) inputs[0] = ValuesWithZeroRuns(c.layers[0].size, seed);
        ExpectStepMatchesReference(c.layers, inputs, c.layers.back().size / hotShare, lr);
    }
}

TEST(Gpu, StepMatchesReferenceOnSmallNetworks) {
    const SmallCase cases[] = {
        {"4-3-2", Layers({{4, {}}, {3, {0}}, {2, {1}}}), false},
        // Layer 1 feeds layers 2 and 3; its error is the one that layer 2 sends.
        {"two consecutive sources", Layers({{13, {}}, {37, {0}}, {11, {1}}, {19, {1, 2}}}), false},
        {"two input layers, several workgroups", Layers({{6, {}}, {5, {}}, {300, {0, 1}}, {261, {2}}}), false},
        // Widths that are multiples of 4 but not of 8 or 32.
        {"sizes 36-44-20-13", Layers({{36, {}}, {44, {0}}, {20, {1}}, {13, {2}}}), false},
        {"zero runs, output over 256", Layers({{1000, {}}, {44, {0}}, {300, {1}}}), true},
        {"input straight to output", Layers({{1000, {}}, {9, {0}}}), true},
        // Beyond 65536 values a window's chunks are listed in more than one round.
        {"a window listed in two rounds", Layers({{120000, {}}, {8, {0}}, {4, {1}}}), true},
    };
    ExpectCasesMatchReference(cases, 11, 2, 0.5);
}

// Weights beyond one storage buffer range (as the default network's are on
// lavapipe) are bound in windows; a small range makes several of them.
TEST(Gpu, StepMatchesReferenceWithWeightsInSeveralWindows) {
    struct WindowCase {
        const char* name;
        std::vector<LayerStructure_t> layers;
        uint64_t rangeBytes;
    };
    const WindowCase cases[] = {
        // Blocks of 192, 240 and 160 floats in ranges of 256: a window each.
        {"three windows, vector path", Layers({{16, {}}, {12, {0}}, {20, {1}}, {8, {2}}}), 1024},
        // The second block starts at float 15: its window starts at 12.
        {"a block off the alignment", Layers({{5, {}}, {3, {0}}, {7, {1}}}), 128},
        // Blocks larger than a range are divided into pieces of 64 rows: the
        // hidden layer's backward pass adds up its pieces' errors, and the
        // output layer's softmax spans its pieces.
        {"a hidden layer in pieces", Layers({{16, {}}, {12, {0}}, {200, {1}}, {4, {2}}}), 4096},
        {"the output layer in pieces", Layers({{16, {}}, {8, {0}}, {200, {1}}}), 4096},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectStepMatchesReference(c.layers, RandomInputs(c.layers, 5), 1, 0.5, c.rangeBytes);
    }
}

// An output layer beyond the output step's size is scored across workgroups
// and gives its source's errors from its update; at context 512 hidden layers
// of 1024 and 2048 have blocks beyond lavapipe's storage range of 128 MiB.
TEST(Gpu, StepMatchesReferenceOnWideLayers) {
    const SmallCase cases[] = {
        {"an output layer of 5000", Layers({{64, {}}, {64, {0}}, {5000, {1}}}), false},
        {"a hidden layer of 1024 at context 512", Layers({{65536, {}}, {1024, {0}}, {300, {1}}}), true},
        {"a hidden layer of 2048 at context 512", Layers({{65536, {}}, {2048, {0}}, {300, {1}}}), true},
    };
    ExpectCasesMatchReference(cases, 13, 3, 0.05);
}

// Each hidden activation on each of the shader's paths: the output step
// (the output layer's backward pass gives its source's errors), a backward
// pass of its own, on the vector and the plain path, a window across two
// layers of different activations, a layer in pieces, and the output
// layer's update giving its source's errors (mode 8), also to a source in
// pieces.
TEST(Gpu, StepMatchesReferenceForEachActivation) {
    struct Shape {
        const char* name;
        std::vector<LayerStructure_t> layers;
        uint64_t rangeBytes;
    };
    const Shape shapes[] = {
        {"output step, vector path", Layers({{512, {}}, {24, {0}}, {8, {1}}}), 0},
        {"output step, plain path", Layers({{257, {}}, {9, {0}}, {5, {1}}}), 0},
        {"a backward pass of its own", Layers({{64, {}}, {32, {0}}, {16, {1}}, {8, {2}}}), 0},
        {"a window across two layers, plain path", Layers({{13, {}}, {37, {0}}, {11, {1}}, {19, {1, 2}}}), 0},
        {"a hidden layer in pieces", Layers({{16, {}}, {12, {0}}, {200, {1}}, {4, {2}}}), 4096},
        {"errors from the output layer's update", Layers({{64, {}}, {64, {0}}, {5000, {1}}}), 0},
        {"errors from the output layer's update to a source in pieces", Layers({{1024, {}}, {512, {0}}, {300, {1}}}),
         1 << 20},
    };
    std::vector<Activation> activations;  // a hidden layer's, all of them
    for (const ActivationInfo& info : Activations())
        if (info.activation != Activation::Softmax) activations.push_back(info.activation);
    for (const Shape& shape : shapes) {
        for (Activation a : activations) {
            SCOPED_TRACE(std::string(shape.name) + ", " + InfoOf(a).label);
            std::vector<LayerStructure_t> layers = shape.layers;
            for (size_t i = 0; i + 1 < layers.size(); ++i)
                if (!layers[i].sources.empty()) layers[i].activation = a;
            ExpectStepMatchesReference(layers, RandomInputs(layers, 17), 1, 0.5, WeightReads::TexelBufferWhereSupported,
                                       shape.rangeBytes);
        }
        // Every hidden layer its own: the layer table, not the dispatch, says which.
        SCOPED_TRACE(std::string(shape.name) + ", mixed");
        std::vector<LayerStructure_t> layers = shape.layers;
        size_t next = 1;
        for (size_t i = 0; i + 1 < layers.size(); ++i)
            if (!layers[i].sources.empty()) layers[i].activation = activations[next++ % activations.size()];
        ExpectStepMatchesReference(layers, RandomInputs(layers, 19), 1, 0.5, shape.rangeBytes);
    }
}

TEST(Gpu, StepMatchesReferenceOnDefaultNetwork) {
    const auto layers = DefaultLayers();
    ExpectStepMatchesReference(layers, RandomInputs(layers, 3), 42, 0.01);
}

// The last input of a long window is the one a truncated shader loop would
// drop. The second window is too long for the vector path, the third starts
// off a multiple of 4.
TEST(Gpu, LastOfManyInputsCounts) {
    const std::vector<LayerStructure_t> cases[] = {
        Layers({{65536, {}}, {3, {0}}}),
        Layers({{200000, {}}, {2, {0}}}),
        Layers({{3, {}}, {65536, {}}, {5, {1}}}),
    };
    for (const auto& layers : cases) {
        const int window = static_cast<int>(layers.size()) - 2;
        SCOPED_TRACE(layers[window].size);
        NetworkInput inputs{{window, std::vector<double>(layers[window].size, 0.0)}};
        inputs[window].back() = 100.0;
        ExpectStepMatchesReference(layers, inputs, 1, 0.01);
    }
}

// 196608 values is the widest window the vector paths take; with every chunk
// of it listed, their loops come closest to lavapipe's iteration limit.
TEST(Gpu, WidestVectorWindowWithEveryInputSet) {
    const auto layers = Layers({{196608, {}}, {20, {0}}});
    ExpectStepMatchesReference(layers, {{0, RandomValues(196608, 5, 0.0)}}, 3, 0.01);
}

TEST(Gpu, StagingKeepsUnwrittenInputsAndSkipsUnknownLayers) {
    Net net(Layers({{6, {}}, {4, {0}}, {3, {1}}}));
    ReferenceNet ref(net.nn);
    const NetworkInput full{{0, {0.1, -0.2, 0.3, -0.4, 0.5, -0.6}}};
    net.nn.feedForward(full);
    ref.forward(full);
    // A short vector overwrites its own length only, a long one is cut, and
    // keys outside the list are ignored.
    const NetworkInput partial{{-1, {9.0}}, {0, {0.7, 0.8}}, {7, {9.0}}};
    EXPECT_TRUE(AllNear(net.nn.feedForward(partial), ref.forward({{0, {0.7, 0.8}}}), 1e-6));
    const NetworkInput longer{{0, {1, 1, 1, 1, 1, 1, 5, 5}}};
    EXPECT_TRUE(AllNear(net.nn.feedForward(longer), ref.forward(longer), 1e-6));
}

namespace {

// Random values before `end`, the one at end - 1 non-zero, zeros after it.
std::vector<double> LeadingValues(size_t n, size_t end, unsigned seed) {
    std::vector<double> v = RandomValues(n, seed, 0.0);
    std::fill(v.begin() + std::min(end, n), v.end(), 0.0);
    if (end > 0) v[std::min(end, n) - 1] = 0.75;
    return v;
}

// Every input layer of the list gets window(its size, a seed of its own).
template <typename Window>
NetworkInput EachInputLayer(const std::vector<LayerStructure_t>& layers, Window window) {
    NetworkInput inputs;
    for (size_t i = 0; i < layers.size(); ++i)
        if (layers[i].sources.empty()) inputs[static_cast<int>(i)] = window(layers[i].size, unsigned(3 + 5 * i));
    return inputs;
}

}  // namespace

// A layer's sums and updates stop after the last of its inputs that may be
// non-zero, a bound that follows what each input layer holds from step to
// step: long windows and short ones whose last value sits just before a
// vec4's or a 32-value chunk's end, a vector shorter than the layer (the
// rest stays as it was), a step that stages nothing, and all zeros.
TEST(Gpu, StepsSkipOnlyTheZeroTailsOfTheirInputLayers) {
    const struct {
        const char* name;
        std::vector<LayerStructure_t> layers;
    } cases[] = {
        {"vector path", Layers({{1024, {}}, {40, {0}}, {12, {1}}})},
        {"plain path", Layers({{1023, {}}, {9, {0}}, {5, {1}}})},
        {"two input layers", Layers({{64, {}}, {200, {}}, {24, {0, 1}}, {10, {2}}})},
        {"an input, then a computed layer", Layers({{96, {}}, {20, {0}}, {16, {0, 1}}, {10, {2}}})},
        {"a computed layer, then an input", Layers({{40, {}}, {16, {0}}, {48, {}}, {12, {1, 2}}, {7, {3}}})},
    };
    using Window = std::vector<double> (*)(size_t, unsigned);
    const Window windows[] = {
        [](size_t n, unsigned seed) { return LeadingValues(n, n, seed); },
        [](size_t n, unsigned seed) { return LeadingValues(n, 4 * (n / 12) + 3, seed); },
        [](size_t n, unsigned seed) { return LeadingValues(n, 33, seed); },
        [](size_t, unsigned) {
            return std::vector<double>{0.5, 0.0, 0.0, -0.25, 0.125};
        },
        nullptr,
        [](size_t n, unsigned) { return std::vector<double>(n, 0.0); },
        [](size_t n, unsigned seed) { return LeadingValues(n, 2, seed); },
        [](size_t n, unsigned seed) { return LeadingValues(n, n - 1, seed); },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Net net(c.layers);
        ReferenceNet ref(net.nn);
        const std::vector<double> target = OneHot(c.layers.back().size, 1);
        for (size_t step = 0; step < std::size(windows); ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const NetworkInput inputs = windows[step] ? EachInputLayer(c.layers, windows[step]) : NetworkInput{};
            net.nn.train(inputs, target, 0.1);
            EXPECT_TRUE(AllNear(net.nn.lastOutputs(), ref.train(inputs, target, 0.1), 1e-5));
        }
        net.nn.syncToCPU();
        EXPECT_TRUE(AllNear(net.nn.getWeights(), ref.W, 1e-5));
        EXPECT_TRUE(AllNear(net.nn.getBiases(), ref.B, 1e-5));
    }
}

// A step leaves its update to the next pass, which applies it while it reads
// the weights; the outputs and parameters are to the bit those of updates
// applied on their own (as reading the parameters after each step makes
// them), over windows that grow, shrink and vanish from step to step.
TEST(Gpu, AnUpdateLeftToTheNextPassGivesWhatItsOwnDispatchGives) {
    const std::vector<LayerStructure_t> cases[] = {
        Layers({{1024, {}}, {40, {0}}, {12, {1}}}),
        Layers({{1023, {}}, {9, {0}}, {5, {1}}}),
        Layers({{64, {}}, {200, {}}, {24, {0, 1}}, {10, {2}}}),
        Layers({{128, {}}, {96, {0}}, {520, {1}}}),
    };
    const size_t ends[] = {1024, 40, 3, 0, 1024, 700, 2};
    for (const std::vector<LayerStructure_t>& layers : cases) {
        SCOPED_TRACE(std::to_string(layers[0].size) + " inputs, output " + std::to_string(layers.back().size));
        Net left(layers), applied(layers);
        applied.nn.setParameters(left.nn.getWeights(), left.nn.getBiases());
        const std::vector<double> target = OneHot(layers.back().size, 1);
        float weight = 0.0f;
        for (size_t step = 0; step < std::size(ends); ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const NetworkInput inputs = EachInputLayer(
                layers, [&](size_t n, unsigned seed) { return LeadingValues(n, std::min(ends[step], n), seed); });
            left.nn.train(inputs, target, 0.1);
            applied.nn.train(inputs, target, 0.1);
            applied.nn.readParameters(0, 1, &weight);
            EXPECT_EQ(left.nn.lastOutputs(), applied.nn.lastOutputs());
        }
        EXPECT_EQ(left.nn.feedForward({}), applied.nn.feedForward({}));
        left.nn.syncToCPU();
        applied.nn.syncToCPU();
        EXPECT_EQ(left.nn.getWeights(), applied.nn.getWeights());
        EXPECT_EQ(left.nn.getBiases(), applied.nn.getBiases());
    }
}

TEST(Gpu, RepeatedStepsLearnOneExample) {
    const auto layers = Layers({{40, {}}, {24, {0}}, {10, {1}}});
    Net net(layers);
    const NetworkInput inputs = RandomInputs(layers, 5);
    const std::vector<double> target = OneHot(10, 7);
    const double first = net.nn.train(inputs, target, 0.1);
    double loss = first;
    for (int step = 0; step < 100; ++step) loss = net.nn.train(inputs, target, 0.1);
    EXPECT_LT(loss, first / 10);
    const std::vector<double> out = net.nn.feedForward(inputs);
    EXPECT_EQ(std::max_element(out.begin(), out.end()) - out.begin(), 7);
}

TEST(Gpu, WrongTargetLengthThrowsAndChangesNothing) {
    Net net(Layers({{4, {}}, {3, {0}}, {2, {1}}}));
    const NetworkInput inputs{{0, {1, 2, 3, 4}}};
    const std::vector<double> out = net.nn.feedForward(inputs);
    for (size_t n : {0, 1, 3})
        EXPECT_THROW(net.nn.train({{0, {9, 9, 9, 9}}}, std::vector<double>(n, 1.0), 0.5), std::invalid_argument);
    const std::vector<float> initial = net.nn.getWeights();
    net.nn.syncToCPU();
    EXPECT_EQ(net.nn.getWeights(), initial);
    EXPECT_EQ(net.nn.feedForward({}), out);  // the rejected inputs were not staged
}

// Parameters of one network put into another of the same list make it
// compute the same; a wrong count names what differs and changes nothing.
TEST(Gpu, SetParametersUploadsThemAndRefusesOtherCounts) {
    auto layers = Layers({{6, {}}, {5, {0}}, {4, {1}}});
    Net source(layers);
    const NetworkInput inputs = RandomInputs(layers, 4);
    source.nn.train(inputs, OneHot(4, 2), 0.5);
    source.nn.syncToCPU();
    NeuralNetwork target(layers.data(), 3, true);
    const std::vector<double> before = target.feedForward(inputs);
    ASSERT_NE(before, source.nn.feedForward(inputs));

    const std::vector<float>& w = source.nn.getWeights();
    const std::vector<float>& b = source.nn.getBiases();
    struct Case {
        std::vector<float> weights, biases;
        const char* named;
    };
    const Case wrong[] = {{std::vector<float>(w.begin(), w.end() - 1), b, "weights"},
                          {w, std::vector<float>(b.size() + 1), "biases"}};
    for (const Case& c : wrong) {
        try {
            target.setParameters(c.weights, c.biases);
            ADD_FAILURE() << "no exception for wrong " << c.named;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
        EXPECT_EQ(target.feedForward(inputs), before);
    }

    target.setParameters(w, b);
    EXPECT_EQ(target.feedForward(inputs), source.nn.feedForward(inputs));
    EXPECT_EQ(target.getWeights(), w);
}

// Pieces that straddle the end of the weights move exactly the values of the
// run. With the GPU side they change what a pass computes and leave the host
// copies alone; without it the host copies are the parameters.
TEST(Gpu, ParametersMoveInPiecesAcrossTheWeightsAndBiases) {
    auto layers = Layers({{6, {}}, {5, {0}}, {4, {1}}});
    const NetworkInput inputs = RandomInputs(layers, 4);
    for (bool gpu : {true, false}) {
        SCOPED_TRACE(gpu ? "GPU side" : "host only");
        Net source(layers);
        source.nn.train(inputs, OneHot(4, 1), 0.5);
        source.nn.syncToCPU();
        std::vector<float> run = source.nn.getWeights();
        run.insert(run.end(), source.nn.getBiases().begin(), source.nn.getBiases().end());
        ASSERT_EQ(source.nn.getParameterCount(), run.size());

        NeuralNetwork target(layers.data(), 3, gpu);
        target.syncToCPU();
        const std::vector<float> hostWeights = target.getWeights();
        const size_t pieces[][2] = {{0, 7}, {7, run.size() - 7 - 3}, {run.size() - 3, 3}};
        for (const auto& p : pieces) target.writeParameters(p[0], p[1], run.data() + p[0]);
        if (gpu) {
            EXPECT_EQ(target.getWeights(), hostWeights);
            EXPECT_EQ(target.feedForward(inputs), source.nn.feedForward(inputs));
        } else {
            EXPECT_EQ(target.getWeights(), source.nn.getWeights());
            EXPECT_EQ(target.getBiases(), source.nn.getBiases());
        }

        std::vector<float> back(run.size(), -1.0f);
        const size_t straddle = source.nn.getWeightCount() - 2;
        target.readParameters(0, straddle, back.data());
        target.readParameters(straddle, run.size() - straddle, back.data() + straddle);
        EXPECT_EQ(back, run);

        float spare[2] = {};
        EXPECT_THROW(target.readParameters(run.size() - 1, 2, spare), std::out_of_range);
        EXPECT_THROW(target.writeParameters(run.size() + 1, 0, spare), std::out_of_range);
        EXPECT_NO_THROW(target.readParameters(run.size(), 0, spare));
    }
}

// 65536 -> 32767 -> 300 passes the list check (every count fits 32 bits) but
// needs 8 GiB of weights: the device's allocation limit and heap refuse it
// before a buffer exists and before a single weight is drawn (drawing them
// took 45 s before the out-of-memory error).
TEST(Gpu, ANetworkTheDeviceCannotHoldIsRefusedBeforeItsWeightsAreDrawn) {
    auto layers = Layers({{65536, {}}, {32767, {0}}, {300, {1}}});
    ASSERT_EQ(LayerListProblem(layers, true), "");
    std::srand(11);
    const int firstDraw = std::rand();
    std::srand(11);
    std::string reason;
    try {
        NeuralNetwork nn(layers.data(), 3, true);
        FAIL() << "the network was built";
    } catch (const std::invalid_argument& e) {
        reason = e.what();
        EXPECT_EQ(reason.rfind("The Vulkan device cannot hold this network: ", 0), 0u) << reason;
    }
    EXPECT_EQ(std::rand(), firstDraw) << "weights were drawn";

    // What fits is still built, and the next network draws as before; it
    // says beforehand what the larger one's constructor says.
    auto small = Layers({{4, {}}, {2, {0}}});
    NeuralNetwork nn(small.data(), 2, true);
    EXPECT_EQ(nn.feedForward({{0, {1, 2, 3, 4}}}).size(), 2u);
    EXPECT_EQ("The Vulkan device cannot hold this network: " + nn.deviceCannotHold(layers), reason);
    EXPECT_EQ(nn.deviceCannotHold(DefaultLayers()), "");
    EXPECT_EQ(nn.deviceCannotHold(Layers({{65536, {}}, {2048, {0}}, {300, {1}}})), "") << "held in pieces";
}

// The figure of each layer is the mean absolute change of exactly its
// weights and biases in that step: a layer that reads two layers, and one
// that reads the input alone (whose errors the output's backward pass wrote).
TEST(Gpu, LastMeanUpdateIsTheMeanChangeOfEachLayersParameters) {
    const std::vector<std::vector<LayerStructure_t>> lists = {
        Layers({{40, {}}, {24, {0}}, {10, {1}}}),
        Layers({{16, {}}, {12, {0}}, {8, {0, 1}}, {6, {2}}}),
    };
    for (const auto& layers : lists) {
        Net net(layers);
        const NetworkInput inputs = RandomInputs(layers, 11);
        const size_t count = net.nn.getParameterCount();
        std::vector<float> before(count), after(count);
        net.nn.readParameters(0, count, before.data());
        const double lr = 0.3;
        net.nn.train(inputs, OneHot(layers.back().size, 3), lr);
        net.nn.readParameters(0, count, after.data());
        const size_t weights = net.nn.getWeightCount();
        for (size_t i = 0; i < layers.size(); ++i) {
            SCOPED_TRACE("layer " + std::to_string(i) + " of " + std::to_string(layers.size()));
            if (layers[i].sources.empty()) {
                EXPECT_EQ(net.nn.lastMeanUpdate(static_cast<int>(i), lr), 0.0);
                continue;
            }
            const size_t n = static_cast<size_t>(layers[i].size);
            size_t m = 0;
            for (int32_t s : layers[i].sources) m += static_cast<size_t>(layers[s].size);
            double change = 0.0;
            auto addChange = [&](size_t from, size_t length) {
                for (size_t k = from; k < from + length; ++k) change += std::fabs(double(after[k]) - before[k]);
            };
            const LayerLayout& l = net.nn.layout().layers[i];
            addChange(static_cast<size_t>(l.firstWeight), n * m);
            addChange(weights + static_cast<size_t>(l.firstBias), n);
            const double expected = change / static_cast<double>(n * (m + 1));
            ASSERT_GT(expected, 1e-5) << "the step changed the layer noticeably";
            EXPECT_NEAR(net.nn.lastMeanUpdate(static_cast<int>(i), lr), expected, expected * 1e-3);
        }
    }
}

// The values each layer holds after a pass are the reference's, the output
// layer's being lastOutputs.
TEST(Gpu, LastValuesAreEachLayersValuesOfTheLastPass) {
    const auto layers = Layers({{16, {}}, {12, {0}}, {8, {0, 1}}, {6, {2}}});
    Net net(layers);
    ReferenceNet ref(net.nn);
    const NetworkInput inputs = RandomInputs(layers, 21);
    net.nn.feedForward(inputs);
    ref.forward(inputs);
    for (size_t i = 0; i < layers.size(); ++i) {
        const std::vector<double> expected(ref.O.begin() + ref.first(i), ref.O.begin() + ref.first(i) + layers[i].size);
        EXPECT_TRUE(AllNear(net.nn.lastValues(static_cast<int>(i)), expected, 1e-5)) << "layer " << i;
    }
    EXPECT_EQ(net.nn.lastValues(3), net.nn.lastOutputs());
    EXPECT_GE(net.nn.storageBufferLimit(), uint64_t(1) << 27) << "Vulkan guarantees 128 MiB at least";
}

// A buffer that no storage buffer range of the device can bind is refused
// when the network is built, with the reason, before a weight is drawn.
TEST(Gpu, ANetworkBeyondTheStorageBufferRangeIsRefused) {
    struct RangeCase {
        std::vector<LayerStructure_t> layers;
        const char* reason;
    };
    const RangeCase cases[] = {
        {Layers({{16, {}}, {20, {0}}, {8, {1}}}),
         "layer 1 needs 1280 bytes of weights, and 64 of its rows take more than the 1024 bytes a shader of the "
         "device reads from one storage buffer"},
        {Layers({{300, {}}, {2, {0}}}),
         "its value buffer needs 1208 bytes, more than the 1024 bytes a shader of the device reads from one storage "
         "buffer"},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.reason);
        std::srand(11);
        const int firstDraw = std::rand();
        std::srand(11);
        std::vector<LayerStructure_t> layers = c.layers;
        try {
            NeuralNetwork nn(layers.data(), static_cast<int>(layers.size()), true,
                             WeightReads::TexelBufferWhereSupported, 1024);
            FAIL() << "the network was built";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("The Vulkan device cannot hold this network: ") + c.reason);
        }
        EXPECT_EQ(std::rand(), firstDraw) << "weights were drawn";
    }
}
