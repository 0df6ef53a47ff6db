/*
 * Builds what the face publishes and parses what it receives: state payloads, JSON change events
 * and Home Assistant discovery configs, plus the reverse mapping of command topics and select
 * payloads. Topics fixes the base "PREFIX/ID/" that parseTopic strips before reading an output or
 * input number. inputOptions is shared by outputDiscovery and parseInputChoice, so an option Home
 * Assistant sends back matches on the first, exact pass.
 */
#include "mqtt/MqttPayload.h"

#include <nlohmann/json.hpp>

namespace mqtt {

namespace {

using Json = nlohmann::json;

// Never throws: text that is not UTF-8 (none should reach here) is replaced, not refused.
std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Empty text is not digits, so an empty label is never treated as a number.
bool isDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

using detail::lower;
using detail::smallNumber;

// Only ASCII letters are folded; texts of different length never match.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A text as a Jinja string literal (Home Assistant's templates), double-quoted.
std::string jinjaString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // A label like Say "hi" becomes "Say \"hi\"", so it cannot end the literal inside the
        // template.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Every entity of one discovery run carries this same device block.
Json deviceJson(const Device& device) {
    return {{"identifiers", Json::array({device.uniqueId})},
            {"name", device.name},
            {"model", "KIVO16"},
            {"sw_version", device.version}};
}

// Both IDs read "ID_OBJECT", e.g. id "abc" and object "output_3" give "abc_output_3".
Json common(const Topics& topics, const Device& device, const std::string& objectId) {
    return {{"unique_id", topics.id() + "_" + objectId},
            {"object_id", topics.id() + "_" + objectId},
            {"availability_topic", topics.availability()},
            {"device", deviceJson(device)},
            {"qos", 1}};
}

// E.g. "homeassistant", "select", id "abc", object "output_3" give
// "homeassistant/select/abc_output_3/config".
std::string configTopic(const Topics& topics, const char* component, const std::string& objectId) {
    return topics.discoveryPrefix() + "/" + component + "/" + topics.id() + "_" + objectId + "/config";
}

}  // namespace

// base_ ends in '/', e.g. "kivonet/abc/", so a prefix test against it cannot match
// "kivonet/abcd/".
Topics::Topics(std::string prefix, std::string id, std::string discoveryPrefix)
    : base_(prefix + "/" + id + "/"), id_(std::move(id)), discovery_(std::move(discoveryPrefix)) {}

std::vector<std::string> Topics::commandFilters() const {
    std::vector<std::string> filters{base_ + "output/+/input/set", base_ + "input/+/label/set",
                                     base_ + "output/+/label/set", presetRecall()};
    // The status topic is subscribed only when discovery is on; parseTopic checks the same
    // condition.
    if (!discovery_.empty()) filters.push_back(discoveryStatus());
    return filters;
}

Command parseTopic(const Topics& topics, std::string_view topic, std::string& why) {
    // Checked before the base test because the status topic lies outside PREFIX/ID.
    if (!topics.discoveryPrefix().empty() && topic == topics.discoveryStatus()) return {Command::Kind::Status, 0};
    // A foreign topic gives a default Command and leaves `why` untouched; only a bad number sets
    // it.
    if (topic.substr(0, topics.base().size()) != topics.base()) return {};
    topic.remove_prefix(topics.base().size());
    if (topic == "preset/recall") return {Command::Kind::Recall, 0};
    // output/N/input/set, output/N/label/set, input/N/label/set
    const bool output = topic.rfind("output/", 0) == 0;
    if (!output && topic.rfind("input/", 0) != 0) return {};
    topic.remove_prefix(output ? 7 : 6);
    const std::size_t slash = topic.find('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view number = topic.substr(0, slash);
    // rest keeps its slash: "3/input/set" splits into "3" and "/input/set".
    const std::string_view rest = topic.substr(slash);
    Command command;
    // Only outputs take input/set; "input/3/input/set" falls to the final return.
    if (output && rest == "/input/set")
        command.kind = Command::Kind::Select;
    else if (rest == "/label/set")
        command.kind = output ? Command::Kind::OutputLabel : Command::Kind::InputLabel;
    else
        return {};
    const int most = output ? Routing::outputs : Routing::inputs;
    // At most two digits, so "100" fails here and "0" fails the range; the echoed number is cut to
    // 8 characters.
    const auto n = smallNumber(number, 2);
    if (!n || *n < 1 || *n > most) {
        why = std::string("no ") + (output ? "output " : "input ") + std::string(number.substr(0, 8)) + " (1 to " +
              std::to_string(most) + ")";
        return {};
    }
    command.index = *n;
    return command;
}

// Strips one "\n" and then one "\r", so "3\r\n" becomes "3".
std::string_view payloadText(std::string_view payload) {
    if (!payload.empty() && payload.back() == '\n') payload.remove_suffix(1);
    if (!payload.empty() && payload.back() == '\r') payload.remove_suffix(1);
    return payload;
}

std::array<std::string, Routing::inputs> inputOptions(const std::array<std::string, Routing::inputs>& labels) {
    std::array<std::string, Routing::inputs> options;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // A digits-only label would read as an input number, so it carries its own number too: "5"
        // at input 3 becomes "5 (3)".
        bool ambiguous = isDigits(labels[i]);
        for (std::size_t k = 0; k < labels.size() && !ambiguous; ++k)
            ambiguous = k != i && sameIgnoringCase(labels[k], labels[i]);
        options[i] = ambiguous ? labels[i] + " (" + std::to_string(i + 1) + ")" : labels[i];
    }
    // A label that reads like another's disambiguated option ("Cam (2)") would still clash: the
    // later one then carries its number as well.
    for (std::size_t i = 0; i < options.size(); ++i)
        for (std::size_t k = 0; k < i; ++k)
            if (sameIgnoringCase(options[k], options[i])) {
                // Inputs 1 and 2 "Cam" and 3 "Cam (2)" give "Cam (1)", "Cam (2)", then input 3
                // clashes with input 2 and becomes "Cam (2) (3)".
                options[i] = labels[i] + " (" + std::to_string(i + 1) + ")";
                break;
            }
    return options;
}

std::optional<int> parseInputChoice(std::string_view payload, const std::array<std::string, Routing::inputs>& labels) {
    payload = payloadText(payload);
    // A payload longer than this bound is refused before any label is compared.
    if (payload.empty() || payload.size() > 4 * Routing::maxLabelLength + 8) return std::nullopt;
    // A digits-only payload is only ever an input number: "05" gives 5, "17" or "123" nothing,
    // never a label.
    if (isDigits(payload)) {
        const auto n = smallNumber(payload, 2);
        if (n && *n >= 1 && *n <= Routing::inputs) return *n;
        return std::nullopt;
    }
    // Exact option, then exact label, then label ignoring case; the lowest index wins, so with two
    // "Cam" labels "Cam" and "cam" both give input 1.
    const auto options = inputOptions(labels);
    for (std::size_t i = 0; i < options.size(); ++i)
        if (options[i] == payload) return static_cast<int>(i) + 1;
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i] == payload) return static_cast<int>(i) + 1;
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (sameIgnoringCase(labels[i], payload)) return static_cast<int>(i) + 1;
    return std::nullopt;
}

