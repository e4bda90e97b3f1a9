#include "training/train_task.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "data/prep_input.h"
#include "shell/app_state.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the steps of one run add up to, over all its epochs.
struct RunTotals {
    double totalLoss = 0.0;
    int sampleCount = 0;  // training steps, despite the name
};

// The pieces of a run that every step needs.
struct RunContext {
    NeuralNetwork* nn;
    Tokenizer* tk;
    Embedder* eb;
    int outputSize;
    RunTotals totals;
};

std::vector<double> OneHot(int size, int id) {
    std::vector<double> target(size, 0.0);
    if (id < size) target[id] = 1.0;
    return target;
}

double TrainStep(RunContext& run, const std::vector<int>& context, int targetId) {
    const NetworkInput inputs = PrepInput(context, *run.eb);
    const std::vector<double> target = OneHot(run.outputSize, targetId);
    // Chat replies share the network: one step at a time, never more.
    std::lock_guard<std::mutex> engine(ui.engineMtx);
    return run.nn->train(inputs, target, static_cast<double>(ui.lr.load()));
}

void PublishStep(double loss, double tokenTime, int epoch, int sample) {
    std::lock_guard<std::mutex> lock(ui.mtx);
    ui.lossHistory.AddStep(loss);
    ui.totalTokensTrained += 1;
    if (tokenTime > 0) ui.tokensPerSecond = 1.0 / tokenTime;
    ui.lastStatus.loss = loss;
    const int n = static_cast<int>(ui.parsedSamples.size());
    ui.lastStatus.progress =
        static_cast<float>(epoch * n + sample) / static_cast<float>(ui.epochs.load() * n) * 100.0f;
    ui.lastStatus.epoch = epoch + 1;
    ui.lastStatus.speed = ui.tokensPerSecond;
}

// False when STOP came before the sample's last step.
bool TrainSample(RunContext& run, int epoch, int sample) {
    return ForEachStep(ui.parsedSamples[sample], *run.tk, [&](const std::vector<int>& context, int targetId) {
        if (ui.stop) return false;
        const Clock::time_point tokenStart = Clock::now();
        const double loss = TrainStep(run, context, targetId);
        run.totals.totalLoss += loss;
        run.totals.sampleCount += 1;
        PublishStep(loss, SecondsSince(tokenStart), epoch, sample);
        return true;
    });
}

// Only an epoch that ran through every sample has a point on the chart.
void PublishFinishedEpoch(const RunTotals& before, const RunTotals& after) {
    const int steps = after.sampleCount - before.sampleCount;
    if (steps <= 0) return;
    std::lock_guard<std::mutex> lock(ui.mtx);
    ui.lossHistory.AddEpoch((after.totalLoss - before.totalLoss) / steps);
}

void PrintEpochLine(const RunTotals& totals, int epoch, double epochTime) {
    const double meanLoss = totals.totalLoss / (totals.sampleCount > 0 ? totals.sampleCount : 1);
    std::cout << "Epoch " << epoch + 1 << "/" << ui.epochs.load() << " | Loss: " << meanLoss
              << " | Time: " << epochTime << "s | Tokens/sec: " << ui.tokensPerSecond << "\n";
}

void RunEpochs(RunContext& run) {
    for (int epoch = 0; epoch < ui.epochs.load() && !ui.stop; ++epoch) {
        const Clock::time_point epochStart = Clock::now();
        const RunTotals before = run.totals;
        bool finished = true;
        for (int sample = 0; sample < static_cast<int>(ui.parsedSamples.size()) && finished; ++sample) {
            finished = !ui.stop && TrainSample(run, epoch, sample);
        }
        if (finished) PublishFinishedEpoch(before, run.totals);
        const double epochTime = SecondsSince(epochStart);
        ui.doneEpochs += 1;
        PrintEpochLine(run.totals, epoch, epochTime);
    }
}

void ReportFailure(const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(ui.mtx);
        ui.trainingError = what;
    }
    std::cerr << "ERROR: Training stopped: " << what << "\n";
}

void FinishRun(const RunTotals& totals) {
    if (totals.sampleCount <= 0) return;
    std::lock_guard<std::mutex> lock(ui.mtx);
    ui.lastStatus.totalLoss = totals.totalLoss / totals.sampleCount;
    const double totalTime = SecondsSince(ui.trainingStartTime);
    if (totalTime > 0) ui.tokensPerSecond = ui.totalTokensTrained / totalTime;
}

}  // namespace

std::vector<int> ReplyTargets(const std::vector<int32_t>& aiToks) {
    std::vector<int> targets(aiToks.begin(), aiToks.end());
    targets.push_back(END_OF_REPLY_ID);
    return targets;
}

bool ForEachStep(const TrainingSample& sample, const Tokenizer& tok, const TrainingStep& step) {
    const std::vector<int32_t> userToks = tok.textToTokens(sample.userText);
    const std::vector<int32_t> aiToks = tok.textToTokens(sample.aiText);
    if (userToks.empty() || aiToks.empty()) return true;

    std::vector<int> context(userToks.begin(), userToks.end());
    for (int targetId : ReplyTargets(aiToks)) {
        if (!step(context, targetId)) return false;
        AppendToContext(context, targetId);
    }
    return true;
}

void TrainTask(NeuralNetwork* nn, Tokenizer* tk, Embedder* eb) {
    if (ui.parsedSamples.empty()) {
        ui.training = false;
        return;
    }
    RunContext run{nn, tk, eb, ui.layers.back().size, {}};
    {
        std::lock_guard<std::mutex> lock(ui.mtx);
        ui.trainingStartTime = Clock::now();
        ui.totalTokensTrained = 0;
        ui.trainingError.clear();
        ui.lossHistory.Reset();
    }
    // An engine failure ends the run like STOP would, instead of the process.
    try {
        RunEpochs(run);
    } catch (const std::exception& e) {
        ReportFailure(e.what());
    }
    FinishRun(run.totals);
    ui.training = false;
    ui.stop = false;
}
