// ondari-bench speed: how fast the studio's default network (or that of an
// architecture file, --architecture FILE) trains and answers, measured
// through the same calls the studio makes (PrepInput, NeuralNetwork::train,
// feedForward, ComposeReply), and the time that as many plain threads as
// lavapipe's pool has take to read the weights, the full forward pass's
// memory limit.
//
// --dump DIR writes the start-up weights, both workloads' inputs and our
// results for them, so that bench/peer_torch.py can run the same network on
// the same numbers and check it computes what we compute.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "bench/bench.h"
#include "data/prep_input.h"
#include "data/settings.h"
#include "training/reply.h"
#include "training/stopwatch.h"
#include "training/train_task.h"
#include "training/trainer.h"

namespace {

constexpr int kDefaultRuns = 5;
constexpr int kMaxRuns = 1000;
constexpr double kWarmUpSeconds = 0.3;
constexpr double kRunSeconds = 0.5;
constexpr int kReplyWords = 20;

// A chat line and its reply, as the dataset writes them.
const char* const kUserLine = "Привет, как дела?";
const char* const kReplyLine = "Приветик! У меня все хорошо, а у тебя?";
constexpr size_t kChatContextLength = 16;

struct SpeedOptions {
    int runs = kDefaultRuns;
    bool json = false;
    std::string dumpDir;
    std::string architecturePath;
};

int Fail(const std::string& message, int status) { return ::Fail("speed", message, status); }

// Parses the arguments after "speed"; returns "" or the complaint.
std::string ParseOptions(int argc, char** argv, SpeedOptions& options) {
    for (int i = 0; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--json") {
            options.json = true;
            continue;
        }
        if (flag != "--runs" && flag != "--dump" && flag != "--architecture") return "unknown option " + flag;
        if (i + 1 >= argc) return "missing value after " + flag;
        const char* value = argv[++i];
        if (flag == "--dump") {
            options.dumpDir = value;
            continue;
        }
        if (flag == "--architecture") {
            options.architecturePath = value;
            continue;
        }
        char* end = nullptr;
        const long runs = std::strtol(value, &end, 10);
        if (*end != '\0' || runs < 1 || runs > kMaxRuns) return std::string("bad run count: ") + value;
        options.runs = static_cast<int>(runs);
    }
    if (!options.dumpDir.empty() && !options.architecturePath.empty())
        return "--dump writes the start-up network for bench/peer_torch.py, which builds no other: give no "
               "--architecture with it";
    return "";
}

// One token window and the word a training step should predict after it.
struct Workload {
    std::string name;
    std::vector<int> context;
    int targetId = 0;
};

// The chat line followed by its reply, repeated as a long conversation would.
std::vector<int> Conversation(const Tokenizer& tok, size_t length) {
    const std::vector<int32_t> user = tok.textToTokens(kUserLine);
    const std::vector<int32_t> reply = tok.textToTokens(kReplyLine);
    std::vector<int> ids;
    while (ids.size() < length) {
        ids.insert(ids.end(), user.begin(), user.end());
        ids.insert(ids.end(), reply.begin(), reply.end());
    }
    ids.resize(length);
    return ids;
}

// The studio's start-up settings: sizes, reply limit and learning rate.
const Settings kStudioSettings;

// chat: the user's line and the first reply words, predicting the next one.
// full: a conversation long enough to fill the whole window.
std::vector<Workload> Workloads(const Tokenizer& tok) {
    const std::vector<int> chat = Conversation(tok, kChatContextLength + 1);
    const std::vector<int> full = Conversation(tok, static_cast<size_t>(kStudioSettings.UI_CONTEXT) + 1);
    return {{"chat", std::vector<int>(chat.begin(), chat.end() - 1), chat.back()},
            {"full", std::vector<int>(full.begin(), full.end() - 1), full.back()}};
}

// The studio's start-up learning rate.
const float kStudioLearningRate = kStudioSettings.lr;

using Layers = std::vector<LayerStructure_t>;