// An input outside the range, e.g. 0 for no route, gives an empty payload.
std::string routePayload(int input) { return input >= 1 && input <= Routing::inputs ? std::to_string(input) : ""; }

std::string presetListPayload(const PresetList& presets) {
    Json names = Json::array();
    for (const Preset& p : presets.all()) names.push_back(p.name);
    return dump(names);
}

std::string routeEvent(int output, int input, std::string_view by) {
    Json event{{"change", "route"}, {"output", output}};
    // An input below 1 is written as JSON null; "by" is left out when empty.
    event["input"] = input >= 1 ? Json(input) : Json(nullptr);
    if (!by.empty()) event["by"] = std::string(by);
    return dump(event);
}

std::string labelEvent(bool input, int index, std::string_view label) {
    return dump({{"change", input ? "input_label" : "output_label"},
                 {input ? "input" : "output", index},
                 {"label", std::string(label)}});
}

std::string lockEvent(int output, bool locked) {
    return dump({{"change", "lock"}, {"output", output}, {"locked", locked}});
}

std::string presetsEvent(const PresetList& presets) {
    // Reparses the list payload so the event's array is exactly what the preset list topic
    // carries.
    return dump({{"change", "presets"}, {"presets", Json::parse(presetListPayload(presets))}});
}

std::string serialEvent(std::string_view state) { return dump({{"change", "serial"}, {"state", std::string(state)}}); }

