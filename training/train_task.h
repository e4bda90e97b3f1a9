#pragma once
// The body of the background training thread.

#include <cstdint>
#include <functional>
#include <vector>

class NeuralNetwork;
class Tokenizer;
class Embedder;
struct TrainingSample;

void TrainTask(NeuralNetwork* nn, Tokenizer* tk, Embedder* eb);

// The targets of one sample's steps, in order: every reply token, then the
// end marker, so that a trained network learns where its reply ends.
std::vector<int> ReplyTargets(const std::vector<int32_t>& aiToks);

// Calls step(context, targetId) for each training step of the sample, in
// order: the context a step trains on (the user line, then the reply so far,
// kept to the last UI_CONTEXT ids) and the id it teaches. A sample without
// user or reply words has no steps. Stops at the first step that returns
// false, and then returns false.
using TrainingStep = std::function<bool(const std::vector<int>& context, int targetId)>;
bool ForEachStep(const TrainingSample& sample, const Tokenizer& tok, const TrainingStep& step);
