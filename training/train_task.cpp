#include "training/train_task.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "data/held_out.h"
#include "data/prep_input.h"
#include "training/activity.h"
#include "training/evaluation.h"
#include "training/reply.h"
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
    double crossEntropy = 0.0;
    int crossEntropySteps = 0;  // steps whose target has an output
    int learnedReplies = 0;
    std::vector<double> meanUpdates;  // per layer, summed over the steps
};

// The pieces of a run that every step needs.
struct RunContext {
    Trainer& trainer;
    const GuardedNetwork& net;
    const Tokenizer& tok;
    const Embedder& emb;
    const TrainingJob& job;
    // The job's samples, parted by its held-out share: the steps train only
    // `samples`.
    const std::vector<TrainingSample>& samples;
    const std::vector<TrainingSample>& heldOut;
    int outputSize;
    RunTotals totals;
    Clock::time_point activityRead{};  // when the last step's activity was read
};

struct StepResult {
    double loss = 0.0;
    std::vector<double> outputs;  // before the step's update
    std::vector<double> meanUpdates;
    bool activityRead = false;
    NetworkActivity activity;
};

// The window shows a few a second, and only while it asks for them.
bool ActivityDue(const RunContext& run) {
    return run.trainer.NetworkActivityWanted() && SecondsSince(run.activityRead) >= kActivitySeconds;
}

StepResult TrainStep(RunContext& run, const std::vector<int>& context, int targetId, float lr) {
    const NetworkInput inputs = PrepInput(run.job.layers, context, run.emb, run.job.settings.UI_CONTEXT);
    const std::vector<double> target = OneHot(run.outputSize, targetId);
    const bool readActivity = ActivityDue(run);
    StepResult step = run.net.Pass([&](NeuralNetwork& nn) {
        // The engine's interface takes a double and narrows it to the shader's float again.
        StepResult r{RefuseNonFinite(nn.train(inputs, target, static_cast<double>(lr))),
                     nn.lastOutputs(),
                     MeanUpdates(nn, lr),
                     readActivity,
                     {}};
        if (readActivity) r.activity = ReadActivity(nn, r.meanUpdates);
        return r;
    });
    if (readActivity) run.activityRead = step.activity.readAt;
    return step;
}

void AddUpdates(std::vector<double>& sums, const std::vector<double>& updates) {
    sums.resize(updates.size(), 0.0);
    for (size_t i = 0; i < updates.size(); ++i) sums[i] += updates[i];
}

// A probability that rounded to zero would make the mean infinite.
constexpr double kSmallestProbability = 1e-30;

double CrossEntropy(const std::vector<double>& probabilities, int targetId) {
    return -std::log(std::max(probabilities[targetId], kSmallestProbability));
}

// A step's outputs against its target; a reply is learned when each of its
// steps is right. A target without an output can be neither predicted nor
// scored.
struct Judgement {
    bool scored = false;
    bool right = false;
    double crossEntropy = 0.0;
};

Judgement Judge(const std::vector<double>& outputs, int targetId) {
    if (targetId < 0 || targetId >= static_cast<int>(outputs.size())) return {};
    return {true, PickNextToken(outputs) == targetId, CrossEntropy(outputs, targetId)};
}

void PublishStep(Trainer& trainer, StepResult& step, double crossEntropy, double tokenTime, int epoch, int sample,
                 int samples) {
    const int32_t epochs = trainer.Epochs();
    const double loss = step.loss;
    trainer.Update([&](TrainerReport& r) {
        if (step.activityRead) r.networkActivity = std::move(step.activity);
        r.lossHistory.AddStep(loss);
        r.crossEntropy = crossEntropy;
        r.totalTokensTrained += 1;
        if (tokenTime > 0) r.tokensPerSecond = 1.0 / tokenTime;
        r.status.loss = loss;
        r.status.progress =
            static_cast<float>(epoch * samples + sample) / static_cast<float>(epochs * samples) * 100.0f;
        r.status.epoch = epoch + 1;
        r.status.speed = r.tokensPerSecond;
    });
}

