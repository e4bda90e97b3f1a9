// ondari-bench's --architecture FILE: each command that builds or checks a
// network takes the one an architecture file holds, read as "Load Arch"
// reads it, and refuses a file that Load Arch refuses.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ondari/core.h"
#include "editor/model/graph.h"
#include "formats/onnx_model.h"
#include "formats/weights_file.h"
#include "tests/support/run_and_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The start-up input layer (512 ids of 128 values), `hidden` neurons, `outputs` outputs.
std::vector<LayerStructure_t> SmallNetwork(int hidden, int outputs) {
    return {{65536, {}}, {hidden, {0}}, {outputs, {1}}};
}

class BenchArchitectureTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* studio = std::getenv("ONDARI_STUDIO");
        if (!studio) GTEST_SKIP() << "ONDARI_STUDIO does not name the studio (ctest sets it)";
        bench = fs::absolute(fs::path(studio).parent_path() / "ondari-bench").string();
        dir.Write("d.txt", "[USER]Привет, как дела?[AI]Приветик! У меня все хорошо.[EOS]\n");
        ASSERT_EQ(NodeEditor::WriteArchitectureFile(SmallNetwork(8, 300), dir.File("small.txt")), "");
        ASSERT_EQ(NodeEditor::WriteArchitectureFile(SmallNetwork(4, 300), dir.File("other.txt")), "");
    }

    // What the command printed, standard error too; `status` gets its exit status.
    std::string Run(const std::string& arguments, int& status) {
        const std::string out = RunAndCapture(bench + " " + arguments, status);
        status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return out;
    }

    TempDir dir;
    std::string bench;
};

// Load Arch's refusals, the same for every command, before it does anything else.
TEST_F(BenchArchitectureTest, EachCommandRefusesAFileThatLoadArchRefusesWithItsReason) {
    const std::string d = dir.File("d.txt");
    int saved = 0;
    const std::string learned = Run("learn --dataset " + d + " --epochs 0 --save " + dir.File("w.bin"), saved);
    ASSERT_EQ(saved, 0) << learned;
    ASSERT_EQ(ExportOnnx(SmallNetwork(8, 300), std::vector<float>(65536 * 8 + 8 * 300), std::vector<float>(8 + 300),
                         dir.File("m.onnx")),
              "");
    const struct {
        const char* name;
        std::string text;
        std::string reason;
    } files[] = {
        {"garbage.txt", "not an architecture\n", "it holds no readable architecture"},
        {"missing.txt", "", "cannot open it"},
        {"input.txt", "[LAYER 0]\nsize=1000\n[LAYER 1]\nsize=300\nsources=0\n",
         "layer 0 has no sources, so it is an input layer, but it has 1000 values where the input gives 65536"},
        {"loop.txt", "[LAYER 0]\nsize=65536\n[LAYER 1]\nsize=300\nsources=1\n", "layer 1"},
    };
    const struct {
        const char* command;
        std::string arguments;
    } commands[] = {
        {"learn", "--dataset " + d + " --epochs 1"},
        {"speed", "--runs 1"},
        {"reply", "--weights " + dir.File("w.bin") + " --line hi"},
        {"export", "--weights " + dir.File("w.bin") + " --out " + dir.File("out.onnx")},
        {"windows", "--dataset " + d + " --onnx " + dir.File("m.onnx") + " --out " + dir.File("windows")},
    };
    for (const auto& f : files) {
        const std::string path = f.text.empty() ? dir.File(f.name) : dir.Write(f.name, f.text);
        for (const auto& c : commands) {
            SCOPED_TRACE(std::string(c.command) + " with " + f.name);
            int status = 0;
            const std::string out = Run(std::string(c.command) + " " + c.arguments + " --architecture " + path, status);
            EXPECT_EQ(status, 1) << out;
            EXPECT_EQ(out.find(std::string("ondari-bench ") + c.command + ": " + path + ": " + f.reason), 0u) << out;
        }
    }
    EXPECT_FALSE(fs::exists(dir.File("out.onnx")));
    EXPECT_FALSE(fs::exists(dir.File("windows")));
}

