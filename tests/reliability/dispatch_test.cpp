// What a training step records, once a step before it has run: a forward and
// an update dispatch per computed layer, the output error, and a backward
// dispatch per computed layer that reads a computed layer (nothing reads an
// input layer's errors); except that a layer fed by input layers alone
// leaves its update to its next forward pass, which applies the one the step
// before left (mode 9), an output layer of at most 2^17 weights gets one
// output-step dispatch in place of its forward, error, backward and update
// dispatches, a larger one's forward dispatch also gives its errors (and its
// update the errors of a source that reads input layers only), and a layer
// beyond one storage range has a dispatch per piece of its rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "Ondari/core.h"
#include "Ondari/shader_modes.h"
#include "tests/reliability/vulkan_faults.h"

namespace {

struct StepCase {
    const char* name;
    std::vector<LayerStructure_t> layers;
    uint64_t storageRange;  // 0: the device's
    // Dispatches of modes 0 to 9 of the second of two steps, in mode order.
    std::vector<int> dispatches;
};

TEST(TrainingStep, RecordsNoBackwardPassForALayerFedByInputLayersAloneAndASmallOutputLayerInOneDispatch) {
    // Modes: forward, error, backward, update, output step, scores, scores with errors, backward added, update with
    // the backward's sums, the kept update and then forward.
    const std::vector<StepCase> cases = {
        {"input, hidden, output", {{6, {}}, {5, {0}}, {3, {1}}}, 0, {0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"two hidden layers", {{6, {}}, {5, {0}}, {4, {1}}, {3, {2}}}, 0, {1, 0, 1, 1, 1, 0, 0, 0, 0, 1}},
        {"output fed by the input alone", {{6, {}}, {3, {0}}}, 0, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {"two inputs, then a layer of both",
         {{4, {}}, {2, {}}, {5, {0, 1}}, {3, {2}}},
         0,
         {0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"a layer of an input and a hidden layer", {{4, {}}, {5, {0}}, {3, {0, 1}}}, 0, {0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"an output layer of exactly 2^17 weights",
         {{8, {}}, {512, {0}}, {256, {1}}},
         0,
         {0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"an output layer of more than 2^17 weights",
         {{8, {}}, {512, {0}}, {300, {1}}},
         0,
         {0, 0, 0, 0, 0, 0, 1, 0, 1, 1}},
        // Layer 2's 200 rows of 12 weights in pieces of 64 rows, in ranges of 4096 bytes.
        {"a hidden layer in four pieces",
         {{16, {}}, {12, {0}}, {200, {1}}, {4, {2}}},
         4096,
         {4, 0, 1, 4, 1, 0, 0, 3, 0, 1}},
        {"the output layer in four pieces", {{16, {}}, {8, {0}}, {200, {1}}}, 4096, {0, 0, 1, 4, 0, 0, 4, 3, 0, 1}},
        // Layer 1's 512 rows of 1024 weights in pieces in ranges of 1 MiB, the output layer's 153600 weights in one.
        {"a source in pieces", {{1024, {}}, {512, {0}}, {300, {1}}}, 1 << 20, {0, 0, 0, 0, 0, 0, 1, 0, 1, 3}},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LayerStructure_t> layers = c.layers;
        NeuralNetwork nn(layers.data(), static_cast<int>(layers.size()), true, WeightReads::TexelBufferWhereSupported,
                         c.storageRange);
        NetworkInput input;
        for (size_t i = 0; i < layers.size(); ++i)
            if (layers[i].sources.empty()) input[static_cast<int>(i)].assign(layers[i].size, 0.5);
        std::vector<double> target(layers.back().size, 0.0);
        target[0] = 1.0;
        nn.train(input, target, 0.1);
        ResetRecordedDispatches();
        nn.train(input, target, 0.1);
        for (uint32_t mode = 0; mode < c.dispatches.size(); ++mode)
            EXPECT_EQ(RecordedDispatches(mode), c.dispatches[mode]) << "mode " << mode;
    }
}

// The update a step leaves is applied once, by whichever comes first: the
// next pass (in its forward dispatch) or a reader or writer of the
// parameters (a dispatch of its own); with nothing left, a pass is a plain
// forward pass.
TEST(TrainingStep, TheUpdateItLeavesIsAppliedOnceByTheNextPassOrParameterAccess) {
    std::vector<LayerStructure_t> layers = {{16, {}}, {12, {0}}, {4, {1}}};
    NeuralNetwork nn(layers.data(), static_cast<int>(layers.size()), true);
    const NetworkInput input = {{0, std::vector<double>(16, 0.5)}};
    const std::vector<double> target = {1.0, 0.0, 0.0, 0.0};
    float weight = 0.0f;
    const struct {
        const char* name;
        std::function<void()> access;
        int forwards, keptForwards, updates;
    } cases[] = {
        {"a forward pass", [&] { nn.feedForward(input); }, 2, 1, 0},
        {"reading parameters", [&] { nn.readParameters(0, 1, &weight); }, 1, 0, 1},
        {"writing parameters", [&] { nn.writeParameters(0, 1, &weight); }, 1, 0, 1},
        {"the host copies", [&] { nn.syncToCPU(); }, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nn.train(input, target, 0.1);
        ResetRecordedDispatches();
        c.access();
        c.access();
        nn.feedForward(input);  // the output layer's forward pass is mode 5
        EXPECT_EQ(RecordedDispatches(MODE_FORWARD), c.forwards) << "the hidden layer's plain forward passes";
        EXPECT_EQ(RecordedDispatches(MODE_KEPT_UPDATE_FORWARD), c.keptForwards);
        EXPECT_EQ(RecordedDispatches(MODE_UPDATE), c.updates);
    }
}

}  // namespace
