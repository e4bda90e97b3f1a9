// Behaviour that must not end the process or that guards it: a missing or
// empty shader file, and layer lists or host-only networks that must not
// reach Vulkan at all.

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "tests/engine/test_util.h"

namespace fs = std::filesystem;

namespace {

fs::path FreshDir(const char* name) {
    fs::path dir = fs::temp_directory_path() / (std::string("ondari-engine-") + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "Ondari");
    return dir;
}

void BuildSmallNetwork() {
    auto layers = Layers({{4, {}}, {2, {0}}});
    NeuralNetwork nn(layers.data(), 2, true);
}

// Points the Vulkan loader at no driver: any instance creation then fails.
void HideVulkanDrivers() {
    setenv("VK_ICD_FILENAMES", "/nonexistent/ondari-no-driver.json", 1);
    setenv("VK_DRIVER_FILES", "/nonexistent/ondari-no-driver.json", 1);
}

// The outputs of each of a few training steps on long and short windows of
// the first layer, then the weights, from the same initial weights each time.
std::vector<std::vector<double>> TrainOnWindows(std::vector<LayerStructure_t> layers) {
    std::srand(5);
    NeuralNetwork nn(layers.data(), static_cast<int>(layers.size()), true);
    const size_t n = static_cast<size_t>(layers[0].size);
    std::vector<std::vector<double>> results;
    for (size_t end : {n, n / 10 + 3, size_t{1}, n - 2}) {
        std::vector<double> window(n, 0.0);
        for (size_t k = 0; k < end; ++k) window[k] = std::sin(static_cast<double>(k + end));
        nn.train({{0, window}}, OneHot(static_cast<size_t>(layers.back().size), 1), 0.1);
        results.push_back(nn.lastOutputs());
    }
    nn.syncToCPU();
    results.emplace_back(nn.getWeights().begin(), nn.getWeights().end());
    return results;
}

}  // namespace

class Process : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The network throws, and the process goes on; only a file that cannot be
// opened is named on standard error. (Start-up turns the throw into the end
// of the process.)
TEST_F(Process, MissingOrEmptyShaderFileThrowsWithItsReason) {
    const struct {
        const char* name;
        bool emptyFile;
        const char* stderrText;
    } cases[] = {{"missing", false, "ERROR: Cannot open file: Ondari/shader.comp.spv\n"}, {"empty", true, ""}};
    const fs::path root = fs::current_path();
    for (const auto& c : cases) {
        const fs::path dir = FreshDir(c.name);
        if (c.emptyFile) std::ofstream(dir / "Ondari" / "shader.comp.spv").close();
        fs::current_path(dir);
        testing::internal::CaptureStderr();
        try {
            BuildSmallNetwork();
            ADD_FAILURE() << c.name << ": the network was built";
        } catch (const EngineUnavailable& e) {
            EXPECT_STREQ(e.what(), "Failed to load shader.comp.spv!") << c.name;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText) << c.name;
        fs::current_path(root);
        fs::remove_all(dir);
    }
}

