// ondari-bench windows, which writes the steps of a training run for
// bench/train_torch.py: each step's window, and its three files as one set.

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ondari/token/token.h"
#include "data/file_io.h"
#include "formats/onnx_model.h"
#include "formats/weights_file.h"
#include "tests/support/byte_files.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"
#include "training/train_task.h"

namespace fs = std::filesystem;

namespace {

const char* const kFiles[] = {"embedding.f64", "steps.txt", "header.txt"};
constexpr size_t kContext = 512;  // the studio's start-up context length

// The studio's start-up input layer (512 ids of 128 values) and output, with
// one hidden neuron and zero parameters: what the windows need of a model.
class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Built beside the studio, which ctest names.
        const char* studio = std::getenv("ONDARI_STUDIO");
        if (!studio) GTEST_SKIP() << "ONDARI_STUDIO does not name the studio (ctest sets it)";
        bench = (fs::path(studio).parent_path() / "ondari-bench").string();
        const std::vector<LayerStructure_t> layers = {{65536, {}}, {1, {0}}, {300, {1}}};
        ASSERT_EQ(ExportOnnx(layers, std::vector<float>(65536 + 300), std::vector<float>(301), dir.File("m.onnx")), "");
    }

    // The exit status; what it says on stderr goes to `err`. `options` come
    // last, so that an --onnx among them names the model.
    int Windows(const std::string& dataset, const std::string& out, const std::string& options = "") {
        const std::string data = dir.Write("data.txt", dataset);
        const std::string command = bench + " windows --dataset " + data + " --onnx " + dir.File("m.onnx") + " --out " +
                                    out + " " + options + " >/dev/null 2>" + dir.File("err.txt");
        const int status = std::system(command.c_str());
        std::ifstream in(dir.File("err.txt"));
        err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<Bytes> Set(const std::string& folder) {
        std::vector<Bytes> set;
        for (const char* name : kFiles) set.push_back(ReadBytes(folder + "/" + name));
        return set;
    }

    TempDir dir;
    std::string bench;
    std::string err;
};

std::string Words(const std::string& word, int count) {
    std::string text;
    for (int k = 0; k < count; ++k) text += word;
    return text;
}

// Sample, target, checksum, then the window's ids.
std::vector<std::vector<int>> StepLines(const std::string& path) {
    std::vector<std::vector<int>> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string sample, target, crc;
        fields >> sample >> target >> crc;
        std::vector<int> values = {std::stoi(target)};
        for (int id; fields >> id;) values.push_back(id);
        lines.push_back(values);
    }
    return lines;
}

// A context longer than the window (once 4 GB of steps for a 640 KB sample).
TEST_F(WindowsTest, EachStepHoldsTheWindowOfItsContextNotTheWholeContext) {
    const std::string user = Words("Привет ", 399) + "Привет";
    ASSERT_EQ(Windows("[USER]" + user + "[AI]Приветик! Как дела?[EOS]", dir.File("new/out")), 0) << err;
    const std::vector<std::vector<int>> steps = StepLines(dir.File("new/out/steps.txt"));
    ASSERT_GT(steps.size(), 3u);
    Tokenizer tok;
    const std::vector<int32_t> userIds = tok.textToTokens(user);
    ASSERT_GT(userIds.size(), kContext);
    EXPECT_EQ(std::vector<int>(steps[0].begin() + 1, steps[0].end()),
              std::vector<int>(userIds.end() - kContext, userIds.end()))
        << "the first window is the newest ids of the user line";
    for (size_t k = 1; k < steps.size(); ++k) {
        EXPECT_EQ(steps[k].size(), 1 + kContext) << "step " << k;
        EXPECT_EQ(steps[k].back(), steps[k - 1][0]) << "step " << k << " has the id the step before taught";
    }
}

// Whatever stops a run, the folder holds one dataset's windows, never a mix.
TEST_F(WindowsTest, TheFilesAreReplacedAsOneSetOrNotAtAll) {
    const std::string small = "[USER]Привет[AI]Приветик![EOS]";
    const std::string large = "[USER]" + Words("Привет ", 400) + "[AI]" + Words("Приветик! ", 200) + "[EOS]";
    ASSERT_EQ(Windows(small, dir.File("small")), 0) << err;
    ASSERT_EQ(Windows(large, dir.File("large")), 0) << err;
    ASSERT_GT(fs::file_size(dir.File("large/steps.txt")), 2 * fs::file_size(dir.File("large/embedding.f64")));

    struct Case {
        const char* name;
        std::function<void(const std::string& out)> before;  // done to the folder of the small set
        rlim_t fileSizeLimit;                                // RLIM_INFINITY, or a disk that fills up
        bool replaced;
        std::string reason;
    };
    const Case cases[] = {
        {"a read-only file of the set", [](const std::string& out) { ::chmod((out + "/header.txt").c_str(), 0444); },
         RLIM_INFINITY, true, ""},
        {"a disk that fills up in steps.txt", [](const std::string&) {},
         fs::file_size(dir.File("large/embedding.f64")) + 4096, false, "steps.txt: cannot write it: File too large"},
        {"a file of the user's in the folder",
         [](const std::string& out) { std::ofstream(out + "/notes.txt") << "mine"; }, RLIM_INFINITY, false,
         "holds notes.txt, which is no file of the windows; give a new or empty folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.File("out");
        fs::remove_all(out);
        ASSERT_EQ(Windows(small, out), 0) << err;
        c.before(out);
        const std::ptrdiff_t entries = std::distance(fs::directory_iterator(out), fs::directory_iterator());
        int status;
        {
            FileSizeLimit limit(c.fileSizeLimit);
            status = Windows(large, out);
        }
        EXPECT_EQ(status == 0, c.replaced) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(Set(out), Set(dir.File(c.replaced ? "large" : "small")));
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), c.replaced ? 3 : entries);
        // m.onnx, data.txt, err.txt and the three sets
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("")), fs::directory_iterator()), 6)
            << "a new folder was left beside the set";
    }
}

