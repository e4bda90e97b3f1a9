#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ondari/token/token.h"
#include "data/prep_input.h"
#include "data/settings.h"

namespace {

constexpr int kZero = -100;  // marks a zero slot in an expected window

// A context of 8 tokens, 2 values per token, and an embedding table whose
// row k is (k + 1, -(k + 1)), so every slot shows which token filled it.
class PrepInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedContext = UI_CONTEXT;
        savedEmbed = UI_EMBED;
        UI_CONTEXT = 8;
        UI_EMBED = 2;
        for (int k = 0; k < 10; ++k) emb.matrix[k] = {k + 1.0, -(k + 1.0)};
    }
    void TearDown() override {
        UI_CONTEXT = savedContext;
        UI_EMBED = savedEmbed;
    }

    static std::vector<double> Slots(const std::vector<int>& slots) {
        std::vector<double> values;
        for (int id : slots) {
            const bool zero = id == kZero || id < 0 || id >= 10;
            values.push_back(zero ? 0.0 : id + 1.0);
            values.push_back(zero ? 0.0 : -(id + 1.0));
        }
        return values;
    }
    static std::vector<int> Range(int first, int last) {
        std::vector<int> ids;
        for (int id = first; id <= last; ++id) ids.push_back(id % 10);
        return ids;
    }
    static std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    static std::vector<int> Zeros(int count) { return std::vector<int>(count, kZero); }

    Embedder emb{10, 2};
    std::vector<LayerStructure_t> layers;
    int32_t savedContext = 0;
    int32_t savedEmbed = 0;
};

struct WindowCase {
    const char* name;
    int branch;
    int tokenCount;  // tokens 0, 1, 2, ... (id = position % 10)
    std::vector<int> slots;
};

TEST_F(PrepInputTest, WindowOfEachKindOfInputLayer) {
    const std::vector<WindowCase> cases = {
        {"unbranched, empty", -1, 0, Zeros(8)},       {"unbranched, short", -1, 3, Concat(Range(0, 2), Zeros(5))},
        {"unbranched, exact", -1, 8, Range(0, 7)},    {"unbranched, long", -1, 12, Range(4, 11)},
        {"branch 1, empty", 1, 0, Zeros(4)},          {"branch 1, short", 1, 3, Concat(Range(0, 2), Zeros(1))},
        {"branch 1, between", 1, 6, Range(2, 5)},     {"branch 1, long", 1, 12, Range(8, 11)},
        {"branch 0, empty", 0, 0, Zeros(4)},          {"branch 0, short", 0, 3, Concat(Range(0, 2), Zeros(1))},
        {"branch 0, between", 0, 6, Range(0, 3)},     {"branch 0, long", 0, 12, Range(4, 7)},
        {"branch 2 as branch 0", 2, 12, Range(4, 7)},
    };
    for (const WindowCase& c : cases) {
        // Each layer is as large as its window, as the editor makes it.
        layers = {LayerStructure_t(2 * static_cast<int32_t>(c.slots.size()), {})};
        layers[0].branch = c.branch;
        const NetworkInput inputs = PrepInput(layers, Range(0, c.tokenCount - 1), emb);
        ASSERT_EQ(inputs.size(), 1u) << c.name;
        EXPECT_EQ(inputs.at(0), Slots(c.slots)) << c.name;
    }
}

// The sizes settings may change after the network was built (until the
// architecture is applied again): the layer still gets one value per neuron,
// its window cut to the layer or followed by zeros, so that no value of an
// earlier pass stays in it.
TEST_F(PrepInputTest, EveryValueOfTheLayerIsWrittenWhateverTheSettings) {
    layers = {LayerStructure_t(16, {})};
    UI_CONTEXT = 4;  // a window of 8 values
    EXPECT_EQ(PrepInput(layers, Range(0, 5), emb).at(0), Slots(Concat(Range(2, 5), Zeros(4))));
    layers[0].branch = 1;  // half of it
    EXPECT_EQ(PrepInput(layers, Range(0, 5), emb).at(0), Slots(Concat(Range(4, 5), Zeros(6))));
    UI_CONTEXT = 12;  // a window of 24 values into 16
    layers[0].branch = -1;
    EXPECT_EQ(PrepInput(layers, Range(0, 11), emb).at(0), Slots(Range(0, 7)));
    layers = {LayerStructure_t(3, {})};  // a cut inside a token's values
    EXPECT_EQ(PrepInput(layers, {1, 2}, emb).at(0), (std::vector<double>{2, -2, 3}));
}

TEST_F(PrepInputTest, OutOfRangeIdsTakeAZeroSlot) {
    layers = {LayerStructure_t(16, {})};
    EXPECT_EQ(PrepInput(layers, {3, -1, 10, 4}, emb).at(0), Slots({3, kZero, kZero, 4, kZero, kZero, kZero, kZero}));
}

TEST_F(PrepInputTest, OnlyInputLayersGetAnEntry) {
    layers = {LayerStructure_t(8, {}), LayerStructure_t(8, {}), LayerStructure_t(4, {0, 1}), LayerStructure_t(2, {2})};
    layers[0].branch = 0;
    layers[1].branch = 1;
    const NetworkInput inputs = PrepInput(layers, Range(0, 11), emb);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs.at(0), Slots(Range(4, 7)));
    EXPECT_EQ(inputs.at(1), Slots(Range(8, 11)));

    layers = {LayerStructure_t(4, {1}), LayerStructure_t(4, {0})};
    EXPECT_TRUE(PrepInput(layers, Range(0, 3), emb).empty());
}

TEST_F(PrepInputTest, ZeroSlotsFollowTheCurrentEmbeddingWidth) {
    layers = {LayerStructure_t(22, {})};
    UI_EMBED = 3;
    std::vector<double> expected = {1, -1, 2, -2};
    expected.resize(4 + 6 * 3, 0.0);  // six zero slots of three values
    EXPECT_EQ(PrepInput(layers, {0, 1}, emb).at(0), expected);
}

TEST_F(PrepInputTest, ContextKeepsTheLastUiContextIds) {
    std::vector<int> context = Range(0, 6);
    AppendToContext(context, 7);
    EXPECT_EQ(context, Range(0, 7));
    AppendToContext(context, 8);
    EXPECT_EQ(context, Range(1, 8));
}

}  // namespace
