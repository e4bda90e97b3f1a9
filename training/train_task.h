#pragma once
// A training run: every epoch, sample and reply token of a job is one step
// of the network, published on the trainer as it goes.

#include <cstdint>
#include <functional>
#include <vector>

#include "data/guarded_network.h"

class Tokenizer;
class Embedder;
class Trainer;
struct TrainingSample;

// Trains on trainer.Job() until its epochs are done or a stop is requested,
// at the trainer's learning rate of each step and epoch count of each epoch.
// The job's held-out share is not trained: after each finished epoch its
// replies are measured and published beside those of the trained samples.
// An engine failure ends the run, with the reason in the report.
void RunTraining(Trainer& trainer, const GuardedNetwork& net, const Tokenizer& tok, const Embedder& emb);

// The targets of one sample's steps, in order: every reply token, then the
// end marker, so that a trained network learns where its reply ends.
std::vector<int> ReplyTargets(const std::vector<int32_t>& aiToks);

// A target vector of `size` zeros with a one at `id` (none when id is out of range).
std::vector<double> OneHot(int size, int id);

// Calls step(context, targetId) for each training step of the sample, in
// order: the context a step trains on (the user line, then the reply so far,
// kept to the last contextLength ids) and the id it teaches. A sample without
// user or reply words has no steps. Stops at the first step that returns
// false, and then returns false.
using TrainingStep = std::function<bool(const std::vector<int>& context, int targetId)>;
bool ForEachStep(const TrainingSample& sample, const Tokenizer& tok, int32_t contextLength, const TrainingStep& step);
