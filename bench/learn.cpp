// ondari-bench learn: trains the default network on a dataset file exactly as
// the studio's START does, then measures how well it reproduces the replies.
// --weights loads a weights file first (as "Load Weights" does), --save
// writes the result (as "Save Weights" does); --epochs 0 only measures.
// --vocabulary reads a vocabulary file; --add-dataset-words adds the
// dataset's new words first (and writes them to that file, if one is named).
// --architecture trains the network of an architecture file instead.
// --validation P holds out P percent of the samples as the studio's
// "Validation %" does: they are not trained, and each epoch's line and the
// final figures give their replies beside those of the trained samples.
// Each epoch's line ends with every computed layer's parameter count and the
// mean absolute update of its parameters over the epoch's steps.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "bench/bench.h"
#include "data/dataset.h"
#include "data/held_out.h"
#include "data/settings.h"
#include "data/vocabulary.h"
#include "editor/model/graph.h"
#include "formats/weights_file.h"
#include "training/evaluation.h"
#include "training/stopwatch.h"
#include "training/train_task.h"
#include "training/trainer.h"

namespace {

// The epochs after which a run that goes on past them also reports its
// exact replies; the 20-epoch figure already from a 50-epoch run.
constexpr int kEarlyCheckEpoch = 20;
constexpr int kLateCheckEpoch = 50;

bool ReportsExactRepliesAfter(int epoch, int runLength) {
    return (epoch == kEarlyCheckEpoch && runLength >= kLateCheckEpoch) ||
           (epoch == kLateCheckEpoch && runLength > kLateCheckEpoch);
}

struct LearnOptions {
    std::string dataset;
    int epochs = 0;
    float lr = 0.0f;
    std::string loadPath;
    std::string savePath;
    bool untilLearned = false;
    std::string vocabularyPath;
    bool addDatasetWords = false;
    std::string architecturePath;
    int validationPercent = 0;
};

const char* const kUsage =
    "usage: ondari-bench learn --dataset FILE [--epochs N] [--lr X] [--weights FILE] [--save FILE] [--until-learned]\n"
    "                          [--vocabulary FILE] [--add-dataset-words] [--architecture FILE] [--validation P]";

int Fail(const std::string& message, int status) { return ::Fail("learn", message, status); }

// Parses the arguments after "learn"; returns "" or the complaint.
std::string ParseOptions(int argc, char** argv, LearnOptions& options) {
    for (int i = 0; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--until-learned") {
            options.untilLearned = true;
            continue;
        }
        if (flag == "--add-dataset-words") {
            options.addDatasetWords = true;
            continue;
        }
        if (i + 1 >= argc) return "missing value after " + flag;
        const char* value = argv[++i];
        char* end = nullptr;
        if (flag == "--dataset") {
            options.dataset = value;
        } else if (flag == "--weights") {
            options.loadPath = value;
        } else if (flag == "--save") {
            options.savePath = value;
        } else if (flag == "--vocabulary") {
            options.vocabularyPath = value;
        } else if (flag == "--architecture") {
            options.architecturePath = value;
        } else if (flag == "--epochs") {
            const long epochs = std::strtol(value, &end, 10);
            if (*end != '\0' || epochs < 0 || epochs > 1000000) return std::string("bad epoch count: ") + value;
            options.epochs = static_cast<int>(epochs);
        } else if (flag == "--lr") {
            const float lr = std::strtof(value, &end);
            if (*end != '\0' || !(lr > 0.0f) || !std::isfinite(lr)) return std::string("bad learning rate: ") + value;
            options.lr = lr;
        } else if (flag == "--validation") {
            const long percent = std::strtol(value, &end, 10);
            if (*end != '\0' || *value == '\0' || percent < 0 || percent > kMaxValidationPercent)
                return std::string("bad validation share: ") + value + " (0 to " +
                       std::to_string(kMaxValidationPercent) + ")";
            options.validationPercent = static_cast<int>(percent);
        } else {
            return "unknown option " + flag;
        }
    }
    return options.dataset.empty() ? "--dataset FILE is required" : "";
}

