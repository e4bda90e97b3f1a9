// ondari-bench windows: the steps that a training run of a model would take
// on a dataset, written for bench/train_torch.py: per step the token ids of
// its window (the newest UI_CONTEXT of its context), the id it teaches and the CRC-32 of the input values that
// PrepInput makes of them, plus the embedding table. Tokenizing, the order of
// the steps and the context windows thus stay the studio's own code; the
// script only looks the ids up and checks every step's checksum. The words
// are those of the model's vocabulary, and the header names it.
//
// The three files are written into a new folder beside DIR, which then takes
// DIR's place in one rename: DIR holds the whole old set or the whole new one.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "bench/bench.h"
#include "data/dataset.h"
#include "data/file_io.h"
#include "data/prep_input.h"
#include "data/settings.h"
#include "formats/onnx_model.h"
#include "formats/weights_file.h"
#include "training/train_task.h"

namespace {

const char* const kUsage =
    "usage: ondari-bench windows --dataset FILE --onnx MODEL --out DIR [--vocabulary FILE] [--architecture FILE]";

struct WindowsOptions {
    std::string dataset;
    std::string model;
    std::string outDir;
    std::string vocabularyPath;
    std::string architecturePath;
};

int Fail(const std::string& message, int status) { return ::Fail("windows", message, status); }

std::string ParseOptions(int argc, char** argv, WindowsOptions& options) {
    for (int i = 0; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return "missing value after " + flag;
        const char* value = argv[++i];
        if (flag == "--dataset") {
            options.dataset = value;
        } else if (flag == "--onnx") {
            options.model = value;
        } else if (flag == "--out") {
            options.outDir = value;
        } else if (flag == "--vocabulary") {
            options.vocabularyPath = value;
        } else if (flag == "--architecture") {
            options.architecturePath = value;
        } else {
            return "unknown option " + flag;
        }
    }
    if (options.dataset.empty()) return "--dataset FILE is required";
    if (options.model.empty()) return "--onnx MODEL is required";
    return options.outDir.empty() ? "--out DIR is required" : "";
}

// The studio's start-up settings, which every training run in it uses
// unless they are changed in the Training tab.
const Settings kStudioSettings;

// Every input layer must take exactly the values PrepInput gives it.
std::string InputSizeProblem(const std::vector<LayerStructure_t>& layers, const Embedder& emb) {
    const NetworkInput empty = PrepInput(layers, {}, emb, kStudioSettings.UI_CONTEXT);
    for (const auto& [layer, values] : empty) {
        const size_t size = static_cast<size_t>(layers[layer].size);
        if (values.size() != size)
            return "input layer " + std::to_string(layer) + " takes " + std::to_string(size) +
                   " values, but a context of " + std::to_string(kStudioSettings.UI_CONTEXT) + " ids with " +
                   std::to_string(kStudioSettings.UI_EMBED) + " values each gives it " + std::to_string(values.size());
    }
    return "";
}

// The CRC-32 of the input values as the engine receives them: 32-bit floats,
// little-endian, input layers in index order.
uint32_t InputChecksum(const NetworkInput& input) {
    std::vector<uint8_t> bytes;
    for (const auto& [layer, values] : input) {
        for (double v : values) {
            const float f = static_cast<float>(v);
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(bits >> (8 * b)));
        }
    }
    return Crc32(bytes.data(), bytes.size());
}

// The ids of a context that PrepInput reads: its newest UI_CONTEXT.
std::vector<int> WindowOf(const std::vector<int>& context) {
    const size_t length = std::min(context.size(), static_cast<size_t>(kStudioSettings.UI_CONTEXT));
    return std::vector<int>(context.end() - static_cast<long>(length), context.end());
}