TEST_F(Process, NoVulkanCallWithoutGpuOrForARefusedList) {
    auto run = [] {
        HideVulkanDrivers();
        auto layers = DefaultLayers();
        NeuralNetwork host(layers.data(), 3, false);
        if (!host.feedForward({}).empty() || host.train({}, std::vector<double>(300, 0.0), 0.01) != 0.0) std::exit(2);
        auto bad = Layers({{4, {}}, {2, {5}}});
        try {
            NeuralNetwork refused(bad.data(), 2, true);
        } catch (const std::invalid_argument&) {
            std::exit(0);
        }
        std::exit(3);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// A network whose GPU side cannot be brought up still takes its rand() draws,
// so the network built after it gets the weights it would have had anyway.
TEST_F(Process, FailedGpuBringUpStillTakesItsDraws) {
    auto run = [] {
        HideVulkanDrivers();
        auto layers = Layers({{5, {}}, {3, {0}}});
        std::srand(7);
        try {
            NeuralNetwork failed(layers.data(), 2, true);
            std::exit(2);
        } catch (const std::system_error&) {  // Vulkan-Hpp's failure of vk::createInstance
        }
        NeuralNetwork next(layers.data(), 2, false);
        std::srand(7);
        NeuralNetwork first(layers.data(), 2, false), second(layers.data(), 2, false);
        std::exit(next.getWeights() == second.getWeights() ? 0 : 3);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// lavapipe's pool wakes all its threads for every dispatch; the first network
// caps it on machines larger than the cap, and leaves a user's count alone.
// The CPU driver's pool gets as many threads as the first network's widest
// dispatch has blocks of rows, 2 to 12, on a machine with more cores than that.
TEST_F(Process, CpuDriverThreadsCappedUnlessTheUserSetThem) {
    const unsigned cores = std::thread::hardware_concurrency();
    auto capped = [cores](unsigned threads) { return cores > threads ? std::to_string(threads) : std::string(); };
    const struct {
        const char* name;
        const char* userSetting;
        std::vector<LayerStructure_t> layers;
        std::string expected;
    } cases[] = {
        {"one workgroup a dispatch", nullptr, Layers({{4, {}}, {2, {0}}}), capped(2)},
        // 250 neurons, and the output layer's backward over 250 inputs: 4 workgroups of 64.
        {"four workgroups", nullptr, Layers({{16, {}}, {250, {0}}, {2, {1}}}), capped(4)},
        {"the default network's eight", nullptr, Layers({{16, {}}, {512, {0}}, {2, {1}}}), capped(8)},
        {"more than twelve", nullptr, Layers({{16, {}}, {3000, {0}}, {2, {1}}}), capped(12)},
        {"the user's own", "3", Layers({{4, {}}, {2, {0}}}), "3"},
    };
    for (const auto& c : cases) {
        auto run = [&c] {
            if (c.userSetting)
                setenv("LP_NUM_THREADS", c.userSetting, 1);
            else
                unsetenv("LP_NUM_THREADS");
            {
                std::vector<LayerStructure_t> layers = c.layers;
                NeuralNetwork nn(layers.data(), static_cast<int>(layers.size()), true);
            }  // released before exit, which skips the destructors of locals
            const char* now = std::getenv("LP_NUM_THREADS");
            std::exit(std::string(now ? now : "") == c.expected ? 0 : 2);
        };
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "") << c.name;
    }
}

// A shader written to the push-constant block without its last field,
// valueExtent, and without the output step runs in a pipeline whose range
// holds it, reads whole windows, gets the output layer's four dispatches and
// computes exactly what today's shader does in one.
TEST_F(Process, AShaderWithoutTheValueExtentFieldOrTheOutputStepComputesTheSame) {
    const struct {
        const char* name;
        std::vector<LayerStructure_t> layers;
    } cases[] = {
        {"vector path", Layers({{512, {}}, {24, {0}}, {8, {1}}})},
        {"plain path", Layers({{257, {}}, {9, {0}}, {5, {1}}})},
    };
    const fs::path root = fs::current_path();
    const fs::path dir = FreshDir("old-push-block");
    fs::copy_file(ONDARI_OLD_PUSH_BLOCK_SHADER, dir / "Ondari" / "shader.comp.spv");
    for (const auto& c : cases) {
        const std::vector<std::vector<double>> today = TrainOnWindows(c.layers);
        fs::current_path(dir);
        const std::vector<std::vector<double>> old = TrainOnWindows(c.layers);
        fs::current_path(root);
        EXPECT_TRUE(old == today) << c.name;
    }
    // It applies tanh to every hidden layer, so it builds no network that asks for another.
    std::vector<LayerStructure_t> relu = Layers({{512, {}}, {24, {0}}, {8, {1}}});
    relu[1].activation = Activation::ReLU;
    fs::current_path(dir);
    try {
        NeuralNetwork nn(relu.data(), 3, true);
        ADD_FAILURE() << "built";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot build the network: the compute shader applies Tanh to every hidden layer, and layer 1 "
                  "applies ReLU");
    }
    fs::current_path(root);
    fs::remove_all(dir);
}