// learn trains the file's network (its layers' parameters show in the epoch
// line), and the weights it saves are those of that network: reply, export
// and windows take them with the same file and refuse them with another.
TEST_F(BenchArchitectureTest, TheFilesNetworkIsTrainedAndItsWeightsAreTakenWithItAlone) {
    const std::string d = dir.File("d.txt");
    const std::string small = " --architecture " + dir.File("small.txt");
    const std::string other = " --architecture " + dir.File("other.txt");
    int status = 0;
    std::string out = Run("learn --dataset " + d + " --epochs 1 --save " + dir.File("w.bin") + small, status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("| L1 524296 parameters, mean update "), std::string::npos) << out;
    EXPECT_NE(out.find("| L2 2700 parameters, mean update "), std::string::npos) << out;

    // Without an architecture file, the network the weights file records.
    for (const std::string& architecture : {small, std::string()}) {
        out = Run("reply --weights " + dir.File("w.bin") + " --line Привет" + architecture, status);
        EXPECT_EQ(status, 0) << architecture << ": " << out;
        EXPECT_NE(out.find("\nreply: "), std::string::npos) << out;
    }
    out = Run("reply --weights " + dir.File("w.bin") + " --line Привет" + other, status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("the file is for another architecture: layer 1 has 8 neurons in the file"), std::string::npos)
        << out;

    out = Run("export --inputs values --weights " + dir.File("w.bin") + " --out " + dir.File("m.onnx") + other, status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("layer 1 has 8 neurons in the file but 4 in the network (the network of " +
                       dir.File("other.txt") + ")"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(dir.File("m.onnx")));
    out = Run("export --inputs values --weights " + dir.File("w.bin") + " --out " + dir.File("m.onnx") + small, status);
    ASSERT_EQ(status, 0) << out;

    out = Run("windows --dataset " + d + " --onnx " + dir.File("m.onnx") + " --out " + dir.File("w") + other, status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("(the network of " + dir.File("other.txt") + ")"), std::string::npos) << out;
    out = Run("windows --dataset " + d + " --onnx " + dir.File("m.onnx") + " --out " + dir.File("w") + small, status);
    EXPECT_EQ(status, 0) << out;
}

// Given a weights file and no architecture file, learn and reply build the
// network the weights file records, its activations included.
TEST_F(BenchArchitectureTest, WithoutAnArchitectureFileTheWeightsFilesNetworkIsBuilt) {
    std::vector<LayerStructure_t> relu = SmallNetwork(8, 300);
    relu[1].activation = Activation::ReLU;
    ASSERT_EQ(NodeEditor::WriteArchitectureFile(relu, dir.File("relu.txt")), "");
    const std::string d = dir.File("d.txt");
    int status = 0;
    std::string out = Run("learn --dataset " + d + " --epochs 1 --save " + dir.File("relu.bin") + " --architecture " +
                              dir.File("relu.txt"),
                          status);
    ASSERT_EQ(status, 0) << out;
    out = Run(
        "learn --dataset " + d + " --epochs 1 --weights " + dir.File("relu.bin") + " --save " + dir.File("again.bin"),
        status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("| L1 524296 parameters, mean update "), std::string::npos) << out;
    std::vector<LayerStructure_t> saved;
    ASSERT_EQ(ReadWeightsLayerList(dir.File("again.bin"), saved), "");
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[1].activation, Activation::ReLU);
    out = Run("reply --weights " + dir.File("again.bin") + " --line Привет", status);
    EXPECT_EQ(status, 0) << out;
    // The start-up network's architecture, given, is not the file's.
    out = Run("reply --weights " + dir.File("again.bin") + " --line Привет --architecture " + dir.File("small.txt"),
              status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("layer 1 applies ReLU in the file but Tanh in the network"), std::string::npos) << out;
    out = Run("reply --weights " + dir.File("d.txt") + " --line Привет", status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(dir.File("d.txt") + ": not a weights file"), std::string::npos) << out;
}

// As the studio's start-up grows a file's output layer that has fewer units
// than the vocabulary has entries (a file written before words were added).
TEST_F(BenchArchitectureTest, AnOutputLayerSmallerThanTheVocabularyGrowsToIt) {
    ASSERT_EQ(NodeEditor::WriteArchitectureFile(SmallNetwork(8, 100), dir.File("few.txt")), "");
    int status = 0;
    const std::string out =
        Run("learn --dataset " + dir.File("d.txt") + " --epochs 1 --architecture " + dir.File("few.txt"), status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("| L2 2700 parameters"), std::string::npos) << "300 outputs of 9 values each\n" << out;
}

TEST_F(BenchArchitectureTest, SpeedTimesTheFilesNetworkAndNamesThePoolsThreads) {
    int status = 0;
    const std::string out = Run("speed --runs 1 --architecture " + dir.File("small.txt"), status);
    EXPECT_EQ(status, 0) << out;
    for (const char* figure : {"chat train_steps_per_s: ", "full forward_per_s: ", "reply_20_ms: ",
                               "weights_read_threads: ", "weights_read_ms: "})
        EXPECT_NE(out.find(figure), std::string::npos) << figure << " in\n" << out;
    const std::string dump =
        Run("speed --dump " + dir.File("dump") + " --architecture " + dir.File("small.txt"), status);
    EXPECT_EQ(status, 2) << dump;
    EXPECT_FALSE(fs::exists(dir.File("dump")));
}

}  // namespace
