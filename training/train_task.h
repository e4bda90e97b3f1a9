#pragma once
// The body of the background training thread.

#include <cstdint>
#include <vector>

class NeuralNetwork;
class Tokenizer;
class Embedder;

void TrainTask(NeuralNetwork* nn, Tokenizer* tk, Embedder* eb);

// The targets of one sample's steps, in order: every reply token, then the
// end marker, so that a trained network learns where its reply ends.
std::vector<int> ReplyTargets(const std::vector<int32_t>& aiToks);
