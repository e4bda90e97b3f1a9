#pragma once
// Turns the last tokens of a conversation into the values of every input
// layer of a layer list: one value per neuron of each, the window's
// embeddings first, then zeros.

#include <cstdint>
#include <vector>

#include "Ondari/core.h"

class Embedder;

// contextLength is the UI_CONTEXT setting: the tokens an unbranched input sees.
NetworkInput PrepInput(const std::vector<LayerStructure_t>& layers, const std::vector<int>& toks, const Embedder& emb,
                       int32_t contextLength);

// Appends id to a token window and drops the oldest id once the window holds
// more than contextLength ids (one per call, as the window grows by one).
void AppendToContext(std::vector<int>& context, int id, int32_t contextLength);
