#pragma once
// The size settings that the window's Training tab edits and everything
// below the window reads: the input preparation, the reply loop, the editor's
// Input and Output nodes and the report. The Training tab keeps each at 1 or
// more and leaves them alone while a background thread uses the network.

#include <cstdint>
#include <vector>

#include "Ondari/core.h"

extern int32_t UI_CONTEXT;           // tokens in the window given to the network
extern int32_t UI_EMBED;             // values per token
extern int32_t UI_VOCAB;             // embedding rows and outputs
extern int32_t MAX_RESPONSE_TOKENS;  // tokens generated for one reply at most

// The start-up architecture: an input of UI_CONTEXT x UI_EMBED values, 512
// hidden neurons fed by it, UI_VOCAB outputs fed by those.
std::vector<LayerStructure_t> DefaultLayerList();
