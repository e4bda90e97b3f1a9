// ondari-bench export / import: a weights file as an ONNX model and back.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Ondari/token/token.h"
#include "bench/bench.h"
#include "data/file_io.h"
#include "data/settings.h"
#include "training/onnx_model.h"
#include "training/weights_file.h"

namespace {

struct Paths {
    std::string from;
    std::string to;
    std::string vocabulary;
    std::string inputs = "tokens";
    std::string architecture;
};

// Parses "FROM_FLAG FILE --out FILE [--vocabulary FILE] [--inputs FORM] [--architecture FILE]" in any order
// (--inputs and --architecture only where `exportFlags`); returns "" or the complaint.
std::string ParsePaths(int argc, char** argv, const std::string& fromFlag, bool exportFlags, Paths& paths) {
    for (int i = 0; i < argc; ++i) {
        const std::string flag = argv[i];
        std::string* value = nullptr;
        if (flag == fromFlag) value = &paths.from;
        if (flag == "--out") value = &paths.to;
        if (flag == "--vocabulary") value = &paths.vocabulary;
        if (flag == "--inputs" && exportFlags) value = &paths.inputs;
        if (flag == "--architecture" && exportFlags) value = &paths.architecture;
        if (!value) return "unknown option " + flag;
        if (i + 1 >= argc) return "missing value after " + flag;
        *value = argv[++i];
    }
    if (paths.from.empty()) return fromFlag + " FILE is required";
    if (paths.to.empty()) return "--out FILE is required";
    if (paths.inputs != "tokens" && paths.inputs != "values") return "--inputs is tokens or values";
    return "";
}

// The window and table the studio gives a network of this vocabulary at its start-up sizes.
OnnxTokenInput StudioTokenInput(const Tokenizer& tok) {
    const Settings settings = CoveringVocabulary(Settings(), tok.size());
    return TokenInputOf(tok, Embedder(settings.UI_VOCAB, settings.UI_EMBED), settings.UI_CONTEXT);
}

// Why the weights file is not one of the network of the architecture file
// (none for ""), or "".
std::string ArchitectureProblem(const Paths& paths, const Tokenizer& tok) {
    if (paths.architecture.empty()) return "";
    std::vector<LayerStructure_t> layers;
    std::string problem =
        NetworkLayers(paths.architecture, CoveringVocabulary(Settings(), tok.size()), tok.size(), layers);
    if (!problem.empty()) return problem;
    std::vector<uint8_t> bytes;
    WeightsFile file;
    problem = ReadWholeFile(paths.from, bytes);
    if (problem.empty()) problem = DecodeWeights(bytes, file);
    if (problem.empty()) problem = LayerListDifference(file.layers, layers);
    return problem.empty() ? "" : paths.from + ": " + problem + " (the network of " + paths.architecture + ")";
}

}  // namespace

int RunExport(int argc, char** argv) {
    const char* usage =
        "ondari-bench export --weights FILE --out FILE.onnx [--vocabulary FILE] [--inputs tokens|values]\n"
        "                           [--architecture FILE]";
    Paths paths;
    const std::string complaint = ParsePaths(argc, argv, "--weights", true, paths);
    if (!complaint.empty()) return Fail("export", complaint + "\nusage: " + usage, 2);
    Tokenizer tok;
    std::string problem = ReadVocabulary(paths.vocabulary, tok);
    if (problem.empty()) problem = ArchitectureProblem(paths, tok);
    if (problem.empty()) {
        const OnnxTokenInput tokens = StudioTokenInput(tok);
        problem = WeightsFileToOnnx(paths.from, paths.to, VocabularyStampOf(tok),
                                    paths.inputs == "tokens" ? &tokens : nullptr, tokens.vocabulary);
    }
    return problem.empty() ? 0 : Fail("export", problem, 1);
}

int RunImport(int argc, char** argv) {
    const char* usage = "ondari-bench import --onnx FILE --out FILE [--vocabulary FILE]";
    Paths paths;
    const std::string complaint = ParsePaths(argc, argv, "--onnx", false, paths);
    if (!complaint.empty()) return Fail("import", complaint + "\nusage: " + usage, 2);
    Tokenizer tok;
    std::string problem = ReadVocabulary(paths.vocabulary, tok);
    std::string note;
    if (problem.empty()) problem = OnnxToWeightsFile(paths.from, paths.to, VocabularyStampOf(tok), &note);
    if (!note.empty()) std::printf("%s: %s\n", paths.from.c_str(), note.c_str());
    return problem.empty() ? 0 : Fail("import", problem, 1);
}
