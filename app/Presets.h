#pragma once
// Presets: a stored routing under a name, recalled as one selection. A preset names the input of
// output 1, of output 2, or of both; its name follows the label rule (Routing::validLabel) and is
// unique regardless of the case of its letters. The list keeps its order (the order presets were
// made in) and holds at most maxPresets. Pure: no locks, no I/O; the routing record keeps one
// list in its state and its state file.
#include <array>
#include <optional>
#include <string>
#include <vector>

struct Preset {
    std::string name;
    std::array<int, 2> input{};  // index 0 = output 1; 1..16, 0 = the output is not part of it
    friend bool operator==(const Preset&, const Preset&) = default;
};

// Names are told apart regardless of the case of their letters.
inline bool samePresetName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The preset called `name` in `presets`; null when there is none.
inline const Preset* presetNamed(const std::vector<Preset>& presets, const std::string& name) {
    for (const Preset& p : presets)
        if (samePresetName(p.name, name)) return &p;
    return nullptr;
}

class PresetList {
public:
    static constexpr size_t maxPresets = 64;
    // Stopping: the routing record takes no change any more (the server is ending).
    enum class Result { Ok, BadName, BadInputs, Exists, NotFound, Full, Stopping };

    const std::vector<Preset>& all() const { return presets_; }
    size_t size() const { return presets_.size(); }
    // By name, the case of letters aside; null when there is none.
    const Preset* find(const std::string& name) const { return presetNamed(presets_, name); }

    Result add(const Preset& preset);
    // Replaces the preset called `name` by `preset`, in its place; a new name renames it.
    Result replace(const std::string& name, const Preset& preset);
    Result remove(const std::string& name);

    static bool validName(const std::string& name);
    // At least one output, each input 1..16 or 0.
    static bool validInputs(const std::array<int, 2>& input);
    // The name between single quotes, for console lines: its quotes and backslashes escaped, so
    // that a name cannot make its line read as another's.
    static std::string quoted(const std::string& name);
    // Why a result is not Ok, for an answer or a console line ("" for Ok).
    static std::string reason(Result result) {
        switch (result) {
            case Result::Ok: return "";
            case Result::BadName: return "a preset name is 1 to 40 characters of text, without control characters";
            case Result::BadInputs: return "a preset sets output 1, output 2 or both, to inputs 1 to 16";
            case Result::Exists: return "a preset of this name exists";
            case Result::NotFound: return "no preset of this name";
            case Result::Full: return "there are " + std::to_string(maxPresets) + " presets already, the most kept";
            case Result::Stopping: return "the server is stopping";
        }
        return "";
    }

    // One preset as the state file keeps it: "5,7,Service" ("-" for an output left out); the name
    // is the rest of the line and may hold commas. parseLine returns nullopt for anything else.
    static std::string formatLine(const Preset& preset);
    static std::optional<Preset> parseLine(const std::string& value);

    friend bool operator==(const PresetList&, const PresetList&) = default;

private:
    std::vector<Preset>::iterator at(const std::string& name);
    std::vector<Preset> presets_;
};
