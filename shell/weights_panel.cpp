/*
 * Saves, loads and exports the network's parameters, and reads an ONNX model for import. The three
 * actions on the network share one path through Run: it resolves the field's text against the
 * architecture file's folder, checks that the action can start, calls it and passes the outcome to
 * ReportFileResult, which sets the notice, prints the text and posts it to the status line. An
 * action answers with a reason, and an empty one means success. Reading a model for import goes
 * round Run, because it needs no network and returns its reason to the caller.
 */
#include "shell/weights_panel.h"

#include <filesystem>
#include <iostream>

#include <imgui.h>

#include "data/vocabulary.h"
#include "editor/view/palette.h"
#include "formats/onnx_model.h"
#include "formats/weights_file.h"
#include "shell/app_state.h"
#include "shell/status_notice.h"
#include "shell/wrapped_text.h"

namespace {

using FileAction = std::string (*)(App&, const std::string&);

// The weights belong to the vocabulary in use. The exported model holds the
// vocabulary and the embedding table, for the context length of the tab.
std::string SaveFile(App& app, const std::string& path) {
    return SaveWeights(Network(app), path, VocabularyStampOf(app.tok));
}
std::string LoadFile(App& app, const std::string& path) {
    return LoadWeights(Network(app), path, VocabularyStampOf(app.tok));
}
std::string ExportFile(App& app, const std::string& path) {
    return ExportOnnx(Network(app), TokenInputOf(app.tok, app.emb, ui.settings.UI_CONTEXT), path);
}

// A file field of the Architecture tab: its label and its text.
struct FileField {
    const char* label;
    // Points into the buffer in ui.weights that the input field edits, so it shows the text as it
    // is now and must not outlive that state.
    char* text;
};
FileField WeightsField() { return {"Weights File", ui.weights.filePath}; }
FileField OnnxField() { return {"ONNX File", ui.weights.onnxFilePath}; }

std::string EmptyFieldProblem(const FileField& field) {
    return field.text[0] == '\0' ? std::string("the ") + field.label + " field is empty" : "";
}

// Why the action cannot start at all, "" when it can.
std::string Precondition(const App& app, const FileField& field) {
    if (!app.nn) return "the network is unavailable";
    return EmptyFieldProblem(field);
}

// The texts are joined as they stand, so `done` and `failed` must end in a blank. A failure inside
// the action reads "Weights not loaded: <path>: <reason>."; one found before it names no path.
void Run(App& app, const FileField& field, FileAction action, const char* done, const char* failed) {
    const std::string path = PathBesideArchitecture(field.text);
    std::string reason = Precondition(app, field);
    // The action works on the network, so it is called only after Precondition has found one.
    if (reason.empty()) {
        const std::string fileReason = action(app, path);
        if (!fileReason.empty()) reason = path + ": " + fileReason;
    }
    // A failed action leaves trainedSinceWeightsKept as it was: training not yet kept still counts
    // as not kept.
    if (reason.empty()) {
        // Saved during training, the weights keep changing after the copy.
        ui.trainedSinceWeightsKept = ui.trainer.Training();
        ReportFileResult(done + path, false);
    } else {
        ReportFileResult(failed + reason + ".", true);
    }
}

std::string AddedWordsText(size_t count) {
    return std::to_string(count) + (count == 1 ? " added word" : " added words");
}

// The studio reads its vocabulary at start-up, from the file that
// `ondari-bench import` can write the model's words to.
std::string OtherVocabularyAdvice(const App& app, const OnnxVocabulary& model, const std::string& modelPath) {
    if (model.addedWords.empty())
        return "The model knows the built-in words alone: remove the " + AddedWordsText(app.tok.addedWords().size()) +
               " (the Dataset tab's button) and import it again";
    // Resolved like the fields' paths, and used both for the place to write to and in the command,
    // so that the two agree.
    const std::string vocabularyPath = PathBesideArchitecture(kVocabularyFileName);
    return "To use it, write its " + AddedWordsText(model.addedWords.size()) + " to \"" + vocabularyPath +
           "\" with \"build/ondari-bench import --onnx " + modelPath + " --out imported-weights.bin --vocabulary-out " +
           vocabularyPath + "\", start the studio again and import it then";
}

}  // namespace