// False when a stop came before the sample's last step.
bool TrainSample(RunContext& run, int epoch, int sample) {
    const int samples = static_cast<int>(run.samples.size());
    // A sample without steps (no known words) is never learned.
    bool stepped = false;
    bool learned = true;
    const int32_t window = run.job.settings.UI_CONTEXT;
    const bool finished =
        ForEachStep(run.samples[sample], run.tok, window, [&](const std::vector<int>& context, int targetId) {
            if (run.trainer.StopRequested()) return false;
            const Clock::time_point tokenStart = Clock::now();
            StepResult step = TrainStep(run, context, targetId, run.trainer.LearningRate());
            run.totals.totalLoss += step.loss;
            run.totals.steps += 1;
            AddUpdates(run.totals.meanUpdates, step.meanUpdates);
            const Judgement judged = Judge(step.outputs, targetId);
            stepped = true;
            learned = learned && judged.right;
            if (judged.scored) {
                run.totals.crossEntropy += judged.crossEntropy;
                run.totals.crossEntropySteps += 1;
            }
            PublishStep(run.trainer, step, judged.crossEntropy, SecondsSince(tokenStart), epoch, sample, samples);
            return true;
        });
    if (finished && stepped && learned) run.totals.learnedReplies += 1;
    return finished;
}

// Only an epoch that ran through every sample has a point on the chart.
// Returns the number of replies learned in it.
int PublishFinishedEpoch(Trainer& trainer, int epoch, const RunTotals& before, const RunTotals& after) {
    const int learned = after.learnedReplies - before.learnedReplies;
    const int scored = after.crossEntropySteps - before.crossEntropySteps;
    const double crossEntropy = scored > 0 ? (after.crossEntropy - before.crossEntropy) / scored : 0.0;
    const int steps = after.steps - before.steps;
    std::vector<double> meanUpdates = after.meanUpdates;
    for (size_t i = 0; i < meanUpdates.size(); ++i) {
        if (i < before.meanUpdates.size()) meanUpdates[i] -= before.meanUpdates[i];
        if (steps > 0) meanUpdates[i] /= steps;
    }
    trainer.Update([&](TrainerReport& r) {
        r.learnedEpoch = epoch + 1;
        r.repliesLearned = learned;
        r.epochCrossEntropy = crossEntropy;
        r.epochMeanUpdates = meanUpdates;
        if (steps <= 0) return;
        r.lossHistory.AddEpoch((after.totalLoss - before.totalLoss) / steps);
        r.lossHistory.AddEpochLearning(learned, crossEntropy);
    });
    return learned;
}

// The held-out replies judged as the trained ones are, on the weights that
// the epoch ended with, by passes that change nothing. Publishes nothing
// when a stop comes first.
void MeasureHeldOut(RunContext& run, int epoch) {
    const int32_t window = run.job.settings.UI_CONTEXT;
    int learnedReplies = 0;
    double crossEntropy = 0.0;
    int scoredSteps = 0;
    for (const TrainingSample& sample : run.heldOut) {
        bool stepped = false;
        bool learned = true;
        const bool finished = ForEachStep(sample, run.tok, window, [&](const std::vector<int>& context, int targetId) {
            if (run.trainer.StopRequested()) return false;
            const Judgement judged = Judge(ForwardPass(run.net, run.job.layers, run.emb, context, window), targetId);
            stepped = true;
            learned = learned && judged.right;
            crossEntropy += judged.crossEntropy;
            scoredSteps += judged.scored ? 1 : 0;
            return true;
        });
        if (!finished) return;
        learnedReplies += stepped && learned ? 1 : 0;
    }
    const double meanCrossEntropy = scoredSteps > 0 ? crossEntropy / scoredSteps : 0.0;
    run.trainer.Update([&](TrainerReport& r) {
        r.heldOutEpoch = epoch + 1;
        r.heldOutLearned = learnedReplies;
        r.heldOutCrossEntropy = meanCrossEntropy;
    });
}

bool UntilLearned(Trainer& trainer) {
    return trainer.Update([](const TrainerReport& r) { return r.untilLearned; });
}

// Teacher-forced predictions can all be right while a generated reply still
// strays (later steps of the epoch changed the weights, or the reply runs
// past the token limit), so only the greedy replies themselves confirm it.
// The held-out replies are no part of what the run learns.
bool EveryReplyComesOutExactly(RunContext& run) {
    const int samples = static_cast<int>(run.samples.size());
    const Evaluation check = Evaluate(run.net, run.job.layers, run.tok, run.emb, run.samples, run.job.settings,
                                      [&run](int) { return !run.trainer.StopRequested(); });
    return check.samples == samples && check.exact == samples;
}

void PrintEpochLine(Trainer& trainer, const RunTotals& totals, int epoch, double epochTime) {
    const double meanLoss = totals.totalLoss / (totals.steps > 0 ? totals.steps : 1);
    const double speed = trainer.Update([](const TrainerReport& r) { return r.tokensPerSecond; });
    std::cout << "Epoch " << epoch + 1 << "/" << trainer.Epochs() << " | Loss: " << meanLoss << " | Time: " << epochTime
              << "s | Tokens/sec: " << speed << "\n";
}