NetworkInput Input(const Layers& layers, const std::vector<int>& context, const Embedder& emb) {
    return PrepInput(layers, context, emb, kStudioSettings.UI_CONTEXT);
}

// Calls per second of `runs` timed batches, after a warm-up whose rate sizes
// the batches to about kRunSeconds each.
template <typename Call>
std::vector<double> TimeRuns(Call call, int runs) {
    int warmUpCalls = 0;
    const Clock::time_point warmUpStart = Clock::now();
    while (warmUpCalls < 2 || SecondsSince(warmUpStart) < kWarmUpSeconds) {
        call();
        ++warmUpCalls;
    }
    const double warmUpRate = warmUpCalls / SecondsSince(warmUpStart);
    const int batch = std::max(1, static_cast<int>(warmUpRate * kRunSeconds));
    std::vector<double> rates;
    for (int r = 0; r < runs; ++r) {
        const Clock::time_point start = Clock::now();
        for (int c = 0; c < batch; ++c) call();
        rates.push_back(batch / SecondsSince(start));
    }
    return rates;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// (max - min) / median, in percent.
double SpreadPercent(const std::vector<double>& values) {
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return (*hi - *lo) / Median(values) * 100.0;
}

// One reported figure; `group` is the workload, or "" for whole-process figures.
struct Figure {
    std::string group;
    std::string name;
    double value;
    int decimals = 2;
};

void AddRates(std::vector<Figure>& figures, const std::string& group, const std::string& rateName,
              const std::string& spreadName, const std::vector<double>& rates) {
    figures.push_back({group, rateName, Median(rates)});
    figures.push_back({group, spreadName, SpreadPercent(rates)});
}

double NonZeroPercent(const std::vector<double>& values) {
    const auto nonZero = std::count_if(values.begin(), values.end(), [](double v) { return v != 0.0; });
    return 100.0 * static_cast<double>(nonZero) / static_cast<double>(values.size());
}

// The share of non-zero values over all input layers.
double NonZeroInputPercent(const NetworkInput& input) {
    std::vector<double> values;
    for (const auto& [layer, layerValues] : input) values.insert(values.end(), layerValues.begin(), layerValues.end());
    return NonZeroPercent(values);
}

void MeasureWorkload(std::vector<Figure>& figures, NeuralNetwork& nn, const Layers& layers, Embedder& emb,
                     const Workload& w, int runs) {
    const std::vector<double> target = OneHot(layers.back().size, w.targetId);
    const double lr = kStudioLearningRate;
    figures.push_back({w.name, "nonzero_inputs_pct", NonZeroInputPercent(Input(layers, w.context, emb))});
    AddRates(figures, w.name, "train_steps_per_s", "train_spread_pct",
             TimeRuns([&] { nn.train(Input(layers, w.context, emb), target, lr); }, runs));
    AddRates(figures, w.name, "forward_per_s", "forward_spread_pct",
             TimeRuns([&] { nn.feedForward(Input(layers, w.context, emb)); }, runs));
}

struct ReplyTiming {
    double medianMs = 0.0;
    int words = 0;
};

// Milliseconds of one whole reply, with the lock a chat reply takes.
double TimeOneReply(NeuralNetwork& nn, const Layers& layers, Tokenizer& tok, Embedder& emb, const Settings& settings,
                    int& words) {
    std::mutex passLock;
    const Clock::time_point start = Clock::now();
    words = ComposeReply(GuardedNetwork{nn, passLock}, layers, tok, emb, kUserLine, settings).generatedTokens;
    return SecondsSince(start) * 1000.0;
}

// A 20-word reply to the chat line. The MAX_RESPONSE_TOKENS setting caps it
// at 20; the caller makes sure the network does not stop earlier.
ReplyTiming TimeReplies(NeuralNetwork& nn, const Layers& layers, Tokenizer& tok, Embedder& emb, int runs) {
    Settings settings = kStudioSettings;
    settings.MAX_RESPONSE_TOKENS = kReplyWords;
    ReplyTiming timing;
    TimeOneReply(nn, layers, tok, emb, settings, timing.words);
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) ms.push_back(TimeOneReply(nn, layers, tok, emb, settings, timing.words));
    timing.medianMs = Median(ms);
    return timing;
}