// Writes one line per step into `sink`: sample, target id, checksum, then the
// ids of the step's window; counts the steps. Written in pieces of about
// 1 MiB, so that a long dataset is never whole in memory.
std::string WriteStepLines(const std::vector<LayerStructure_t>& layers, const std::vector<TrainingSample>& samples,
                           const Tokenizer& tok, const Embedder& emb, const ByteSink& sink, int& steps) {
    constexpr size_t kPieceBytes = 1 << 20;
    std::string lines;
    std::string problem;
    steps = 0;
    const auto flush = [&] {
        if (problem.empty()) problem = sink(reinterpret_cast<const uint8_t*>(lines.data()), lines.size());
        lines.clear();
        return problem.empty();
    };
    for (size_t s = 0; s < samples.size() && problem.empty(); ++s) {
        ForEachStep(samples[s], tok, kStudioSettings.UI_CONTEXT, [&](const std::vector<int>& context, int targetId) {
            const std::vector<int> window = WindowOf(context);
            const uint32_t checksum = InputChecksum(PrepInput(layers, window, emb, kStudioSettings.UI_CONTEXT));
            char head[64];
            std::snprintf(head, sizeof head, "%zu %d %08x", s, targetId, checksum);
            lines += head;
            for (int id : window) lines += " " + std::to_string(id);
            lines += "\n";
            ++steps;
            return lines.size() < kPieceBytes || flush();
        });
    }
    flush();
    return problem;
}

std::vector<uint8_t> EmbeddingBytes(const Embedder& emb) {
    std::vector<uint8_t> bytes;
    for (const std::vector<double>& row : emb.matrix) {
        for (double v : row) {
            uint64_t bits;
            std::memcpy(&bits, &v, 8);
            for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<uint8_t>(bits >> (8 * b)));
        }
    }
    return bytes;
}

// The vocabulary as a weights file records it: its entries and the CRC-32 of its added words.
std::string VocabularyLine(const Tokenizer& tok) {
    const VocabularyStamp stamp = VocabularyStampOf(tok);
    char line[64];
    std::snprintf(line, sizeof line, "vocabulary: %u %08x\n", stamp.entries, stamp.addedWordsChecksum);
    return line;
}

std::string Header(const std::vector<LayerStructure_t>& layers, const Tokenizer& tok, const Embedder& emb,
                   size_t samples, int steps) {
    std::string inputs;
    for (size_t i = 0; i < layers.size(); ++i)
        if (layers[i].sources.empty())
            inputs += (inputs.empty() ? "" : " ") + std::to_string(i) + ":" + std::to_string(layers[i].branch);
    return "ondari training windows 1\nbyte_order: little\ncontext_length: " +
           std::to_string(kStudioSettings.UI_CONTEXT) + "\nembedding: " + std::to_string(emb.matrix.size()) + " " +
           std::to_string(kStudioSettings.UI_EMBED) + "\ninput_layers: " + inputs + "\n" + VocabularyLine(tok) +
           "samples: " + std::to_string(samples) + "\nsteps: " + std::to_string(steps) + "\n";
}

std::vector<uint8_t> BytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

const char* const kFileNames[] = {"embedding.f64", "steps.txt", "header.txt"};

// "" when `dir` is missing or a folder of windows (or empty), which a run may
// replace; anything else in it could be a user's and is not thrown away.
std::string ReplaceableProblem(const std::filesystem::path& dir) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(dir, error);
    if (status.type() == std::filesystem::file_type::not_found) return "";
    if (error) return "cannot look at " + dir.string() + ": " + error.message();
    if (!std::filesystem::is_directory(status)) return dir.string() + " is not a folder";
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename();
        if (std::find(std::begin(kFileNames), std::end(kFileNames), name) == std::end(kFileNames))
            return dir.string() + " holds " + name + ", which is no file of the windows; give a new or empty folder";
    }
    return error ? "cannot list " + dir.string() + ": " + error.message() : "";
}

// The program's own name for its new folders, so that the next run knows a
// killed one's leftover and nothing of the user's.
constexpr const char* kNewFolderMarker = ".ondari-new-";

