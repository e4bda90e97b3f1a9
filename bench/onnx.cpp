// ondari-bench export / import: a weights file as an ONNX model and back.
#include <string>

#include "Ondari/token/token.h"
#include "bench/bench.h"
#include "training/onnx_model.h"
#include "training/weights_file.h"

namespace {

struct Paths {
    std::string from;
    std::string to;
    std::string vocabulary;
};

// Parses "FROM_FLAG FILE --out FILE [--vocabulary FILE]" in any order; returns "" or the complaint.
std::string ParsePaths(int argc, char** argv, const std::string& fromFlag, Paths& paths) {
    for (int i = 0; i < argc; ++i) {
        const std::string flag = argv[i];
        std::string* value = nullptr;
        if (flag == fromFlag) value = &paths.from;
        if (flag == "--out") value = &paths.to;
        if (flag == "--vocabulary") value = &paths.vocabulary;
        if (!value) return "unknown option " + flag;
        if (i + 1 >= argc) return "missing value after " + flag;
        *value = argv[++i];
    }
    if (paths.from.empty()) return fromFlag + " FILE is required";
    if (paths.to.empty()) return "--out FILE is required";
    return "";
}

using Conversion = std::string (*)(const std::string&, const std::string&, const VocabularyStamp&);

int Convert(const char* command, const char* fromFlag, const char* usage, Conversion convert, int argc, char** argv) {
    Paths paths;
    const std::string complaint = ParsePaths(argc, argv, fromFlag, paths);
    if (!complaint.empty()) return Fail(command, complaint + "\nusage: " + usage, 2);
    Tokenizer tok;
    std::string problem = ReadVocabulary(paths.vocabulary, tok);
    if (problem.empty()) problem = convert(paths.from, paths.to, VocabularyStampOf(tok));
    return problem.empty() ? 0 : Fail(command, problem, 1);
}

}  // namespace

int RunExport(int argc, char** argv) {
    return Convert("export", "--weights", "ondari-bench export --weights FILE --out FILE.onnx [--vocabulary FILE]",
                   WeightsFileToOnnx, argc, argv);
}

int RunImport(int argc, char** argv) {
    return Convert("import", "--onnx", "ondari-bench import --onnx FILE --out FILE [--vocabulary FILE]",
                   OnnxToWeightsFile, argc, argv);
}
