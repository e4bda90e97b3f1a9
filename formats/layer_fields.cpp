/*
 * Holds the table of a layer record's fields and answers from it which fields are written, as what
 * text, and which format version a list needs. The functions go through the rows and reach the
 * record by the member pointer that fits the row's kind, so writers and version choice follow the
 * same table.
 */
#include "formats/layer_fields.h"

#include <algorithm>

const std::vector<LayerField>& LayerFields() {
    // Each row sets the one member pointer its kind reads and leaves the others null. The
    // activation row sets none, since its value goes through WrittenActivation. The table is built
    // on the first call and lives until the program ends, so references to it stay valid.
    static const std::vector<LayerField> fields = {
        {LayerFieldKind::Int, "size", 0, "size", 1, 1, false, &LayerStructure_t::size, nullptr, nullptr},
        {LayerFieldKind::IntList, "sources", 2, "sources", 1, 1, false, nullptr, &LayerStructure_t::sources, nullptr},
        {LayerFieldKind::IntList, "branches", 3, "source_branches", 1, 1, false, nullptr,
         &LayerStructure_t::sourceBranches, nullptr},
        {LayerFieldKind::Int, "branch", 1, "branch", 1, 1, false, &LayerStructure_t::branch, nullptr, nullptr},
        {LayerFieldKind::Flag, nullptr, -1, "split", 1, 1, false, nullptr, nullptr, &LayerStructure_t::isSplit},
        {LayerFieldKind::Activation, "activation", 4, "activation", 3, 2, true, nullptr, nullptr, nullptr},
    };
    return fields;
}

Activation WrittenActivation(const std::vector<LayerStructure_t>& layers, size_t i) {
    // Hidden means having sources and not being last: in a chain of four layers, those at 1 and 2.
    // The index must be within the list.
    const bool hidden = !layers[i].sources.empty() && i + 1 < layers.size();
    return hidden ? layers[i].activation : Activation::Tanh;
}

bool IsWritten(const LayerField& f, const std::vector<LayerStructure_t>& layers, size_t i) {
    if (!f.optional) return true;
    switch (f.kind) {
        // The default is read from a freshly made record, so it follows any change to
        // LayerStructure_t's initial values.
        case LayerFieldKind::Int: return layers[i].*f.integer != LayerStructure_t().*f.integer;
        case LayerFieldKind::IntList: return !(layers[i].*f.list).empty();
        case LayerFieldKind::Flag: return layers[i].*f.flag;
        case LayerFieldKind::Activation: return WrittenActivation(layers, i) != Activation::Tanh;
    }
    return true;
}

namespace {

// `format` points to the LayerField member to compare, which lets both files share the loop. A
// layer that writes a field raises the version to that field's, and the inner loop then stops.
// From 1, a hidden layer with an activation other than Tanh gives 3 for the weights file and 2 for
// ONNX; an empty list gives `oldest`.
template <typename Format>
uint32_t FormatFor(const std::vector<LayerStructure_t>& layers, uint32_t oldest, Format format) {
    uint32_t version = oldest;
    for (const LayerField& f : LayerFields())
        for (size_t i = 0; i < layers.size() && f.*format > version; ++i)
            if (IsWritten(f, layers, i)) version = f.*format;
    return version;
}

}  // namespace

uint32_t WeightsVersionFor(const std::vector<LayerStructure_t>& layers, uint32_t oldest) {
    return FormatFor(layers, oldest, &LayerField::weightsVersion);
}

uint32_t OnnxFormatFor(const std::vector<LayerStructure_t>& layers, uint32_t oldest) {
    return FormatFor(layers, oldest, &LayerField::onnxFormat);
}

std::string FieldText(const LayerField& f, const std::vector<LayerStructure_t>& layers, size_t i) {
    switch (f.kind) {
        case LayerFieldKind::Int: return std::to_string(layers[i].*f.integer);
        case LayerFieldKind::IntList: {
            std::string text;
            // The comma goes before each number but the first: 0 and 2 give "0,2", and an empty
            // list gives "".
            for (int32_t v : layers[i].*f.list) text += (text.empty() ? "" : ",") + std::to_string(v);
            return text;
        }
        case LayerFieldKind::Flag: return layers[i].*f.flag ? "1" : "0";
        case LayerFieldKind::Activation: return InfoOf(WrittenActivation(layers, i)).name;
    }
    return "";
}