// A new folder beside the one it is to replace; removed with what it holds
// unless it took that one's place. Locked while it lives, so that another
// run does not take it for a killed one's leftover.
class NewFolder {
public:
    explicit NewFolder(const std::filesystem::path& target) : path(target.string() + kNewFolderMarker + "XXXXXX") {
        if (!::mkdtemp(path.data())) {
            problem = "cannot create a folder beside " + target.string() + ": " + std::strerror(errno);
            path.clear();
            return;
        }
        lock.Take(path);
        // As a folder made by mkdir, not mkdtemp's owner-only one, or as the one replaced.
        struct stat st;
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(path.c_str(), ::stat(target.c_str(), &st) == 0 ? st.st_mode & 07777 : 0777 & ~mask);
    }
    ~NewFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    NewFolder(const NewFolder&) = delete;
    NewFolder& operator=(const NewFolder&) = delete;

    const std::string& Problem() const { return problem; }
    std::string File(const char* name) const { return path + "/" + name; }

    // Puts this folder in `target`'s place in one step; the folder it
    // replaces goes, with what it holds.
    std::string Replace(const std::filesystem::path& target) {
        // An empty or missing folder is replaced by rename itself; one that
        // holds the old set is exchanged with the new one.
        if (::rename(path.c_str(), target.c_str()) == 0) {
            path.clear();
            return "";
        }
        if ((errno != ENOTEMPTY && errno != EEXIST) ||
            ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
            return "cannot replace " + target.string() + ": " + std::strerror(errno);
        return "";  // this path now names the old set, which the destructor removes
    }

private:
    std::string path;
    std::string problem;
    FolderLock lock;
};

// After a run has replaced `target`: the new folders that killed runs left beside it.
void RemoveLeftoverFolders(const std::filesystem::path& target) {
    const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
    RemoveAbandonedFolders(parent.string(), target.filename().string() + kNewFolderMarker);
}

// The folder the run replaces: DIR, or the one its symbolic link names.
std::filesystem::path TargetOf(const std::string& outDir) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::path(outDir).lexically_normal();
    if (!target.has_filename()) target = target.parent_path();
    const std::filesystem::path linked = std::filesystem::canonical(target, error);
    return error ? target : linked;
}

std::string SinkBytes(const ByteSink& sink, const std::vector<uint8_t>& bytes) {
    return sink(bytes.data(), bytes.size());
}

std::string WriteWindows(const std::string& outDir, const std::vector<LayerStructure_t>& layers,
                         const std::vector<TrainingSample>& samples, const Tokenizer& tok, const Embedder& emb,
                         int& steps) {
    const std::filesystem::path target = TargetOf(outDir);
    const std::string problem = ReplaceableProblem(target);
    if (!problem.empty()) return problem;
    std::error_code error;
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), error);
    if (error) return "cannot create " + target.parent_path().string() + ": " + error.message();
    NewFolder folder(target);
    if (!folder.Problem().empty()) return folder.Problem();
    // In kFileNames' order: the header counts the steps written before it.
    const std::function<std::string(const ByteSink&)> producers[] = {
        [&](const ByteSink& sink) { return SinkBytes(sink, EmbeddingBytes(emb)); },
        [&](const ByteSink& sink) { return WriteStepLines(layers, samples, tok, emb, sink, steps); },
        [&](const ByteSink& sink) { return SinkBytes(sink, BytesOf(Header(layers, tok, emb, samples.size(), steps))); },
    };
    for (size_t k = 0; k < std::size(kFileNames); ++k) {
        const std::string why = WriteFileAtomicallyInPieces(folder.File(kFileNames[k]), producers[k]);
        if (!why.empty()) return (target / kFileNames[k]).string() + ": " + why;
    }
    const std::string replaced = folder.Replace(target);
    if (replaced.empty()) RemoveLeftoverFolders(target);
    return replaced;
}