// Keeps the training console lines out of the report while alive.
class QuietStdout {
public:
    QuietStdout() : saved(std::cout.rdbuf(&sink)) {}
    ~QuietStdout() { std::cout.rdbuf(saved); }

private:
    struct NullBuffer : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
    } sink;
    std::streambuf* saved;
};

// The vocabulary of the options, with the dataset's new words added when
// asked; "" or why it cannot be had.
std::string PrepareVocabulary(const LearnOptions& options, const std::vector<TrainingSample>& samples, Tokenizer& tok) {
    std::string problem = ReadVocabulary(options.vocabularyPath, tok);
    if (!problem.empty() || !options.addDatasetWords) return problem;
    problem = AddWordsKeptIn(tok, WordsNotInVocabulary(samples, tok), options.vocabularyPath);
    return problem.empty() ? "" : options.vocabularyPath + ": " + problem;
}

struct EpochResult {
    double meanLoss = 0.0;
    int steps = 0;
    double seconds = 0.0;
    int repliesLearned = 0;
    int repliesTotal = 0;
    double crossEntropy = 0.0;
    int heldOutLearned = 0;  // of heldOutTotal, with --validation
    int heldOutTotal = 0;
    double heldOutCrossEntropy = 0.0;
    bool learned = false;             // with --until-learned: every reply learned and confirmed
    std::vector<double> meanUpdates;  // per layer, over the epoch's steps
};

// One START of the job, whose settings hold one epoch: the steps are those of
// the matching epoch of a longer run, and the run's mean loss is this epoch's.
EpochResult TrainOneEpoch(Trainer& trainer, const TrainingJob& job, const GuardedNetwork& net, const Tokenizer& tok,
                          const Embedder& emb, std::string& error) {
    const Clock::time_point start = Clock::now();
    {
        QuietStdout quiet;
        trainer.Start(Activity::Training, job, [&] { RunTraining(trainer, net, tok, emb); });
        trainer.Wait();
    }
    EpochResult result;
    result.seconds = SecondsSince(start);
    const TrainerReport report = trainer.Report();
    result.meanLoss = report.status.totalLoss;
    result.steps = report.totalTokensTrained;
    result.repliesLearned = report.repliesLearned;
    result.repliesTotal = report.repliesTotal;
    result.crossEntropy = report.epochCrossEntropy;
    result.heldOutLearned = report.heldOutLearned;
    result.heldOutTotal = report.heldOutTotal;
    result.heldOutCrossEntropy = report.heldOutCrossEntropy;
    result.learned = report.learnOutcome == LearnOutcome::Learned;
    result.meanUpdates = report.epochMeanUpdates;
    error = report.trainingError;
    return result;
}

// " | L1 33554944 parameters, mean update 2.1e-06" for each layer with
// sources: what it costs and how much the epoch's steps changed it.
std::string LayerTail(const std::vector<LayerStructure_t>& layers, const std::vector<double>& meanUpdates) {
    std::string tail;
    for (size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].sources.empty()) continue;
        char piece[96];
        std::snprintf(piece, sizeof piece, " | L%zu %lld parameters, mean update %.3g", i,
                      static_cast<long long>(NodeEditor::LayerParameters(layers, i)),
                      i < meanUpdates.size() ? meanUpdates[i] : 0.0);
        tail += piece;
    }
    return tail;
}

// ", held out learned 1/3, cross-entropy 2.31" with --validation, else "".
std::string HeldOutPiece(const EpochResult& epoch) {
    if (epoch.heldOutTotal == 0) return "";
    char piece[96];
    std::snprintf(piece, sizeof piece, ", held out learned %d/%d, cross-entropy %.4g", epoch.heldOutLearned,
                  epoch.heldOutTotal, epoch.heldOutCrossEntropy);
    return piece;
}

}  // namespace