// An untrained network may pick the end marker or a wordless id and stop
// early. A few training steps on the chat line towards one reply word make
// every greedy pick that word; the work per word does not depend on which
// word it is.
void TeachOneWord(NeuralNetwork& nn, const Layers& layers, Tokenizer& tok, Embedder& emb, int wordId) {
    const std::vector<int32_t> user = tok.textToTokens(kUserLine);
    std::vector<int> context(user.begin(), user.end());
    const std::vector<double> target = OneHot(layers.back().size, wordId);
    for (int word = 0; word < kReplyWords; ++word) {
        int steps = 0;
        while (PickNextToken(nn.feedForward(Input(layers, context, emb))) != wordId && steps++ < 1000)
            nn.train(Input(layers, context, emb), target, kStudioLearningRate);
        AppendToContext(context, wordId, kStudioSettings.UI_CONTEXT);
    }
}

// The threads of lavapipe's pool, which runs each workgroup of a dispatch on
// one of them: the number LP_NUM_THREADS gives it (the engine sets it for
// its first network unless the user did; 0 runs the work on the calling
// thread), else one a core.
unsigned DriverThreads() {
    const char* setting = std::getenv("LP_NUM_THREADS");
    if (!setting || *setting == '\0') return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(1L, std::strtol(setting, nullptr, 10)));
}

// The memory limit of the full forward pass: the time `threads` plain
// threads take to read the weights (the host copy), each summing its share.
// At most as many threads as lavapipe's pool has read them in the pass.
double WeightReadMs(NeuralNetwork& nn, unsigned threads, int runs) {
    nn.syncToCPU();
    const std::vector<float>& weights = nn.getWeights();
    const size_t share = (weights.size() + threads - 1) / threads;
    auto readRange = [](const float* p, size_t n, float* sum) {
        constexpr size_t kLanes = 16;  // independent sums, so the adds do not wait on each other
        float acc[kLanes] = {};
        size_t i = 0;
        for (; i + kLanes <= n; i += kLanes)
            for (size_t l = 0; l < kLanes; ++l) acc[l] += p[i + l];
        for (; i < n; ++i) acc[0] += p[i];
        for (size_t l = 1; l < kLanes; ++l) acc[0] += acc[l];
        *sum = acc[0];
    };
    [[maybe_unused]] static volatile float sink;  // the sums are kept, so the reads are made
    std::vector<double> ms;
    for (int r = 0; r <= runs; ++r) {  // the first run only warms up
        std::vector<float> sums(threads);
        std::vector<std::thread> others;
        const Clock::time_point start = Clock::now();
        for (unsigned t = 1; t < threads; ++t) {
            const size_t first = std::min(weights.size(), t * share);
            others.emplace_back(readRange, weights.data() + first, std::min(share, weights.size() - first), &sums[t]);
        }
        readRange(weights.data(), std::min(share, weights.size()), &sums[0]);
        for (std::thread& other : others) other.join();
        if (r > 0) ms.push_back(SecondsSince(start) * 1000.0);
        float total = 0.0f;
        for (float sum : sums) total += sum;
        sink = total;
    }
    return Median(ms);
}

// Peak resident memory of this process so far (VmHWM), in MiB; -1 if unknown.
double PeakResidentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return -1.0;
}

void PrintLines(const std::vector<Figure>& figures) {
    for (const Figure& f : figures) {
        std::printf("%s%s%s: %.*f\n", f.group.c_str(), f.group.empty() ? "" : " ", f.name.c_str(), f.decimals, f.value);
    }
}

