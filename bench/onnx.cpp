// ondari-bench export / import: a weights file as an ONNX model and back.
#include <string>

#include "bench/bench.h"
#include "training/onnx_model.h"

namespace {

struct Paths {
    std::string from;
    std::string to;
};

// Parses "FROM_FLAG FILE --out FILE" in either order; returns "" or the complaint.
std::string ParsePaths(int argc, char** argv, const std::string& fromFlag, Paths& paths) {
    for (int i = 0; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag != fromFlag && flag != "--out") return "unknown option " + flag;
        if (i + 1 >= argc) return "missing value after " + flag;
        (flag == fromFlag ? paths.from : paths.to) = argv[++i];
    }
    if (paths.from.empty()) return fromFlag + " FILE is required";
    if (paths.to.empty()) return "--out FILE is required";
    return "";
}

using Conversion = std::string (*)(const std::string&, const std::string&);

int Convert(const char* command, const char* fromFlag, const char* usage, Conversion convert, int argc, char** argv) {
    Paths paths;
    const std::string complaint = ParsePaths(argc, argv, fromFlag, paths);
    if (!complaint.empty()) return Fail(command, complaint + "\nusage: " + usage, 2);
    const std::string problem = convert(paths.from, paths.to);
    return problem.empty() ? 0 : Fail(command, problem, 1);
}

}  // namespace

int RunExport(int argc, char** argv) {
    return Convert("export", "--weights", "ondari-bench export --weights FILE --out FILE.onnx", WeightsFileToOnnx, argc,
                   argv);
}

int RunImport(int argc, char** argv) {
    return Convert("import", "--onnx", "ondari-bench import --onnx FILE --out FILE", OnnxToWeightsFile, argc, argv);
}