// The vocabulary the model was trained with: the one it records, or, as a
// model that this program wrote records only added words, the built-in one
// when it records none. A model without this program's metadata says
// nothing, and the --vocabulary file's is taken. A --vocabulary file of
// other entries than the model's is refused.
std::string ModelVocabulary(const WindowsOptions& options, bool writtenHere, const OnnxVocabulary& record,
                            Tokenizer& tok) {
    const std::string problem = ReadVocabulary(options.vocabularyPath, tok);
    if (!problem.empty() || (!record.recorded && !writtenHere)) return problem;
    const Tokenizer recorded(record.addedWords);
    const VocabularyStamp inModel = VocabularyStampOf(recorded);
    const VocabularyStamp inFile = VocabularyStampOf(tok);
    if (!options.vocabularyPath.empty() && inModel != inFile)
        return options.model + ": the model is of a vocabulary of " + std::to_string(inModel.entries) + " entries, " +
               options.vocabularyPath + " gives one of " + std::to_string(inFile.entries) +
               (inModel.entries == inFile.entries ? " with other added words" : "");
    tok = recorded;
    return "";
}

// Why the model's network is not that of the architecture file (none for ""), or "".
std::string ArchitectureProblem(const WindowsOptions& options, const WeightsFile& model, const Settings& settings,
                                const Tokenizer& tok) {
    if (options.architecturePath.empty()) return "";
    std::vector<LayerStructure_t> layers;
    std::string problem = NetworkLayers(options.architecturePath, settings, tok.size(), layers);
    if (!problem.empty()) return problem;
    problem = LayerListDifference(model.layers, layers);
    return problem.empty() ? "" : options.model + ": " + problem + " (the network of " + options.architecturePath + ")";
}

}  // namespace

int RunWindows(int argc, char** argv) {
    WindowsOptions options;
    const std::string complaint = ParseOptions(argc, argv, options);
    if (!complaint.empty()) return Fail(complaint + "\n" + kUsage, 2);

    std::string text;
    if (!LoadDatasetFromFile(text, options.dataset)) return Fail("cannot read dataset file " + options.dataset, 1);
    WeightsFile model;
    std::string note;
    OnnxVocabulary record;
    const std::string problem = ImportOnnx(options.model, model, &note, &record);
    if (!problem.empty()) return Fail(options.model + ": " + problem, 1);
    Tokenizer tok;
    const std::string vocabularyProblem = ModelVocabulary(options, note.empty(), record, tok);
    if (!vocabularyProblem.empty()) return Fail(vocabularyProblem, 1);
    if (model.layers.back().size < tok.size())
        return Fail(options.model + ": its output layer has " + std::to_string(model.layers.back().size) +
                        " units, fewer than the vocabulary's " + std::to_string(tok.size()) + " entries",
                    1);
    const std::vector<TrainingSample> samples = ParseDataset(text, tok);
    if (samples.empty()) return Fail("no samples in " + options.dataset, 1);

    const Settings settings = CoveringVocabulary(kStudioSettings, tok.size());
    const std::string architectureProblem = ArchitectureProblem(options, model, settings, tok);
    if (!architectureProblem.empty()) return Fail(architectureProblem, 1);
    Embedder emb(settings.UI_VOCAB, settings.UI_EMBED);
    const std::string sizeProblem = InputSizeProblem(model.layers, emb);
    if (!sizeProblem.empty()) return Fail(options.model + ": " + sizeProblem, 1);

    int steps = 0;
    try {
        const std::string writeProblem = WriteWindows(options.outDir, model.layers, samples, tok, emb, steps);
        if (!writeProblem.empty()) return Fail(writeProblem, 1);
    } catch (const std::bad_alloc&) {
        return Fail("not enough memory to write the windows into " + options.outDir, 1);
    }
    if (tok.size() > BUILT_IN_ENTRIES) std::printf("vocabulary: %d entries\n", tok.size());
    std::printf("samples: %zu\nsteps: %d\n", samples.size(), steps);
    return 0;
}