// With the architecture file "nets/a.txt", "w.bin" becomes "nets/w.bin"; with a bare "a.txt" it
// stays "w.bin", relative to the working directory. An empty field gives just the folder, so it
// has to be refused separately.
std::string PathBesideArchitecture(const char* field) {
    const std::filesystem::path path(field);
    if (path.is_absolute()) return path.string();
    return (std::filesystem::path(ui.architecture.filePath).parent_path() / path).string();
}

std::string WeightsFilePath() { return PathBesideArchitecture(ui.weights.filePath); }

void SaveWeightsOfNetwork(App& app) { Run(app, WeightsField(), SaveFile, "Saved weights to ", "Weights not saved: "); }

void LoadWeightsIntoNetwork(App& app) {
    Run(app, WeightsField(), LoadFile, "Loaded weights from ", "Weights not loaded: ");
    // Run returns nothing, so the outcome is taken from the notice it has just set. A refused load
    // must not count as a change of the network.
    if (!ui.weights.notice.failed) NoteNetworkChanged();
}

void LoadWeightsAtStartUp(App& app) {
    // Returning here keeps a start without weights from being reported as a failure.
    if (FileIsMissing(WeightsFilePath())) return;
    LoadWeightsIntoNetwork(app);
}

const char* UnkeptTrainingNote() {
    return "The network has trained since it was built or its weights were last saved or loaded.";
}

void ExportOnnxOfNetwork(App& app) {
    Run(app, OnnxField(), ExportFile, "Exported ONNX model to ", "ONNX model not exported: ");
}

std::string OnnxFilePath() { return PathBesideArchitecture(ui.weights.onnxFilePath); }

// On failure `read` may already hold a path and parts of a model, so the caller may use it only
// when "" comes back.
std::string ReadOnnxModel(const App& app, ModelToImport& read) {
    // Without a network there is one to build all the same.
    std::string problem = EmptyFieldProblem(OnnxField());
    if (!problem.empty()) return problem;
    read.path = OnnxFilePath();
    OnnxVocabulary recorded;
    problem = ImportOnnx(read.path, read.model, &read.note, &recorded);
    if (!problem.empty()) return read.path + ": " + problem;
    const VocabularyStamp inUse = VocabularyStampOf(app.tok);
    OnnxImportRequest request;
    // The request keeps a pointer to the local stamp, which must stay alive until
    // ImportedVocabulary has returned.
    request.inUse = &inUse;
    problem = ImportedVocabulary(request, recorded, read.model);
    if (!problem.empty()) return read.path + ": " + problem + ". " + OtherVocabularyAdvice(app, recorded, read.path);
    return "";
}

void ReportFileResult(const std::string& text, bool failed) {
    ui.weights.notice = {text, failed};
    // std::cerr writes at once by itself; std::cout is flushed so that the line also appears
    // without delay in a pipe or a log.
    if (failed)
        std::cerr << text << "\n";
    else
        std::cout << text << "\n" << std::flush;
    PostStatusNotice(text, failed ? Outcome::Failed : Outcome::Done);
}

void DrawWeightsMenuItems(App& app) {
    ImGui::Separator();
    if (ImGui::MenuItem("Save Weights")) SaveWeightsOfNetwork(app);
    // A disabled item never reports a click, which is what keeps a load from replacing parameters
    // in use.
    if (ImGui::MenuItem("Load Weights", nullptr, false, !NetworkInUse())) LoadWeightsIntoNetwork(app);
    if (ImGui::MenuItem("Export ONNX")) ExportOnnxOfNetwork(app);
}

void DrawWeightsFileSection(WeightsState& weights) {
    // ImGui edits the text in place. The sizeof gives the buffer's length only as long as the
    // field is an array, not a pointer.
    ImGui::InputText("Weights File", weights.filePath, sizeof weights.filePath);
    ImGui::InputText("ONNX File", weights.onnxFilePath, sizeof weights.onnxFilePath);
    if (!weights.notice.text.empty())
        ColoredWrappedText(weights.notice.failed ? kLightRed : kLightGreen, weights.notice.text);
}
