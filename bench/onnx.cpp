// ondari-bench export / import: a weights file as an ONNX model and back.
#include <cstdio>
#include <string>

#include "Ondari/token/token.h"
#include "bench/bench.h"
#include "data/settings.h"
#include "training/onnx_model.h"
#include "training/weights_file.h"

namespace {

// An empty path means the option was not given. ParsePaths rejects that for from and to, while an
// empty vocabulary selects the built-in one in ReadVocabulary.
struct Paths {
    std::string from;
    std::string to;
    std::string vocabulary;
    std::string inputs = "tokens";
};

// Parses "FROM_FLAG FILE --out FILE [--vocabulary FILE] [--inputs FORM]" in any order (--inputs only where
// `inputsFlag`); returns "" or the complaint.
std::string ParsePaths(int argc, char** argv, const std::string& fromFlag, bool inputsFlag, Paths& paths) {
    for (int i = 0; i < argc; ++i) {
        const std::string flag = argv[i];
        // Points at the field the flag fills. It stays null for an unknown flag, and also for
        // --inputs when inputsFlag is false, so import reports that as an unknown option. A
        // repeated flag overwrites the earlier value.
        std::string* value = nullptr;
        if (flag == fromFlag) value = &paths.from;
        if (flag == "--out") value = &paths.to;
        if (flag == "--vocabulary") value = &paths.vocabulary;
        if (flag == "--inputs" && inputsFlag) value = &paths.inputs;
        if (!value) return "unknown option " + flag;
        // Checked before the increment, so a flag in last place never reads past the arguments.
        if (i + 1 >= argc) return "missing value after " + flag;
        *value = argv[++i];
    }
    if (paths.from.empty()) return fromFlag + " FILE is required";
    if (paths.to.empty()) return "--out FILE is required";
    // Import cannot set this field, so its default "tokens" passes here.
    if (paths.inputs != "tokens" && paths.inputs != "values") return "--inputs is tokens or values";
    return "";
}

// The window and table the studio gives a network of this vocabulary at its start-up sizes.
OnnxTokenInput StudioTokenInput(const Tokenizer& tok) {
    // The vocabulary size has to be settled first, because the embedder's table is built from the
    // resulting UI_VOCAB and UI_EMBED.
    const Settings settings = CoveringVocabulary(Settings(), tok.size());
    return TokenInputOf(tok, Embedder(settings.UI_VOCAB, settings.UI_EMBED), settings.UI_CONTEXT);
}

}  // namespace

int RunExport(int argc, char** argv) {
    const char* usage =
        "ondari-bench export --weights FILE --out FILE.onnx [--vocabulary FILE] [--inputs tokens|values]";
    Paths paths;
    const std::string complaint = ParsePaths(argc, argv, "--weights", true, paths);
    if (!complaint.empty()) return Fail("export", complaint + "\nusage: " + usage, 2);
    Tokenizer tok;
    // The first problem wins: if the vocabulary cannot be read, the conversion is skipped and its
    // message reaches Fail with status 1.
    std::string problem = ReadVocabulary(paths.vocabulary, tok);
    if (problem.empty()) {
        // The converter gets a pointer to this local, which outlives the call. For "values" it
        // gets null instead.
        const OnnxTokenInput tokens = StudioTokenInput(tok);
        problem = WeightsFileToOnnx(paths.from, paths.to, VocabularyStampOf(tok),
                                    paths.inputs == "tokens" ? &tokens : nullptr);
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
    // The note goes to stdout whether or not the conversion succeeded, while a problem goes to
    // stderr through Fail.
    if (!note.empty()) std::printf("%s: %s\n", paths.from.c_str(), note.c_str());
    return problem.empty() ? 0 : Fail("import", problem, 1);
}
