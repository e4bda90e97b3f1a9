// ondari-bench reply: the reply of a weights file of the start-up network,
// with the likeliest ids of every step, as the studio's chat composes it.

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "data/chat_text.h"
#include "data/settings.h"
#include "formats/weights_file.h"
#include "tests/support/run_and_capture.h"
#include "tests/support/temp_dir.h"
#include "training/reply.h"

namespace {

namespace fs = std::filesystem;

// Composes replies in this process and checks that the bench, run as a separate program on the
// same saved weights, prints the same steps and text. The fixture builds the network and saves it,
// and both sides then get the same line and sampling values. A second test feeds the bench bad
// options and a missing weights file, and checks the complaint and the exit status.
const char* const kLine = "Привет, как дела?";

// The start-up network with weights of its own, saved for the bench and kept
// here to compose the same replies.
class BenchReplyTest : public ::testing::Test {
protected:
    // A skip here also skips the test body, so `nn` is not used while null. The random seed is set
    // before the network is built, as it could not affect the construction afterwards.
    void SetUp() override {
        const char* studio = std::getenv("ONDARI_STUDIO");
        if (!studio) GTEST_SKIP() << "ONDARI_STUDIO does not name the studio (ctest sets it)";
        bench = (fs::path(studio).parent_path() / "ondari-bench").string();
        std::srand(7);
        nn = std::make_unique<NeuralNetwork>(layers.data(), static_cast<int>(layers.size()), true);
        ASSERT_EQ(SaveWeights(net(), dir.File("w.bin"), VocabularyStampOf(tok)), "");
    }

    // The mutex cannot be copied, so the handle refers to the fixture's own lock and must not
    // outlive it. `nn` must already be set.
    GuardedNetwork net() { return {*nn, passLock}; }

    // The quotes keep the line, spaces included, as one argument. The options come last, so a bare
    // "--seed" really has no value after it.
    std::string RunBench(const std::string& options, int& status) {
        return RunAndCapture(bench + " reply --weights " + dir.File("w.bin") + " --line '" + kLine + "' " + options,
                             status);
    }

    TempDir dir;
    std::string bench;
    Tokenizer tok;
    Settings settings;
    // Built from `settings`, as `emb` is, so both must stay declared after it: members are
    // initialised in order of declaration.
    std::vector<LayerStructure_t> layers = DefaultLayerList(settings);
    Embedder emb{settings.UI_VOCAB, settings.UI_EMBED};
    std::mutex passLock;
    std::unique_ptr<NeuralNetwork> nn;
};

// The steps' lines follow one another in the output, each step's likeliest
// ids best first with the chosen one marked, then the reply.
TEST_F(BenchReplyTest, PrintsEachStepsLikeliestIdsAndTheReplyOfTheChat) {
    for (const auto& [options, sampling] : std::vector<std::pair<std::string, Sampling>>{
             {"", Sampling{}}, {"--temperature 1.5 --top-k 40 --seed 77", Sampling{1.5, 40, 77}}}) {
        const Reply reply = ComposeReply(net(), layers, tok, emb, kLine, settings, sampling);
        int status = 0;
        const std::string out = RunBench(options, status);
        EXPECT_EQ(status, 0) << out;
        size_t at = 0;
        for (size_t i = 0; i < reply.steps.size(); ++i) {
            at = out.find("step " + std::to_string(i + 1), at);
            ASSERT_NE(at, std::string::npos) << options << ": no step " << i + 1 << " in\n" << out;
            for (const TokenChance& chance : reply.steps[i].likeliest) {
                const std::string line = ChanceLine(tok, chance, chance.id == reply.steps[i].chosen.id);
                // Each search starts at the previous match, so a line printed out of order is not
                // found.
                at = out.find("  " + line + "\n", at);
                ASSERT_NE(at, std::string::npos) << options << ": step " << i + 1 << " lacks " << line << " in\n"
                                                 << out;
            }
        }
        EXPECT_NE(out.find("reply: " + reply.text + "\n", at), std::string::npos) << options << "\n" << out;
        EXPECT_EQ(out.find("seed 77") != std::string::npos, sampling.Draws()) << out;
    }
}

TEST_F(BenchReplyTest, RefusesBadSamplingValuesAndAMissingFile) {
    const struct {
        std::string options;
        std::string complaint;
    } cases[] = {
        {"--temperature -1", "bad temperature: -1"},
        {"--temperature nan", "bad temperature: nan"},
        {"--temperature 2x", "bad temperature: 2x"},
        {"--top-k -3", "bad top-k: -3"},
        {"--seed -1", "bad seed: -1"},
        {"--seed 1e5", "bad seed: 1e5"},
        {"--seed", "missing value after --seed"},
    };
    for (const auto& c : cases) {
        int status = 0;
        const std::string out = RunBench(c.options, status);
        // Position 0 means the complaint comes before any other output. Bad options exit with 2, a
        // weights file that cannot be opened with 1.
        EXPECT_EQ(out.find("ondari-bench reply: " + c.complaint + "\n"), 0u) << out;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.options;
    }
    int status = 0;
    const std::string out = RunAndCapture(bench + " reply --weights " + dir.File("none.bin") + " --line x", status);
    EXPECT_NE(out.find("ondari-bench reply: " + dir.File("none.bin") + ": cannot open it"), std::string::npos) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