// How a run's epochs ended.
enum class RunEnd { Learned, AllEpochs, Stopped };

RunEnd RunEpochs(RunContext& run) {
    const int samples = static_cast<int>(run.samples.size());
    int epoch = 0;
    bool finished = true;
    for (; finished && epoch < run.trainer.Epochs() && !run.trainer.StopRequested(); ++epoch) {
        const Clock::time_point epochStart = Clock::now();
        const RunTotals before = run.totals;
        run.trainer.Update([epoch](TrainerReport& r) { r.epochsRun = epoch + 1; });
        for (int sample = 0; sample < samples && finished; ++sample) {
            finished = !run.trainer.StopRequested() && TrainSample(run, epoch, sample);
        }
        // A stop that came between the epochs' checks leaves an epoch without
        // a step: it has nothing to report, and does not count.
        if (!finished && run.trainer.StopRequested() && run.totals.steps == before.steps) {
            run.trainer.Update([epoch](TrainerReport& r) { r.epochsRun = epoch; });
            break;
        }
        const int learned = finished ? PublishFinishedEpoch(run.trainer, epoch, before, run.totals) : 0;
        PrintEpochLine(run.trainer, run.totals, epoch, SecondsSince(epochStart));
        if (finished && !run.heldOut.empty()) MeasureHeldOut(run, epoch);
        if (learned == samples && UntilLearned(run.trainer) && EveryReplyComesOutExactly(run)) return RunEnd::Learned;
    }
    return finished && epoch >= run.trainer.Epochs() ? RunEnd::AllEpochs : RunEnd::Stopped;
}

// The progress of a step counts the samples before it, so the last one
// shows a little less than the whole: a run that ended by itself shows 100%.
void PublishEnd(Trainer& trainer, RunEnd end) {
    const int32_t epochCount = trainer.Epochs();
    trainer.Update([end, epochCount](TrainerReport& r) {
        r.runStopped = end == RunEnd::Stopped;
        r.runEpochCount = epochCount;
        if (end != RunEnd::Stopped) r.status.progress = 100.0f;
        if (end == RunEnd::Learned)
            r.learnOutcome = LearnOutcome::Learned;
        else if (r.untilLearned && !r.stopRequested)
            r.learnOutcome = LearnOutcome::CapReached;
    });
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

bool ForEachStep(const TrainingSample& sample, const Tokenizer& tok, int32_t contextLength, const TrainingStep& step) {
    const std::vector<int32_t> userToks = tok.textToTokens(sample.userText);
    const std::vector<int32_t> aiToks = tok.textToTokens(sample.aiText);
    if (userToks.empty() || aiToks.empty()) return true;

    std::vector<int> context(userToks.begin(), userToks.end());
    for (int targetId : ReplyTargets(aiToks)) {
        if (!step(context, targetId)) return false;
        AppendToContext(context, targetId, contextLength);
    }
    return true;
}

void RunTraining(Trainer& trainer, const GuardedNetwork& net, const Tokenizer& tok, const Embedder& emb) {
    const TrainingJob& job = trainer.Job();
    if (job.samples.empty() || job.layers.empty()) return;
    const SampleSplit split = SplitSamples(job.samples, job.settings.validationPercent);
    RunContext run{trainer, net, tok, emb, job, split.trained, split.heldOut, job.layers.back().size, {}};
    trainer.Update([&split](TrainerReport& r) {
        r.startTime = Clock::now();
        r.totalTokensTrained = 0;
        r.trainingError.clear();
        r.lossHistory.Reset();
        r.learnedEpoch = 0;
        r.repliesLearned = 0;
        r.repliesTotal = static_cast<int>(split.trained.size());
        r.epochCrossEntropy = 0.0;
        r.crossEntropy = 0.0;
        r.heldOutTotal = static_cast<int>(split.heldOut.size());
        r.heldOutEpoch = 0;
        r.heldOutLearned = 0;
        r.heldOutCrossEntropy = 0.0;
        r.epochsRun = 0;
        r.learnOutcome = LearnOutcome::None;
        r.epochMeanUpdates.clear();
    });
    try {
        PublishEnd(trainer, RunEpochs(run));
    } catch (const std::exception& e) {
        ReportFailure(trainer, e.what());
    }
    FinishRun(trainer, run.totals);
}
