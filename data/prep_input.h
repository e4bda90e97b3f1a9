#pragma once
// Turns the last tokens of a conversation into the values of every input
// layer of ui.layers.

#include <vector>

#include "Ondari/core.h"

class Embedder;

NetworkInput PrepInput(const std::vector<int>& toks, Embedder& emb);
