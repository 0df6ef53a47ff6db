// The state file's text with presets in it: parse never throws; what it accepts is within the
// store's rules (at most 64 presets, valid and distinct names, each naming an output, inputs 1..16);
// format then parse gives the same state back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/Routing.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    // Mostly a state file: the header first, so the fuzzer reaches the preset lines.
    const bool headed = (in.byte() & 1) != 0;
    const std::string text = (headed ? "# kivonet state 1\n" : "") + in.rest();
    const auto state = Routing::parse(text);
    if (!state) return 0;
    const PresetList& presets = state->presets;
    fuzz::check(presets.size() <= PresetList::maxPresets, "too many presets", std::to_string(presets.size()));
    for (size_t i = 0; i < presets.size(); ++i) {
        const Preset& p = presets.all()[i];
        fuzz::check(PresetList::validName(p.name) && PresetList::validInputs(p.input), "preset out of rule", p.name);
        fuzz::check(presets.find(p.name) == &presets.all()[i], "name given twice", p.name);
    }
    const auto again = Routing::parse(Routing::format(*state));
    fuzz::check(again.has_value(), "formatted state does not parse", Routing::format(*state));
    fuzz::check(again->presets == presets && again->input == state->input &&
                    again->inputLabels == state->inputLabels && again->outputLabels == state->outputLabels,
                "round trip", Routing::format(*state));
    return 0;
}