int RunLearn(int argc, char** argv) {
    Settings settings;
    LearnOptions options;
    options.epochs = settings.epochs;
    options.lr = settings.lr;
    const std::string complaint = ParseOptions(argc, argv, options);
    if (!complaint.empty()) {
        return Fail(complaint + "\n" + kUsage, 2);
    }

    std::string text;
    if (!LoadDatasetFromFile(text, options.dataset)) return Fail("cannot read dataset file " + options.dataset, 1);
    Tokenizer tok;
    settings.lr = options.lr;
    settings.epochs = 1;  // one START per epoch (see TrainOneEpoch)
    settings.validationPercent = options.validationPercent;
    TrainingJob job{ParseDataset(text, tok), {}, {}};
    if (job.samples.empty()) return Fail("no samples in " + options.dataset, 1);
    const bool namesVocabulary = options.addDatasetWords || !options.vocabularyPath.empty();
    if (namesVocabulary) {
        const std::string problem = PrepareVocabulary(options, job.samples, tok);
        if (!problem.empty()) return Fail(problem, 1);
        settings = CoveringVocabulary(settings, tok.size());
    }
    const std::string architectureProblem =
        NetworkLayers(options.architecturePath, options.loadPath, settings, tok.size(), job.layers);
    if (!architectureProblem.empty()) return Fail(architectureProblem, 1);
    job.settings = settings;

    Embedder emb(settings.UI_VOCAB, settings.UI_EMBED);
    NeuralNetwork nn(job.layers.data(), static_cast<int>(job.layers.size()), true);
    std::mutex passLock;
    const GuardedNetwork net{nn, passLock};
    Trainer trainer;
    if (!options.loadPath.empty()) {
        const std::string problem = LoadWeights(net, options.loadPath, VocabularyStampOf(tok));
        if (!problem.empty()) return Fail(options.loadPath + ": " + problem, 1);
    }
    trainer.SetUntilLearned(options.untilLearned);

    // The figures of the trained samples are those a run without a share gives of all.
    const SampleSplit split = SplitSamples(job.samples, settings.validationPercent);
    std::printf("samples: %zu\n", job.samples.size());
    if (!split.heldOut.empty()) std::printf("held_out: %zu\n", split.heldOut.size());
    if (namesVocabulary) std::printf("vocabulary: %d entries\n", tok.size());
    std::fflush(stdout);
    EpochResult last;
    long long steps = 0;
    double trainSeconds = 0.0;
    int epochsRun = 0;
    for (int epoch = 1; epoch <= options.epochs && !last.learned; ++epoch) {
        std::string error;
        last = TrainOneEpoch(trainer, job, net, tok, emb, error);
        if (!error.empty()) return Fail("training failed: " + error, 1);
        steps += last.steps;
        trainSeconds += last.seconds;
        epochsRun = epoch;
        std::printf("epoch %d/%d: loss %.6g, learned %d/%d, cross-entropy %.4g%s, %d steps in %.1fs%s\n", epoch,
                    options.epochs, last.meanLoss, last.repliesLearned, last.repliesTotal, last.crossEntropy,
                    HeldOutPiece(last).c_str(), last.steps, last.seconds,
                    LayerTail(job.layers, last.meanUpdates).c_str());
        if (ReportsExactRepliesAfter(epoch, options.epochs)) {
            std::printf("exact_replies_at_%d: %.4f\n", epoch,
                        Evaluate(net, job.layers, tok, emb, split.trained, settings).ExactReplies());
        }
        std::fflush(stdout);
    }

    if (!options.savePath.empty()) {
        const std::string problem = SaveWeights(net, options.savePath, VocabularyStampOf(tok));
        if (!problem.empty()) return Fail(options.savePath + ": " + problem, 1);
    }
    if (options.untilLearned) std::printf("epochs_run: %d\n", epochsRun);
    const Evaluation final = Evaluate(net, job.layers, tok, emb, split.trained, settings);
    std::printf("exact_replies: %.4f\n", final.ExactReplies());
    std::printf("next_token_accuracy: %.4f\n", final.NextTokenAccuracy());
    if (!split.heldOut.empty()) {
        const Evaluation heldOut = Evaluate(net, job.layers, tok, emb, split.heldOut, settings);
        std::printf("held_out_exact_replies: %.4f\n", heldOut.ExactReplies());
        std::printf("held_out_next_token_accuracy: %.4f\n", heldOut.NextTokenAccuracy());
    }
    if (options.epochs > 0) {
        std::printf("loss: %.6g\n", last.meanLoss);
        std::printf("train_tokens_per_s: %.1f\n", trainSeconds > 0 ? steps / trainSeconds : 0.0);
    }
    std::printf("gen_tokens_per_s: %.1f\n", final.GenerationTokensPerSecond());
    return 0;
}