Message outputDiscovery(const Topics& topics, const Device& device, const Routing::State& state, int output) {
    const std::string objectId = "output_" + std::to_string(output);
    // This topic with an empty payload is what a disabled discovery yields; Home Assistant's
    // discovery reads an empty config as removal.
    const Message none{configTopic(topics, "select", objectId), ""};
    if (topics.discoveryPrefix().empty()) return none;
    const auto options = inputOptions(state.inputLabels);
    // The state topic carries the input's number: the template shows its option.
    std::string map = "{% set o = {";
    for (std::size_t i = 0; i < options.size(); ++i)
        map += (i ? ", " : "") + std::string("\"") + std::to_string(i + 1) + "\": " + jinjaString(options[i]);
    map += "} %}{{ o[value] if value in o else 'None' }}";
    Json config = common(topics, device, objectId);
    // output is 1-based and must lie within Routing::outputs.
    config["name"] = state.outputLabels[static_cast<std::size_t>(output - 1)];
    config["icon"] = "mdi:video-input-hdmi";
    config["state_topic"] = topics.outputInput(output);
    config["command_topic"] = topics.outputInput(output) + "/set";
    config["options"] = Json(std::vector<std::string>(options.begin(), options.end()));
    config["value_template"] = map;
    return {none.topic, dump(config)};
}

Message presetDiscovery(const Topics& topics, const Device& device, const Routing::State& state) {
    const Message none{configTopic(topics, "select", "preset"), ""};
    // No presets yields the empty payload, removing the preset select; it has no state topic, only
    // recall commands.
    if (topics.discoveryPrefix().empty() || state.presets.size() == 0) return none;
    Json config = common(topics, device, "preset");
    config["name"] = "Preset";
    config["icon"] = "mdi:playlist-play";
    config["command_topic"] = topics.presetRecall();
    Json names = Json::array();
    for (const Preset& p : state.presets.all()) names.push_back(p.name);
    config["options"] = names;
    return {none.topic, dump(config)};
}

// With discovery off nothing is returned, so nothing is published or cleared; otherwise one config
// per output, the serial sensor, then the preset select, possibly empty.
std::vector<Message> discovery(const Topics& topics, const Device& device, const Routing::State& state) {
    if (topics.discoveryPrefix().empty()) return {};
    std::vector<Message> all;
    for (int o = 1; o <= Routing::outputs; ++o) all.push_back(outputDiscovery(topics, device, state, o));
    Json line = common(topics, device, "serial");
    line["name"] = "Serial line";
    line["device_class"] = "connectivity";
    line["entity_category"] = "diagnostic";
    line["state_topic"] = topics.serial();
    // The serial payload "up" shows ON; any other state shows OFF.
    line["value_template"] = "{{ 'ON' if value == 'up' else 'OFF' }}";
    all.push_back({configTopic(topics, "binary_sensor", "serial"), dump(line)});
    all.push_back(presetDiscovery(topics, device, state));
    return all;
}

}  // namespace mqtt
