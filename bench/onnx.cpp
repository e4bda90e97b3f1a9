// ondari-bench export / import: a weights file as an ONNX model and back.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Ondari/token/token.h"
#include "bench/bench.h"
#include "data/file_io.h"
#include "data/settings.h"
#include "formats/onnx_model.h"
#include "formats/weights_file.h"

namespace {

// The arguments of both subcommands. An empty string means the flag was not given; only inputs has
// a default, which import cannot change.
struct Paths {
    std::string from;
    std::string to;
    std::string vocabulary;
    std::string vocabularyOut;
    std::string inputs = "tokens";
    std::string architecture;
};

// Parses "FROM_FLAG FILE --out FILE [--vocabulary FILE] [--inputs FORM] [--architecture FILE]
// | --vocabulary-out FILE]" in any order (--inputs and --architecture for export, --vocabulary-out for import);
// returns "" or the complaint.
std::string ParsePaths(int argc, char** argv, const std::string& fromFlag, bool exporting, Paths& paths) {
    // The caller has already removed the program and subcommand names, so index 0 is the first
    // flag.
    for (int i = 0; i < argc; ++i) {
        const std::string flag = argv[i];
        // Stays null unless the flag belongs to this subcommand, so --inputs given to import is
        // refused as unknown, just like a misspelt flag.
        std::string* value = nullptr;
        if (flag == fromFlag) value = &paths.from;
        if (flag == "--out") value = &paths.to;
        if (flag == "--vocabulary") value = &paths.vocabulary;
        if (flag == "--inputs" && exporting) value = &paths.inputs;
        if (flag == "--architecture" && exporting) value = &paths.architecture;
        if (flag == "--vocabulary-out" && !exporting) value = &paths.vocabularyOut;
        if (!value) return "unknown option " + flag;
        // The next argument is taken as the value whatever it looks like: "--out --vocabulary"
        // names a file called "--vocabulary". A repeated flag keeps its last value.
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
    // Starts from default settings and adjusts them to the size of tok, so added words are covered
    // by the embedding table as well.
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
    // Returned as it is, because NetworkLayers has already put the architecture path in front; the
    // problems found below get the weights path instead.
    if (!problem.empty()) return problem;
    std::vector<uint8_t> bytes;
    WeightsFile file;
    // Each step runs only while problem is empty, so the first failure is the one reported and
    // later steps never see a half-read file.
    problem = ReadWholeFile(paths.from, bytes);
    if (problem.empty()) problem = DecodeWeights(bytes, file);
    if (problem.empty()) problem = LayerListDifference(file.layers, layers);
    return problem.empty() ? "" : paths.from + ": " + problem + " (the network of " + paths.architecture + ")";
}

}  // namespace

// Bad arguments give status 2 with the usage; anything that fails afterwards gives status 1. The
// architecture check comes before the conversion, so a mismatch ends the command before
// WeightsFileToOnnx is called.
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
        // A null token input selects the "values" form. The vocabulary is passed in both forms,
        // which is why tokens is built even when its address is not used.
        problem = WeightsFileToOnnx(paths.from, paths.to, VocabularyStampOf(tok),
                                    paths.inputs == "tokens" ? &tokens : nullptr, tokens.vocabulary);
    }
    return problem.empty() ? 0 : Fail("export", problem, 1);
}

namespace {

// A weights file of added words loads only beside their vocabulary file.
void PrintVocabularyNote(const Paths& paths, const OnnxVocabulary& vocabulary) {
    // Without added words the built-in vocabulary is enough, so there is nothing to tell the user.
    if (!vocabulary.recorded || vocabulary.addedWords.empty()) return;
    const size_t added = vocabulary.addedWords.size();
    // Printed without a line end; each branch below must finish the sentence and the line. With 3
    // added words the total is BUILT_IN_ENTRIES + 3.
    std::printf("%s: the weights are for the model's vocabulary of %zu entries (%zu added words)", paths.to.c_str(),
                static_cast<size_t>(BUILT_IN_ENTRIES) + added, added);
    if (!paths.vocabularyOut.empty()) {
        std::printf(", written to %s\n", paths.vocabularyOut.c_str());
    } else if (paths.vocabulary.empty()) {
        std::printf(": write its vocabulary file with --vocabulary-out FILE and use it with the weights\n");
    } else {
        std::printf(", those of %s\n", paths.vocabulary.c_str());
    }
}

}  // namespace

int RunImport(int argc, char** argv) {
    const char* usage = "ondari-bench import --onnx FILE --out FILE [--vocabulary FILE] [--vocabulary-out FILE]";
    Paths paths;
    const std::string complaint = ParsePaths(argc, argv, "--onnx", false, paths);
    if (!complaint.empty()) return Fail("import", complaint + "\nusage: " + usage, 2);
    Tokenizer tok;
    std::string problem = ReadVocabulary(paths.vocabulary, tok);
    // Taken even if the vocabulary could not be read, but then the conversion is skipped and the
    // stamp goes unused.
    const VocabularyStamp named = VocabularyStampOf(tok);
    OnnxImportRequest request;
    // Null tells the importer that no vocabulary was named, which differs from naming one. The
    // request holds only a pointer, so named must live until the conversion returns.
    request.inUse = paths.vocabulary.empty() ? nullptr : &named;
    request.vocabularyOut = paths.vocabularyOut;
    OnnxImportResult result;
    if (problem.empty()) problem = OnnxToWeightsFile(paths.from, paths.to, request, &result);
    // Printed before the outcome is looked at, so a note that was set still appears when the
    // import fails.
    if (!result.note.empty()) std::printf("%s: %s\n", paths.from.c_str(), result.note.c_str());
    if (problem.empty()) PrintVocabularyNote(paths, result.vocabulary);
    return problem.empty() ? 0 : Fail("import", problem, 1);
}
