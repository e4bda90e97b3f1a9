// ondari-bench windows: the steps that a training run of a model would take
// on a dataset, written for bench/train_torch.py: per step the token ids of
// its context, the id it teaches and the CRC-32 of the input values that
// PrepInput makes of them, plus the embedding table. Tokenizing, the order of
// the steps and the context windows thus stay the studio's own code; the
// script only looks the ids up and checks every step's checksum.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "bench/bench.h"
#include "data/dataset.h"
#include "data/prep_input.h"
#include "data/settings.h"
#include "training/onnx_model.h"
#include "training/train_task.h"
#include "training/weights_file.h"

namespace {

const char* const kUsage = "usage: ondari-bench windows --dataset FILE --onnx MODEL --out DIR [--vocabulary FILE]";

struct WindowsOptions {
    std::string dataset;
    std::string model;
    std::string outDir;
    std::string vocabularyPath;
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
        } else {
            return "unknown option " + flag;
        }
    }
    if (options.dataset.empty()) return "--dataset FILE is required";
    if (options.model.empty()) return "--onnx MODEL is required";
    return options.outDir.empty() ? "--out DIR is required" : "";
}

// Every input layer must take exactly the values PrepInput gives it.
std::string InputSizeProblem(const std::vector<LayerStructure_t>& layers, const Embedder& emb) {
    const NetworkInput empty = PrepInput(layers, {}, emb);
    for (const auto& [layer, values] : empty) {
        const size_t size = static_cast<size_t>(layers[layer].size);
        if (values.size() != size)
            return "input layer " + std::to_string(layer) + " takes " + std::to_string(size) +
                   " values, but a context of " + std::to_string(UI_CONTEXT) + " ids with " + std::to_string(UI_EMBED) +
                   " values each gives it " + std::to_string(values.size());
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

// One line per step: sample, target id, checksum, then the context ids.
std::string StepLines(const std::vector<LayerStructure_t>& layers, const std::vector<TrainingSample>& samples,
                      const Tokenizer& tok, const Embedder& emb, int& steps) {
    std::string lines;
    steps = 0;
    for (size_t s = 0; s < samples.size(); ++s) {
        ForEachStep(samples[s], tok, [&](const std::vector<int>& context, int targetId) {
            char head[64];
            std::snprintf(head, sizeof head, "%zu %d %08x", s, targetId,
                          InputChecksum(PrepInput(layers, context, emb)));
            lines += head;
            for (int id : context) lines += " " + std::to_string(id);
            lines += "\n";
            ++steps;
            return true;
        });
    }
    return lines;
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

std::string Header(const std::vector<LayerStructure_t>& layers, const Embedder& emb, size_t samples, int steps) {
    std::string inputs;
    for (size_t i = 0; i < layers.size(); ++i)
        if (layers[i].sources.empty())
            inputs += (inputs.empty() ? "" : " ") + std::to_string(i) + ":" + std::to_string(layers[i].branch);
    return "ondari training windows 1\nbyte_order: little\ncontext_length: " + std::to_string(UI_CONTEXT) +
           "\nembedding: " + std::to_string(emb.matrix.size()) + " " + std::to_string(UI_EMBED) +
           "\ninput_layers: " + inputs + "\nsamples: " + std::to_string(samples) + "\nsteps: " + std::to_string(steps) +
           "\n";
}

std::vector<uint8_t> BytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

int RunWindows(int argc, char** argv) {
    WindowsOptions options;
    const std::string complaint = ParseOptions(argc, argv, options);
    if (!complaint.empty()) return Fail(complaint + "\n" + kUsage, 2);

    std::string text;
    if (!LoadDatasetFromFile(text, options.dataset)) return Fail("cannot read dataset file " + options.dataset, 1);
    Tokenizer tok;
    const std::string vocabularyProblem = ReadVocabulary(options.vocabularyPath, tok);
    if (!vocabularyProblem.empty()) return Fail(vocabularyProblem, 1);
    const std::vector<TrainingSample> samples = ParseDataset(text, tok);
    if (samples.empty()) return Fail("no samples in " + options.dataset, 1);
    WeightsFile model;
    const std::string problem = ImportOnnx(options.model, model);
    if (!problem.empty()) return Fail(options.model + ": " + problem, 1);

    // The studio's start-up settings, which every training run in it uses
    // unless they are changed in the Training tab.
    UI_CONTEXT = 512;
    UI_EMBED = 128;
    CoverVocabulary(tok);
    Embedder emb(UI_VOCAB, UI_EMBED);
    const std::string sizeProblem = InputSizeProblem(model.layers, emb);
    if (!sizeProblem.empty()) return Fail(options.model + ": " + sizeProblem, 1);

    int steps = 0;
    const std::string lines = StepLines(model.layers, samples, tok, emb, steps);
    std::error_code error;
    std::filesystem::create_directories(options.outDir, error);
    if (error) return Fail("cannot create " + options.outDir + ": " + error.message(), 1);
    const std::string dir = options.outDir + "/";
    const std::pair<std::string, std::vector<uint8_t>> files[] = {
        {"embedding.f64", EmbeddingBytes(emb)},
        {"steps.txt", BytesOf(lines)},
        {"header.txt", BytesOf(Header(model.layers, emb, samples.size(), steps))},
    };
    for (const auto& [name, bytes] : files) {
        const std::string writeProblem = WriteFileAtomically(dir + name, bytes);
        if (!writeProblem.empty()) return Fail(dir + name + ": " + writeProblem, 1);
    }
    std::printf("samples: %zu\nsteps: %d\n", samples.size(), steps);
    return 0;
}
