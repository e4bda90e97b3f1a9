#include "training/train_task.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <iostream>
#include <string>
#include <utility>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "data/prep_input.h"
#include "training/stopwatch.h"
#include "training/trainer.h"

namespace {

// Once a loss is not a number the weights are too, and every later step
// and reply would be garbage: the run ends with the reason.
double RefuseNonFinite(double loss) {
    if (!std::isfinite(loss)) throw std::runtime_error("the loss is not a number: lower the learning rate");
    return loss;
}

// What the steps of one run add up to, over all its epochs.
struct RunTotals {
    double totalLoss = 0.0;
    int steps = 0;
};

// The pieces of a run that every step needs.
struct RunContext {
    Trainer& trainer;
    const GuardedNetwork& net;
    const Tokenizer& tok;
    const Embedder& emb;
    const TrainingJob& job;
    int outputSize;
    RunTotals totals;
};

double TrainStep(RunContext& run, const std::vector<int>& context, int targetId, float lr) {
    const NetworkInput inputs = PrepInput(run.job.layers, context, run.emb);
    const std::vector<double> target = OneHot(run.outputSize, targetId);
    return RefuseNonFinite(
        run.net.Pass([&](NeuralNetwork& nn) { return nn.train(inputs, target, static_cast<double>(lr)); }));
}

void PublishStep(Trainer& trainer, double loss, double tokenTime, int epoch, int sample, int samples) {
    trainer.Update([&](TrainerReport& r) {
        r.lossHistory.AddStep(loss);
        r.totalTokensTrained += 1;
        if (tokenTime > 0) r.tokensPerSecond = 1.0 / tokenTime;
        r.status.loss = loss;
        r.status.progress =
            static_cast<float>(epoch * samples + sample) / static_cast<float>(r.epochs * samples) * 100.0f;
        r.status.epoch = epoch + 1;
        r.status.speed = r.tokensPerSecond;
    });
}

float LearningRate(Trainer& trainer) {
    return trainer.Update([](const TrainerReport& r) { return r.lr; });
}

int Epochs(Trainer& trainer) {
    return trainer.Update([](const TrainerReport& r) { return r.epochs; });
}

// False when a stop came before the sample's last step.
bool TrainSample(RunContext& run, int epoch, int sample) {
    const int samples = static_cast<int>(run.job.samples.size());
    return ForEachStep(run.job.samples[sample], run.tok, [&](const std::vector<int>& context, int targetId) {
        if (run.trainer.StopRequested()) return false;
        const Clock::time_point tokenStart = Clock::now();
        const double loss = TrainStep(run, context, targetId, LearningRate(run.trainer));
        run.totals.totalLoss += loss;
        run.totals.steps += 1;
        PublishStep(run.trainer, loss, SecondsSince(tokenStart), epoch, sample, samples);
        return true;
    });
}

// Only an epoch that ran through every sample has a point on the chart.
void PublishFinishedEpoch(Trainer& trainer, const RunTotals& before, const RunTotals& after) {
    const int steps = after.steps - before.steps;
    if (steps <= 0) return;
    trainer.Update([&](TrainerReport& r) { r.lossHistory.AddEpoch((after.totalLoss - before.totalLoss) / steps); });
}

void PrintEpochLine(Trainer& trainer, const RunTotals& totals, int epoch, double epochTime) {
    const double meanLoss = totals.totalLoss / (totals.steps > 0 ? totals.steps : 1);
    const auto [epochs, speed] =
        trainer.Update([](const TrainerReport& r) { return std::make_pair(r.epochs, r.tokensPerSecond); });
    std::cout << "Epoch " << epoch + 1 << "/" << epochs << " | Loss: " << meanLoss << " | Time: " << epochTime
              << "s | Tokens/sec: " << speed << "\n";
}

// True when every epoch ran to its end.
bool RunEpochs(RunContext& run) {
    int epoch = 0;
    bool finished = true;
    for (; finished && epoch < Epochs(run.trainer) && !run.trainer.StopRequested(); ++epoch) {
        const Clock::time_point epochStart = Clock::now();
        const RunTotals before = run.totals;
        for (int sample = 0; sample < static_cast<int>(run.job.samples.size()) && finished; ++sample) {
            finished = !run.trainer.StopRequested() && TrainSample(run, epoch, sample);
        }
        if (finished) PublishFinishedEpoch(run.trainer, before, run.totals);
        PrintEpochLine(run.trainer, run.totals, epoch, SecondsSince(epochStart));
    }
    return finished && epoch >= Epochs(run.trainer);
}

// The progress of a step counts the samples before it, so the last one
// shows a little less than the whole.
void PublishCompletedRun(Trainer& trainer) {
    trainer.Update([](TrainerReport& r) { r.status.progress = 100.0f; });
}

void ReportFailure(Trainer& trainer, const std::string& what) {
    trainer.Update([&](TrainerReport& r) { r.trainingError = what; });
    std::cerr << "ERROR: Training stopped: " << what << "\n";
}

void FinishRun(Trainer& trainer, const RunTotals& totals) {
    if (totals.steps <= 0) return;
    trainer.Update([&](TrainerReport& r) {
        r.status.totalLoss = totals.totalLoss / totals.steps;
        const double totalTime = SecondsSince(r.startTime);
        if (totalTime > 0) r.tokensPerSecond = r.totalTokensTrained / totalTime;
    });
}

}  // namespace

std::vector<int> ReplyTargets(const std::vector<int32_t>& aiToks) {
    std::vector<int> targets(aiToks.begin(), aiToks.end());
    targets.push_back(END_OF_REPLY_ID);
    return targets;
}

std::vector<double> OneHot(int size, int id) {
    std::vector<double> target(size, 0.0);
    if (id >= 0 && id < size) target[id] = 1.0;
    return target;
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

void RunTraining(Trainer& trainer, const GuardedNetwork& net, const Tokenizer& tok, const Embedder& emb) {
    const TrainingJob& job = trainer.Job();
    if (job.samples.empty() || job.layers.empty()) return;
    RunContext run{trainer, net, tok, emb, job, job.layers.back().size, {}};
    trainer.Update([](TrainerReport& r) {
        r.startTime = Clock::now();
        r.totalTokensTrained = 0;
        r.trainingError.clear();
        r.lossHistory.Reset();
    });
    try {
        if (RunEpochs(run)) PublishCompletedRun(trainer);
    } catch (const std::exception& e) {
        ReportFailure(trainer, e.what());
    }
    FinishRun(trainer, run.totals);
}
