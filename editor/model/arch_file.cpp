/*
 * Writes a layer list as text, a headed block of key=value lines for each layer, and reads such
 * text back. Both directions take the keys and the kinds of value from the LayerFields table, so
 * they agree on the format. The reader fills a list of its own and hands it over only when the
 * whole file is accepted, so a refused file leaves the caller's list as it was. The functions that
 * return a string give "" for success or else the reason, which the two bool functions drop.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "data/file_io.h"
#include "editor/model/graph.h"
#include "formats/layer_fields.h"

namespace NodeEditor {

namespace {

const char* const kUnreadable = "it holds no readable architecture (it is empty, or a line is malformed)";

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A decimal integer after optional blanks; text after the digits is ignored.
// False when there are no digits or the value does not fit 32 bits.
bool ParseInt(const std::string& text, int32_t& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
    // would refuse a good number. The comparison with the 32-bit limits then catches values that
    // long long still holds, such as 3000000000.
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// Empty items are skipped: "0,,2," gives 0 and 2, and an empty text gives none. The numbers are
// appended to what `out` holds, and those before a malformed item stay in it, which does no harm
// as ReadArchitectureFile then drops the whole list.
bool ParseList(const std::string& text, std::vector<int32_t>& out) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        int32_t v;
        if (!item.empty()) {
            if (!ParseInt(item, v)) return false;
            out.push_back(v);
        }
        start = comma + 1;
    }
    return true;
}

// The text between the header's first blank and its first "]".
std::string HeaderNumber(const std::string& line) {
    // The caller has matched "[LAYER ", so the blank is at index 6 and a "]" can only come later:
    // in "[LAYER 3]" it is at 8, which leaves the one character at 7.
    const size_t blank = line.find(' ');
    const size_t close = line.find(']');
    return line.substr(blank + 1, close == std::string::npos ? std::string::npos : close - blank - 1);
}

// Applies one line to the list being read; false when the file must be refused.
bool ReadLine(const std::string& line, std::vector<LayerStructure_t>& layers, int32_t& currentLayer) {
    if (StartsWith(line, "[LAYER ")) {
        int32_t number;
        // A number beyond the appended layer's index would send the key lines to a layer that does not exist.
        if (!ParseInt(HeaderNumber(line), number) || number > static_cast<int64_t>(layers.size())) return false;
        currentLayer = number;
        layers.emplace_back();
        return true;
    }
    // Until the first layer header currentLayer is -1, so the "[ARCHITECTURE]" and "layers=" lines
    // are passed over. The headers themselves decide how many layers there are, not the number
    // written after "layers=".
    if (currentLayer < 0) return true;
    LayerStructure_t& layer = layers[currentLayer];
    const std::string value = line.substr(line.find('=') + 1);
    // The "=" in the comparison keeps a key from matching a longer key that starts with it. A line
    // that matches no key is ignored, not refused.
    for (const LayerField& f : LayerFields()) {
        if (!f.archKey || !StartsWith(line, (std::string(f.archKey) + "=").c_str())) continue;
        switch (f.kind) {
            case LayerFieldKind::Int: return ParseInt(value, layer.*f.integer);
            case LayerFieldKind::IntList: return ParseList(value, layer.*f.list);
            case LayerFieldKind::Flag: return false;
            case LayerFieldKind::Activation: return ActivationNamed(value, layer.activation);
        }
    }
    return true;
}

// A layer's block: its header, the fields it writes in their order, an empty line.
void WriteLayer(std::ostringstream& out, const std::vector<LayerStructure_t>& configs, size_t i) {
    out << "[LAYER " << i << "]\n";
    std::vector<const LayerField*> lines;
    for (const LayerField& f : LayerFields())
        if (f.archKey && IsWritten(f, configs, i)) lines.push_back(&f);
    // The table's own order need not be that of the file, so pointers to its fields are sorted by
    // archLine.
    std::sort(lines.begin(), lines.end(),
              [](const LayerField* a, const LayerField* b) { return a->archLine < b->archLine; });
    for (const LayerField* f : lines) out << f->archKey << "=" << FieldText(*f, configs, i) << "\n";
    out << "\n";
}

}  // namespace

std::string WriteArchitectureFile(const std::vector<LayerStructure_t>& configs, const std::string& filename) {
    std::ostringstream out;
    out << "[ARCHITECTURE]\nlayers=" << configs.size() << "\n";
    for (size_t i = 0; i < configs.size(); ++i) WriteLayer(out, configs, i);
    const std::string text = out.str();
    return WriteFileAtomically(filename, std::vector<uint8_t>(text.begin(), text.end()));
}

bool SaveArchitectureToFile(const std::vector<LayerStructure_t>& configs, const std::string& filename) {
    return WriteArchitectureFile(configs, filename).empty();
}

std::string ReadArchitectureFile(std::vector<LayerStructure_t>& configs, const std::string& filename) {
    std::vector<uint8_t> bytes;
    const std::string problem = ReadWholeFile(filename, bytes, kMaxArchitectureFileBytes);
    if (!problem.empty()) return problem;
    std::vector<LayerStructure_t> layers;
    int32_t currentLayer = -1;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(in, line)) {
        // Files edited on other systems end their lines with a carriage return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!ReadLine(line, layers, currentLayer)) return kUnreadable;
        // Tested after every line, so that reading stops at the first layer too many instead of
        // building the rest of the list.
        if (layers.size() > kMaxLayers)
            return "it holds more than the " + std::to_string(kMaxLayers) + " layers a network may have";
    }
    if (layers.empty()) return kUnreadable;
    configs = std::move(layers);
    return "";
}

std::string ReadUsableArchitectureFile(std::vector<LayerStructure_t>& configs, const std::string& filename,
                                       const Settings& settings) {
    std::vector<LayerStructure_t> list;
    std::string problem = ReadArchitectureFile(list, filename);
    // Each check runs only if the ones before it found nothing, so the first problem is the one
    // returned and OutputFromInputFault sees only a list that LayerListProblem accepted.
    if (problem.empty()) problem = LayerListProblem(list, true);
    if (problem.empty()) problem = OutputFromInputFault(list, settings).text;
    if (problem.empty()) configs = std::move(list);
    return problem;
}

bool LoadArchitectureFromFile(std::vector<LayerStructure_t>& configs, const std::string& filename) {
    return ReadArchitectureFile(configs, filename).empty();
}

}  // namespace NodeEditor
