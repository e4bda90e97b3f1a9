#pragma once
// How well a network reproduces the replies of its dataset: the figures of
// the Training tab's "Evaluate" and of ondari-bench learn.

#include <functional>
#include <vector>

#include "Ondari/core.h"
#include "data/dataset.h"
#include "data/guarded_network.h"
#include "data/settings.h"

class Tokenizer;
class Embedder;
class Trainer;

struct Evaluation {
    int samples = 0;      // samples evaluated
    int exact = 0;        // generated replies equal to the sample's, end marker included
    int predictions = 0;  // teacher-forced steps: every reply token and the end marker
    int correct = 0;      // of those, the ones whose largest output is the target
    int generatedTokens = 0;
    double generationSeconds = 0.0;

    double ExactReplies() const;
    double NextTokenAccuracy() const;
    double GenerationTokensPerSecond() const;
};

// Called after each sample with the number done; returning false ends the
// evaluation early, and the result covers the samples done.
using EvaluationProgress = std::function<bool(int done)>;

// Every forward pass takes the network's lock, so chat replies may run
// meanwhile. Prints nothing and writes no shared state; the replies are
// generated with `settings`.
Evaluation Evaluate(const GuardedNetwork& net, const std::vector<LayerStructure_t>& layers, const Tokenizer& tok,
                    const Embedder& emb, const std::vector<TrainingSample>& samples, const Settings& settings,
                    const EvaluationProgress& progress = nullptr);

// Evaluates trainer.Job() with the job's settings, its trained samples and its
// held-out share apart, and publishes progress and figures (or the failure)
// on the trainer; a stop request ends it after the current sample.
void RunEvaluation(Trainer& trainer, const GuardedNetwork& net, const Tokenizer& tok, const Embedder& emb);