// One JSON object; each workload's figures form a nested object.
void PrintJson(const std::vector<Figure>& figures) {
    std::string json;
    std::string openGroup;
    for (const Figure& f : figures) {
        const bool groupChanges = f.group != openGroup;
        if (groupChanges && !openGroup.empty()) json += "}";
        if (!json.empty()) json += ", ";
        if (groupChanges && !f.group.empty()) json += "\"" + f.group + "\": {";
        openGroup = f.group;
        char value[64];
        std::snprintf(value, sizeof value, "%.*f", f.decimals + 2, f.value);
        json += "\"" + f.name + "\": " + value;
    }
    if (!openGroup.empty()) json += "}";
    std::printf("{%s}\n", json.c_str());
}

int MeasureSpeed(const SpeedOptions& options, Layers layers, Tokenizer& tok, Embedder& emb) {
    NeuralNetwork nn(layers.data(), static_cast<int>(layers.size()), true);
    const std::vector<Workload> workloads = Workloads(tok);
    std::vector<Figure> figures = {{"", "runs", static_cast<double>(options.runs), 0}};
    for (const Workload& w : workloads) MeasureWorkload(figures, nn, layers, emb, w, options.runs);

    TeachOneWord(nn, layers, tok, emb, workloads[0].targetId);
    const ReplyTiming reply = TimeReplies(nn, layers, tok, emb, options.runs);
    if (reply.words != kReplyWords) return Fail("the reply stopped after " + std::to_string(reply.words) + " words", 1);
    figures.push_back({"", "reply_20_ms", reply.medianMs});
    // Taken before the read below, whose host copy of the weights is not the studio's.
    figures.push_back({"", "peak_rss_mb", PeakResidentMiB()});

    const unsigned threads = DriverThreads();
    const double readMs = WeightReadMs(nn, threads, options.runs);
    figures.push_back({"", "weights_read_threads", static_cast<double>(threads), 0});
    figures.push_back({"", "weights_read_ms", readMs});
    auto fullFigure = [&figures](const char* name) {
        return std::find_if(figures.begin(), figures.end(),
                            [name](const Figure& f) { return f.group == "full" && f.name == name; });
    };
    // The read's time over the forward pass's: 1 means the pass reads as fast as plain code can.
    const double forwardMs = 1000.0 / fullFigure("forward_per_s")->value;
    figures.insert(fullFigure("forward_spread_pct") + 1, {"full", "forward_memory_limit_fraction", readMs / forwardMs});

    if (options.json) {
        PrintJson(figures);
    } else {
        PrintLines(figures);
    }
    return 0;
}

// ---- the dump for the peer ----

// The values as they lie in memory: little-endian on the machines we run on.
template <typename T>
bool WriteRaw(const std::string& path, const std::vector<T>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
    return static_cast<bool>(out);
}

std::string JoinNumbers(const std::vector<int>& values) {
    std::string text;
    for (int v : values) text += (text.empty() ? "" : " ") + std::to_string(v);
    return text;
}

// The weight rows sampled after a step: both ends of the block and of its
// halves, where an indexing fault would show first.
std::vector<int> SampleRows(int rows) {
    std::vector<int> picked = {0, 1, rows / 2 - 1, rows / 2, rows - 1};
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    return picked;
}

// A network with the studio's first-network weights: rand() unseeded is
// rand() seeded with 1, and every dumped workload starts from them.
std::unique_ptr<NeuralNetwork> StartUpNetwork() {
    std::srand(1);
    std::vector<LayerStructure_t> layers = DefaultLayerList(kStudioSettings);
    return std::make_unique<NeuralNetwork>(layers.data(), static_cast<int>(layers.size()), true);
}

