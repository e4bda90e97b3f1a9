/*
 * Turns a handful of fields of the shared ui state into "name=value" text and back. SettingsText
 * serves both as the file's content and as the mark of what was last kept, so a change is found by
 * comparing two strings. Loading parses into a separate Kept and copies it to ui only when every
 * line was accepted, so a bad file never applies in part. LoadKeptSettings has to run before the
 * first KeepSettingsIfChanged, which compares against the text it stored.
 */
#include "shell/kept_settings.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "data/file_io.h"
#include "data/held_out.h"
#include "shell/app_state.h"

namespace {

// Far above the few lines the studio writes.
constexpr uint64_t kMaxKeptSettingsBytes = 64 * 1024;

std::string SettingsText() {
    std::ostringstream out;
    // Seventeen significant digits are enough for any double to read back as the same value.
    out.precision(17);
    out << "dataset=" << ui.dataset.filePath << "\n"
        << "epochs=" << ui.settings.epochs << "\n"
        << "until_learned=" << (ui.trainer.Report().untilLearned ? 1 : 0) << "\n"
        << "learning_rate=" << ui.settings.lr << "\n"
        << "temperature=" << ui.chat.sampling.temperature << "\n"
        << "top_k=" << ui.chat.sampling.topK << "\n"
        << "seed=" << ui.chat.sampling.seed << "\n";
    // Only a share that is set: a studio that knows no such line refuses the
    // whole file, and one without it reads as no share.
    if (ui.settings.validationPercent != 0) out << "validation_percent=" << ui.settings.validationPercent << "\n";
    return out.str();
}

// Starts from the current values, so a setting without a line in the file keeps the one it has.
struct Kept {
    std::string dataset = ui.dataset.filePath;
    Settings settings = ui.settings;
    bool untilLearned = ui.trainer.Report().untilLearned;
    Sampling sampling = ui.chat.sampling;
};

// The whole text must be used up: "12abc" fails, as does an empty text. strtod also accepts "inf"
// and "nan", and turns "1e400" into infinity, hence the finite check. The value is overwritten
// even on failure.
bool ParseNumber(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && std::isfinite(value);
}

// "" or why the line cannot be taken; the values keep the fields' own bounds.
std::string TakeLine(const std::string& line, Kept& kept) {
    // Only the first "=" splits the line, so a path may hold more of them: "dataset=a=b.txt" gives
    // the path "a=b.txt".
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return "it has no \"=\"";
    const std::string name = line.substr(0, equals), value = line.substr(equals + 1);
    if (name == "dataset") {
        // A path as long as the buffer is refused too, since the closing zero needs a byte. A zero
        // byte inside would cut the path short when it is copied.
        if (value.size() >= sizeof ui.dataset.filePath || value.find('\0') != std::string::npos)
            return "the dataset path is too long or holds a zero byte";
        kept.dataset = value;
        return "";
    }
    double number = 0;
    if (!ParseNumber(value, number)) return "\"" + value + "\" is no number";
    const bool whole = number == std::floor(number);
    // The range is checked before the cast, because converting a double that does not fit the
    // integer type is undefined.
    if (name == "epochs" && whole && number >= 1 && number <= INT32_MAX) {
        kept.settings.epochs = static_cast<int32_t>(number);
    } else if (name == "until_learned" && (number == 0 || number == 1)) {
        kept.untilLearned = number == 1;
    } else if (name == "learning_rate" && number >= 0.0001 && number <= 0.1) {
        kept.settings.lr = static_cast<float>(number);
    } else if (name == "temperature" && number >= 0) {
        kept.sampling.temperature = number;
    } else if (name == "top_k" && whole && number >= 0 && number <= INT32_MAX) {
        kept.sampling.topK = static_cast<int32_t>(number);
    } else if (name == "seed" && whole && number >= 0 && number < 18446744073709551616.0) {
        // The double serves only for the checks: above 2^53 it cannot hold every integer, and
        // 9007199254740993 would become 9007199254740992. So the digits are read again as an
        // integer.
        kept.sampling.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else if (name == "validation_percent" && whole && number >= 0 && number <= kMaxValidationPercent) {
        kept.settings.validationPercent = static_cast<int32_t>(number);
    } else {
        // Reached by an unknown name as well as by a value out of bounds: "epochs=0" gives
        // "epochs" cannot be 0.
        return "\"" + name + "\" cannot be " + value;
    }
    return "";
}

// Stops at the first bad line. Empty lines are skipped but still counted, so the number reported
// matches the file. When a name occurs twice, the later line wins.
std::string ReadKept(const std::string& text, Kept& kept) {
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (line.empty()) continue;
        const std::string problem = TakeLine(line, kept);
        if (!problem.empty()) return "line " + std::to_string(number) + ": " + problem;
    }
    return "";
}

}  // namespace

void LoadKeptSettings() {
    // Taken before any return, so that a missing or refused file is not written over with the
    // defaults until a setting really changes.
    ui.keptSettingsText = SettingsText();
    if (FileIsMissing(kKeptSettingsFileName)) return;
    std::vector<uint8_t> bytes;
    std::string problem = ReadWholeFile(kKeptSettingsFileName, bytes, kMaxKeptSettingsBytes);
    Kept kept;
    if (problem.empty()) problem = ReadKept(std::string(bytes.begin(), bytes.end()), kept);
    if (!problem.empty()) {
        std::cerr << "Settings not loaded: \"" << kKeptSettingsFileName << "\": " << problem
                  << ". The defaults are used.\n";
        return;
    }
    // TakeLine has checked that the path fits, so nothing is cut off here.
    std::snprintf(ui.dataset.filePath, sizeof ui.dataset.filePath, "%s", kept.dataset.c_str());
    ui.settings.epochs = kept.settings.epochs;
    ui.settings.lr = kept.settings.lr;
    ui.settings.validationPercent = kept.settings.validationPercent;
    ui.trainer.SetUntilLearned(kept.untilLearned);
    ui.chat.sampling = kept.sampling;
    // Taken again from the applied values rather than from the file's text, so that a different
    // spelling or line order in the file does not count as a change.
    ui.keptSettingsText = SettingsText();
}

void KeepSettingsIfChanged() {
    const std::string text = SettingsText();
    if (text == ui.keptSettingsText) return;
    // Stored before the write, so that a failing write is not repeated on every frame.
    ui.keptSettingsText = text;
    const std::string problem =
        WriteFileAtomically(kKeptSettingsFileName, std::vector<uint8_t>(text.begin(), text.end()));
    if (!problem.empty()) std::cerr << "Settings not kept: \"" << kKeptSettingsFileName << "\": " << problem << ".\n";
}
