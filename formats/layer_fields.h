#pragma once
// A layer record's fields as the three files that hold layer lists write
// them: the architecture file (a "key=value" line each, in the order of
// `archLine`), the weights file (binary, in table order) and an ONNX model's
// "ondari.layers" metadata (a "key=value" word each, in table order). A
// field that a later format brings is optional: written only where it is not
// the default, so that a list without it is written byte for byte as
// before; a file that holds one takes the format that brought it, which an
// older program refuses by its number. A new field is one more row here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Ondari/core.h"

enum class LayerFieldKind { Int, IntList, Flag, Activation };

struct LayerField {
    LayerFieldKind kind;
    const char* archKey;      // its key in the architecture file; null where that does not hold it
    int archLine;             // its line within a layer's block there
    const char* onnxKey;      // its key in the model's metadata
    uint32_t weightsVersion;  // the weights file's format version that brings it
    uint32_t onnxFormat;      // the metadata's "ondari.format" that brings it
    bool optional;
    // The record's member, by kind.
    int32_t LayerStructure_t::*integer;
    std::vector<int32_t> LayerStructure_t::*list;
    bool LayerStructure_t::*flag;
};
const std::vector<LayerField>& LayerFields();

// Layer i's activation as the files write it: a hidden layer's own; Tanh,
// the default, for an input layer and for the output layer, whose
// activation follows from their place.
Activation WrittenActivation(const std::vector<LayerStructure_t>& layers, size_t i);
// Whether a file writes field f of layer i: always, or where not the default.
bool IsWritten(const LayerField& f, const std::vector<LayerStructure_t>& layers, size_t i);
// The first format of each file that holds every field the list writes: at
// least `oldest`.
uint32_t WeightsVersionFor(const std::vector<LayerStructure_t>& layers, uint32_t oldest);
uint32_t OnnxFormatFor(const std::vector<LayerStructure_t>& layers, uint32_t oldest);
// Field f of layer i as text: a decimal, a list joined by "," without
// blanks, 0 or 1, an activation's name.
std::string FieldText(const LayerField& f, const std::vector<LayerStructure_t>& layers, size_t i);