// Our input, forward output, loss and updated parameters for one workload,
// each from the start-up weights. Returns the header lines, or "" on failure.
std::string DumpWorkload(const std::string& dir, Embedder& emb, const Workload& w) {
    std::unique_ptr<NeuralNetwork> nn = StartUpNetwork();
    const NetworkInput input = Input(DefaultLayerList(kStudioSettings), w.context, emb);
    const std::vector<double> forward = nn->feedForward(input);
    const double loss = nn->train(input, OneHot(kStudioSettings.UI_VOCAB, w.targetId), kStudioLearningRate);
    nn->syncToCPU();

    std::vector<float> rows;
    std::string header;
    const std::vector<int32_t>& sizes = nn->getSizes();
    for (size_t layer = 1; layer < sizes.size(); ++layer) {
        const std::vector<int> picked = SampleRows(sizes[layer]);
        const size_t width = static_cast<size_t>(nn->layout().layers[layer].inputWidth);
        for (int r : picked) {
            const float* row = nn->getWeights().data() + nn->layout().layers[layer].firstWeight + r * width;
            rows.insert(rows.end(), row, row + width);
        }
        header += w.name + " sample_rows_" + std::to_string(layer) + ": " + JoinNumbers(picked) + "\n";
    }
    const std::string prefix = dir + "/" + w.name;
    if (!WriteRaw(prefix + "_input.f64", input.at(0)) || !WriteRaw(prefix + "_forward.f64", forward) ||
        !WriteRaw(prefix + "_step_rows.f32", rows) || !WriteRaw(prefix + "_step_biases.f32", nn->getBiases()))
        return "";
    char lossText[64];
    std::snprintf(lossText, sizeof lossText, "%.17g", loss);
    return header + w.name + " context: " + JoinNumbers(w.context) + "\n" + w.name +
           " target: " + std::to_string(w.targetId) + "\n" + w.name + " loss: " + lossText + "\n";
}

int Dump(const std::string& dir, Tokenizer& tok, Embedder& emb) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return Fail("cannot create " + dir + ": " + error.message(), 1);
    std::string header = "ondari speed dump 1\nbyte_order: little\n";
    {
        std::unique_ptr<NeuralNetwork> nn = StartUpNetwork();
        nn->syncToCPU();
        const std::vector<int32_t>& sizes = nn->getSizes();
        header += "sizes: " + JoinNumbers(std::vector<int>(sizes.begin(), sizes.end())) + "\n";
        header += std::string("hidden_activation: ") + InfoOf(nn->layout().layers[1].activation).name + "\n";
        if (!WriteRaw(dir + "/weights.f32", nn->getWeights()) || !WriteRaw(dir + "/biases.f32", nn->getBiases()))
            return Fail("cannot write into " + dir, 1);
    }
    std::vector<double> table;
    for (const std::vector<double>& row : emb.matrix) table.insert(table.end(), row.begin(), row.end());
    if (!WriteRaw(dir + "/embedding.f64", table)) return Fail("cannot write into " + dir, 1);
    char lrText[64];
    std::snprintf(lrText, sizeof lrText, "%.9g", kStudioLearningRate);
    header += "embedding: " + std::to_string(emb.matrix.size()) + " " + std::to_string(kStudioSettings.UI_EMBED) + "\n";
    header += "context_length: " + std::to_string(kStudioSettings.UI_CONTEXT) + "\nlr: " + lrText + "\n";
    for (const Workload& w : Workloads(tok)) {
        const std::string lines = DumpWorkload(dir, emb, w);
        if (lines.empty()) return Fail("cannot write into " + dir, 1);
        header += lines;
    }
    std::ofstream out(dir + "/header.txt");
    out << header;
    return out ? 0 : Fail("cannot write into " + dir, 1);
}

}  // namespace

int RunSpeed(int argc, char** argv) {
    SpeedOptions options;
    const std::string complaint = ParseOptions(argc, argv, options);
    if (!complaint.empty())
        return Fail(complaint + "\nusage: ondari-bench speed [--runs N] [--json] [--dump DIR] [--architecture FILE]",
                    2);

    Tokenizer tok;
    Embedder emb(kStudioSettings.UI_VOCAB, kStudioSettings.UI_EMBED);
    if (!options.dumpDir.empty()) return Dump(options.dumpDir, tok, emb);
    Layers layers;
    const std::string problem = NetworkLayers(options.architecturePath, kStudioSettings, tok.size(), layers);
    return problem.empty() ? MeasureSpeed(options, std::move(layers), tok, emb) : Fail(problem, 1);
}
