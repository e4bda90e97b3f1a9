// ondari-bench run where no network can be built (here: a folder without
// Ondari/shader.comp.spv) ends each command that needs one with the reason
// and status 1, as the studio does, not with an abort.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/weights_file.h"
#include "tests/support/run_and_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(BenchWithoutShader, EachCommandThatBuildsANetworkSaysWhyAndEndsWithOne) {
    const char* studio = std::getenv("ONDARI_STUDIO");
    if (!studio) GTEST_SKIP() << "ONDARI_STUDIO does not name the studio (ctest sets it)";
    const std::string bench = fs::absolute(fs::path(studio).parent_path() / "ondari-bench").string();
    TempDir dir;
    dir.Write("d.txt", "[USER]Привет[AI]Приветик![EOS]\n");
    // A weights file whose network reply builds: read, but no network can hold it here.
    const std::vector<LayerStructure_t> layers = {{65536, {}}, {8, {0}}, {300, {1}}};
    const std::vector<uint8_t> weights =
        EncodeWeights(layers, std::vector<float>(65536 * 8 + 8 * 300), std::vector<float>(8 + 300));
    dir.Write("w.bin", std::string(weights.begin(), weights.end()));
    const struct {
        const char* command;
        std::string arguments;
    } cases[] = {
        {"learn", "--dataset d.txt --epochs 1"},
        {"speed", "--runs 1"},
        {"reply", "--weights w.bin --line hi"},
    };
    for (const auto& c : cases) {
        int status = 0;
        const std::string out =
            RunAndCapture("cd '" + dir.File("") + "' && '" + bench + "' " + c.command + " " + c.arguments, status);
        EXPECT_NE(out.find(std::string("ondari-bench ") + c.command + ": Failed to load shader.comp.spv!\n"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.command << ": " << out;
    }
}

}  // namespace
