// What one training step records: a forward and an update dispatch per
// computed layer, the output error, and a backward dispatch per computed
// layer that reads a computed layer (nothing reads an input layer's errors);
// except that an output layer of at most 2^18 weights gets one output-step
// dispatch in place of its forward, error, backward and update dispatches.

#include <gtest/gtest.h>

#include <vector>

#include "Ondari/core.h"
#include "Ondari/shader_modes.h"
#include "tests/reliability/vulkan_faults.h"

namespace {

struct StepCase {
    const char* name;
    std::vector<LayerStructure_t> layers;
    int computed;   // layers with sources
    int backwards;  // computed layers that read a computed layer, but an output layer in one step
    bool oneStep;   // the output layer in one dispatch
};

TEST(TrainingStep, RecordsNoBackwardPassForALayerFedByInputLayersAloneAndASmallOutputLayerInOneDispatch) {
    const std::vector<StepCase> cases = {
        {"input, hidden, output", {{6, {}}, {5, {0}}, {3, {1}}}, 2, 0, true},
        {"two hidden layers", {{6, {}}, {5, {0}}, {4, {1}}, {3, {2}}}, 3, 1, true},
        {"output fed by the input alone", {{6, {}}, {3, {0}}}, 1, 0, true},
        {"two inputs, then a layer of both", {{4, {}}, {2, {}}, {5, {0, 1}}, {3, {2}}}, 2, 0, true},
        {"a layer of an input and a hidden layer", {{4, {}}, {5, {0}}, {3, {0, 1}}}, 2, 0, true},
        {"an output layer of more than 2^18 weights", {{8, {}}, {512, {0}}, {520, {1}}}, 2, 1, false},
    };
    for (const StepCase& c : cases) {
        std::vector<LayerStructure_t> layers = c.layers;
        NeuralNetwork nn(layers.data(), static_cast<int>(layers.size()), true);
        NetworkInput input;
        for (size_t i = 0; i < layers.size(); ++i)
            if (layers[i].sources.empty()) input[static_cast<int>(i)].assign(layers[i].size, 0.5);
        std::vector<double> target(layers.back().size, 0.0);
        target[0] = 1.0;
        ResetRecordedDispatches();
        nn.train(input, target, 0.1);
        const int separate = c.computed - (c.oneStep ? 1 : 0);
        EXPECT_EQ(RecordedDispatches(MODE_FORWARD), separate) << c.name;
        EXPECT_EQ(RecordedDispatches(MODE_OUTPUT_ERROR), c.oneStep ? 0 : 1) << c.name;
        EXPECT_EQ(RecordedDispatches(MODE_BACKWARD), c.backwards) << c.name;
        EXPECT_EQ(RecordedDispatches(MODE_UPDATE), separate) << c.name;
        EXPECT_EQ(RecordedDispatches(MODE_OUTPUT_STEP), c.oneStep ? 1 : 0) << c.name;
    }
}

}  // namespace
