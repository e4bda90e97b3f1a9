#pragma once
// The body of the background training thread.

class NeuralNetwork;
class Tokenizer;
class Embedder;

void TrainTask(NeuralNetwork* nn, Tokenizer* tk, Embedder* eb);
