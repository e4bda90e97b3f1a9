#include <exception>
#include <mutex>

#include <imgui.h>

#include "shell/app.h"
#include "shell/app_state.h"
#include "training/evaluation.h"

namespace {

const ImVec4 kRed(1.0f, 0.0f, 0.0f, 1.0f);

// Runs on the background thread; STOP's flag (set by shutdown) ends it
// after the current sample.
void EvaluationTask(NeuralNetwork* nn, Tokenizer* tok, Embedder* emb) {
    Evaluation result;
    std::string error;
    try {
        result = Evaluate(*nn, *tok, *emb, ui.parsedSamples, [](int done) {
            std::lock_guard<std::mutex> lock(ui.mtx);
            ui.evaluationDone = done;
            return !ui.stop;
        });
    } catch (const std::exception& e) {
        error = e.what();
    }
    std::lock_guard<std::mutex> lock(ui.mtx);
    ui.evaluation = result;
    ui.evaluationError = error;
    ui.evaluating = false;
}

void StartEvaluation(App& app) {
    StartWorker(
        app,
        [] {
            std::lock_guard<std::mutex> lock(ui.mtx);
            ui.evaluating = true;
            ui.evaluationDone = 0;
            ui.evaluationTotal = static_cast<int>(ui.parsedSamples.size());
            ui.evaluationError.clear();
        },
        EvaluationTask);
}

const char* WhyEvaluateIsOff(const App& app) {
    if (ui.training) return "Stop training to evaluate.";
    if (!app.nn) return "No network to evaluate.";
    if (ui.parsedSamples.empty()) return "Load a dataset to evaluate.";
    return nullptr;
}

void DrawFigures(const Evaluation& e) {
    ImGui::Text("Exact replies: %d/%d (%.1f%%)", e.exact, e.samples, 100.0 * e.ExactReplies());
    ImGui::Text("Next-token accuracy: %d/%d (%.1f%%)", e.correct, e.predictions, 100.0 * e.NextTokenAccuracy());
}

void DrawEvaluationState() {
    std::lock_guard<std::mutex> lock(ui.mtx);
    if (ui.evaluating)
        ImGui::Text("Evaluating... %d/%d samples", ui.evaluationDone, ui.evaluationTotal);
    else if (!ui.evaluationError.empty())
        ImGui::TextColored(kRed, "Evaluation failed: %s", ui.evaluationError.c_str());
    else if (ui.evaluation.samples > 0)
        DrawFigures(ui.evaluation);
}

}  // namespace

void DrawEvaluation(App& app) {
    ImGui::Separator();
    const char* off = WhyEvaluateIsOff(app);
    ImGui::BeginDisabled(off != nullptr || NetworkInUse());
    if (ImGui::Button("Evaluate")) StartEvaluation(app);
    ImGui::EndDisabled();
    if (off) {
        ImGui::SameLine();
        ImGui::TextDisabled("%s", off);
    }
    DrawEvaluationState();
}
