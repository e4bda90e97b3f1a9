// The model's metadata: the layer list, a line per layer, and the other entries.
#include "formats/onnx_parts.h"

#include "formats/layer_fields.h"
#include "formats/onnx_vocabulary.h"

#include <onnx/onnx_pb.h>

#include <charconv>

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>

namespace OnnxParts {

namespace {

template <typename Int>
bool ParseInt(std::string_view text, Int& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

// At most kMaxLayers values: a layer reads no layer twice.
bool ParseInts(std::string_view text, std::vector<int32_t>& values) {
    values.clear();
    if (text.empty()) return true;
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        int32_t v;
        if (values.size() == kMaxLayers || !ParseInt(text.substr(start, comma - start), v)) return false;
        values.push_back(v);
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

// The blank-separated words of `line`, at most `most` of them.
std::vector<std::string_view> Words(std::string_view line, size_t most) {
    const char* const blanks = " \t\v\f\r";
    std::vector<std::string_view> words;
    for (size_t start = line.find_first_not_of(blanks); start != std::string_view::npos && words.size() < most;) {
        const size_t end = line.find_first_of(blanks, start);
        words.push_back(line.substr(start, end - start));
        start = line.find_first_not_of(blanks, end);
    }
    return words;
}

// The value of the k-th word, which must be "key=value".
bool Field(const std::vector<std::string_view>& words, size_t k, std::string_view key, std::string_view& value) {
    if (k >= words.size() || words[k].size() <= key.size() || words[k].substr(0, key.size()) != key ||
        words[k][key.size()] != '=')
        return false;
    value = words[k].substr(key.size() + 1);
    return true;
}

bool ParseField(const LayerField& f, std::string_view value, LayerStructure_t& layer) {
    switch (f.kind) {
        case LayerFieldKind::Int: return ParseInt(value, layer.*f.integer);
        case LayerFieldKind::IntList: return ParseInts(value, layer.*f.list);
        case LayerFieldKind::Flag: layer.*f.flag = value == "1"; return value == "0" || value == "1";
        case LayerFieldKind::Activation: return ActivationNamed(std::string(value), layer.activation);
    }
    return false;
}

// The fields of the line in the table's order, each optional one only in a
// format that has it.
bool ParseFields(const std::vector<std::string_view>& words, uint32_t format, LayerStructure_t& layer) {
    size_t k = 1;
    for (const LayerField& f : LayerFields()) {
        std::string_view value;
        const bool present = f.onnxFormat <= format && Field(words, k, f.onnxKey, value);
        if (!present && f.optional) continue;
        if (!present || !ParseField(f, value, layer)) return false;
        ++k;
    }
    return k == words.size();
}

// Line `i` of `count`; its name must be the one the graph gives the layer's
// values, checked before any later line is read.
std::string ParseLayerLine(std::string_view line, size_t i, size_t count, uint32_t format, LayerStructure_t& layer) {
    const std::vector<std::string_view> words = Words(line, LayerFields().size() + 2);
    std::string_view name;
    if (!Field(words, 0, "name", name) || !ParseFields(words, format, layer))
        return "cannot read the line \"" + Shortened(line) + "\"";
    const std::string expected = ValueNameAt(i, count);
    if (name != expected) return "layer " + std::to_string(i) + " is named " + Shortened(name) + ", not " + expected;
    return "";
}

// Lines are counted before any is read, so that a list far longer than any
// network costs no memory beyond the model's own.
std::string ParseLayerLines(const std::string& text, uint32_t format, std::vector<LayerStructure_t>& layers) {
    const size_t count = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) +
                         (!text.empty() && text.back() != '\n' ? 1 : 0);
    if (count > kMaxLayers)
        return "it has " + std::to_string(count) + " lines, more than the " + std::to_string(kMaxLayers) +
               " layers a network may have";
    std::vector<LayerStructure_t> parsed(count);
    const std::string_view lines(text);
    for (size_t i = 0, start = 0; i < count; ++i) {
        const size_t end = std::min(lines.find('\n', start), lines.size());
        const std::string problem = ParseLayerLine(lines.substr(start, end - start), i, count, format, parsed[i]);
        if (!problem.empty()) return problem;
        start = end + 1;
    }
    layers = std::move(parsed);
    return "";
}

}  // namespace

// ---- metadata: one line per layer ----

std::string JoinInts(const std::vector<int32_t>& values) {
    std::string text;
    for (size_t k = 0; k < values.size(); ++k) text += (k ? "," : "") + std::to_string(values[k]);
    return text;
}

// "name=layer1 size=512 sources=0 source_branches=-1 branch=-1 split=0": the
// name, then each field the layer writes, in the table's order.
std::string LayerLines(const std::vector<LayerStructure_t>& layers) {
    std::string text;
    for (size_t i = 0; i < layers.size(); ++i) {
        text += "name=" + ValueName(layers, i);
        for (const LayerField& f : LayerFields())
            if (IsWritten(f, layers, i)) text += std::string(" ") + f.onnxKey + "=" + FieldText(f, layers, i);
        text += "\n";
    }
    return text;
}

// The operator that applies layer i's activation; "" for none (Linear: the
// layer's values are its scores).
std::string ActivationOp(const std::vector<LayerStructure_t>& layers, size_t i) {
    return InfoOf(ActivationOf(layers, i)).onnxOp;
}

void AddMetadata(onnx::ModelProto& model, const char* key, const std::string& value) {
    onnx::StringStringEntryProto& entry = *model.add_metadata_props();
    entry.set_key(key);
    entry.set_value(value);
}

void AddTokenMetadata(onnx::ModelProto& model, const OnnxTokenInput& tokens) {
    const WindowSizes sizes = SizesOf(tokens);
    AddMetadata(model, kContextKey, std::to_string(sizes.contextLength));
    AddMetadata(model, kWidthKey, std::to_string(sizes.width));
    AddMetadata(model, kPaddingKey, std::to_string(sizes.paddingId));
    AddMetadata(model, kVocabularyKey, VocabularyJson(tokens.vocabulary));
}

// The checker has made sure that no key appears twice. The value is not
// copied: a hostile one may be as large as the model.
std::string Metadata(const onnx::ModelProto& model, const char* key, const std::string*& value) {
    for (const onnx::StringStringEntryProto& entry : model.metadata_props()) {
        if (entry.key() != key) continue;
        value = &entry.value();
        return "";
    }
    return std::string("its metadata holds no \"") + key + "\" entry, so it was not written for this program";
}

std::string LayerListFromMetadata(const onnx::ModelProto& model, std::vector<LayerStructure_t>& layers) {
    const std::string* format = nullptr;
    const std::string* lines = nullptr;
    std::string problem = Metadata(model, kFormatKey, format);
    uint32_t formatNumber = 0;
    if (problem.empty() && (!ParseInt(std::string_view(*format), formatNumber) || formatNumber < kOldestFormat ||
                            formatNumber > kNewestFormat || std::to_string(formatNumber) != *format))
        problem = "its metadata has format " + Shortened(*format) + ", this program reads " +
                  std::to_string(kOldestFormat) + " to " + std::to_string(kNewestFormat);
    if (problem.empty()) problem = Metadata(model, kLayersKey, lines);
    if (problem.empty()) {
        problem = ParseLayerLines(*lines, formatNumber, layers);
        if (!problem.empty()) return "its layer list cannot be read: " + problem;
        problem = OnnxLayerListProblem(layers);
        if (!problem.empty()) return "its layer list is not one this program exports: " + problem;
        problem = SizeLimitProblem(LayoutOf(layers));
    }
    return problem;
}

// The sizes a model reading token ids needs, within what a model can hold.
std::string WindowSizesFromMetadata(const onnx::ModelProto& model, WindowSizes& sizes) {
    const std::pair<const char*, int64_t*> fields[] = {
        {kContextKey, &sizes.contextLength}, {kWidthKey, &sizes.width}, {kPaddingKey, &sizes.paddingId}};
    for (const auto& [key, value] : fields) {
        const std::string* text = nullptr;
        std::string problem = Metadata(model, key, text);
        if (!problem.empty()) return problem;
        if (!ParseInt(*text, *value) || *value < 1 || *value > INT_MAX)
            return std::string("its metadata's \"") + key + "\" is not a count: " + Shortened(*text);
    }
    if (sizes.contextLength < 2) return "its window holds fewer than two tokens";
    return "";
}

// The entries after the built-in ones of the vocabulary the model records,
// which must have an output unit and (reading token ids) a table row for
// each of its entries.
std::string RecordedVocabulary(const onnx::ModelProto& model, int64_t outputs, int64_t tableRows,
                               OnnxVocabulary& vocabulary) {
    const std::string* text = nullptr;
    if (!Metadata(model, kVocabularyKey, text).empty()) return "";
    std::vector<std::string> entries;
    std::string problem = ParseVocabularyJson(*text, entries);
    if (problem.empty() && static_cast<int64_t>(entries.size()) > outputs)
        problem = "it has " + std::to_string(entries.size()) + " entries, more than the output layer's " +
                  std::to_string(outputs) + " units";
    if (problem.empty() && static_cast<int64_t>(entries.size()) > tableRows)
        problem = "it has " + std::to_string(entries.size()) + " entries, more than the embedding table's " +
                  std::to_string(tableRows) + " rows";
    if (problem.empty()) problem = AddedWordsOf(entries, vocabulary.addedWords);
    if (!problem.empty()) return std::string("its vocabulary (\"") + kVocabularyKey + "\") cannot be used: " + problem;
    vocabulary.recorded = true;
    return "";
}

bool HasMetadata(const onnx::ModelProto& model, const char* key) {
    for (const onnx::StringStringEntryProto& entry : model.metadata_props())
        if (entry.key() == key) return true;
    return false;
}

}  // namespace OnnxParts
