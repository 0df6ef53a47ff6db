/*
 * Keeps the preset list's rules in one place: add, replace and remove find a name through at() or
 * find(), which ignore the case of letters, and each checks the name by the label rule and the
 * inputs by validInputs before it changes the vector. formatLine and parseLine turn a preset into
 * the state file's line and back; parseLine puts what it reads through the same two checks, so a
 * line edited by hand cannot bring in a preset that add would refuse.
 */
#include "app/Presets.h"

#include <algorithm>

#include "app/Routing.h"

namespace {

// "-" gives 0 (the output is left out). One or two digits give 1 to Routing::inputs: "12" gives
// 12, while "0", "017", "+3" and "" give nullopt. The length limit also keeps the digit loop from
// overflowing.
std::optional<int> inputField(const std::string& text) {
    if (text == "-") return 0;
    if (text.empty() || text.size() > 2) return std::nullopt;
    int v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > Routing::inputs) return std::nullopt;
    return v;
}

}  // namespace

std::vector<Preset>::iterator PresetList::at(const std::string& name) {
    return std::find_if(presets_.begin(), presets_.end(), [&](const Preset& p) { return samePresetName(p.name, name); });
}

// The order of the checks decides which result is told: a bad name is reported before a duplicate,
// and a duplicate in a full list reports Exists, not Full.
PresetList::Result PresetList::add(const Preset& preset) {
    if (!validName(preset.name)) return Result::BadName;
    if (!validInputs(preset.input)) return Result::BadInputs;
    if (find(preset.name)) return Result::Exists;
    if (presets_.size() >= maxPresets) return Result::Full;
    presets_.push_back(preset);
    return Result::Ok;
}

PresetList::Result PresetList::replace(const std::string& name, const Preset& preset) {
    const auto it = at(name);
    if (it == presets_.end()) return Result::NotFound;
    if (!validName(preset.name)) return Result::BadName;
    if (!validInputs(preset.input)) return Result::BadInputs;
    // A rename may change the case of its own letters, never take another preset's name.
    if (const Preset* other = find(preset.name); other && other != &*it) return Result::Exists;
    *it = preset;
    return Result::Ok;
}

PresetList::Result PresetList::remove(const std::string& name) {
    const auto it = at(name);
    if (it == presets_.end()) return Result::NotFound;
    presets_.erase(it);
    return Result::Ok;
}

bool PresetList::validName(const std::string& name) { return Routing::validLabel(name); }

bool PresetList::validInputs(const std::array<int, 2>& input) {
    bool any = false;
    for (const int in : input) {
        if (in < 0 || in > Routing::inputs) return false;
        any = any || in != 0;
    }
    // Both outputs left out, {0,0}, is refused because `any` stays false.
    return any;
}

// For example, it's becomes 'it\'s'.
std::string PresetList::quoted(const std::string& name) {
    std::string text = "'";
    for (const char c : name) {
        if (c == '\'' || c == '\\') text += '\\';
        text += c;
    }
    return text + "'";
}

std::string PresetList::formatLine(const Preset& preset) {
    std::string line;
    for (const int in : preset.input) line += (in == 0 ? std::string("-") : std::to_string(in)) + ",";
    return line + preset.name;
}

// For example, "5,-,Service, rear" gives inputs {5,0} and the name "Service, rear". Everything
// after the second comma is the name, so commas inside it are kept.
std::optional<Preset> PresetList::parseLine(const std::string& value) {
    const size_t first = value.find(',');
    if (first == std::string::npos) return std::nullopt;
    const size_t second = value.find(',', first + 1);
    if (second == std::string::npos) return std::nullopt;
    const auto out1 = inputField(value.substr(0, first));
    const auto out2 = inputField(value.substr(first + 1, second - first - 1));
    if (!out1 || !out2) return std::nullopt;
    Preset preset{value.substr(second + 1), {*out1, *out2}};
    if (!validName(preset.name) || !validInputs(preset.input)) return std::nullopt;
    return preset;
}