// A model trained with added words gets their ids without --vocabulary (the
// built-in tokens once made other steps, and fewer), and a --vocabulary of
// other entries than the model's is refused.
TEST_F(WindowsTest, TheStepsAreInTheVocabularyThatTheModelRecords) {
    const Tokenizer grown(std::vector<std::string>{"Zork", "Blat"});
    const std::vector<LayerStructure_t> layers = {{65536, {}}, {1, {0}}, {300, {1}}};
    WriteBytes(dir.File("w.bin"), EncodeWeights(layers, std::vector<float>(65536 + 300), std::vector<float>(301),
                                                VocabularyStampOf(grown)));
    const std::string words = dir.Write("v.txt", "Zork\nBlat\n");
    const std::string command = bench + " export --inputs values --weights " + dir.File("w.bin") + " --vocabulary " +
                                words + " --out " + dir.File("grown.onnx");
    ASSERT_EQ(std::system(command.c_str()), 0);

    const std::string sample = "[USER]Zork Blat[AI]Blat Zork[EOS]";
    ASSERT_EQ(Windows(sample, dir.File("out"), "--onnx " + dir.File("grown.onnx")), 0) << err;
    std::vector<int> targets;
    for (const std::vector<int>& step : StepLines(dir.File("out/steps.txt"))) targets.push_back(step[0]);
    EXPECT_EQ(targets, ReplyTargets(grown.textToTokens("Blat Zork")));
    char line[64];
    std::snprintf(line, sizeof line, "\nvocabulary: 265 %08x\n", VocabularyStampOf(grown).addedWordsChecksum);
    const Bytes header = ReadBytes(dir.File("out/header.txt"));
    EXPECT_NE(std::string(header.begin(), header.end()).find(line), std::string::npos);

    const std::string other = dir.Write("other.txt", "Zork\nFoo\n");
    const std::string none = dir.Write("none.txt", "");
    const struct {
        std::string model, vocabulary, reason;
    } refused[] = {
        {"grown.onnx", none, "the model is of a vocabulary of 265 entries, " + none + " gives one of 263"},
        {"grown.onnx", other,
         "the model is of a vocabulary of 265 entries, " + other + " gives one of 265 with other added words"},
        {"m.onnx", words, "the model is of a vocabulary of 263 entries, " + words + " gives one of 265"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(Windows(sample, dir.File("refused"), "--onnx " + dir.File(c.model) + " --vocabulary " + c.vocabulary),
                  1)
            << err;
        EXPECT_EQ(err, "ondari-bench windows: " + dir.File(c.model) + ": " + c.reason + "\n");
    }
    EXPECT_FALSE(fs::exists(dir.File("refused")));
}

// A killed run leaves its new folder beside DIR, with what it had written;
// the next run that replaces DIR removes it, and nothing else.
TEST_F(WindowsTest, ARunRemovesTheNewFoldersThatKilledRunsLeftBesideItsFolderOnly) {
    const std::string small = "[USER]Привет[AI]Приветик![EOS]";
    const std::string out = dir.File("out");
    const std::string stem = out + ".ondari-new-";
    for (const char* unique : {"AbC123", "xyz789"}) {
        fs::create_directories(stem + unique + "/nested");
        std::ofstream(stem + unique + "/steps.txt.ondari-save-Qw3456") << "half a set";
    }
    // Another run writes its new folder meanwhile: it holds a lock on it.
    fs::create_directory(stem + "Busy42");
    FolderLock running;
    ASSERT_EQ(running.Take(stem + "Busy42"), FolderLock::Outcome::Taken);
    // The user's, some named as a new folder is.
    const std::vector<std::string> kept = {"out.ondari-new-toolong", "out.ondari-new-ab-123", "other.ondari-new-AbC123",
                                           "xout.ondari-new-AbC123", "out.ondari-save-AbC123"};
    for (const std::string& name : kept) fs::create_directory(dir.File(name));
    dir.Write("out.ondari-new-File01", "a file of that name");
    fs::create_directory_symlink(dir.File("xout.ondari-new-AbC123"), stem + "Link01");

    for (int run = 0; run < 2; ++run) {  // into a missing folder, then over a set
        ASSERT_EQ(Windows(small, out), 0) << err;
        std::vector<std::string> expected = kept;
        expected.insert(expected.end(), {"m.onnx", "data.txt", "err.txt", "out", "out.ondari-new-Busy42",
                                         "out.ondari-new-File01", "out.ondari-new-Link01"});
        std::vector<std::string> names = dir.Names();
        std::sort(names.begin(), names.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected) << "run " << run;
    }
}

}  // namespace
