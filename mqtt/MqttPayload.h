#pragma once
// The MQTT face's topics and payloads, without sockets: the broker's address, the names the server
// publishes under, the commands it takes (which topic, which payload) and the Home Assistant
// discovery configurations. Everything here is pure, so the parsers are fuzzed and tested alone.
//
// Under PREFIX/ID/ (state retained, QoS 1):
//   availability                  online / offline (the broker's last will)
//   output/N/input                1..16, empty while unknown;   output/N/input/set  a number or a label
//   input/N/label, output/N/label the labels;                    .../label/set       a new label
//   serial                        up / stuck / down
//   preset/list                   JSON array of names;          preset/recall        a name
//   event                         one JSON object per change (not retained)
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Routing.h"
#include "mqtt/MqttOptions.h"

namespace mqtt {

class Topics {
public:
    Topics(std::string prefix, std::string id, std::string discoveryPrefix);
    const std::string& base() const { return base_; }  // "PREFIX/ID/"
    const std::string& id() const { return id_; }
    const std::string& discoveryPrefix() const { return discovery_; }  // empty: no discovery
    std::string availability() const { return base_ + "availability"; }
    std::string outputInput(int output) const { return base_ + "output/" + std::to_string(output) + "/input"; }
    std::string inputLabel(int input) const { return base_ + "input/" + std::to_string(input) + "/label"; }
    std::string outputLabel(int output) const { return base_ + "output/" + std::to_string(output) + "/label"; }
    std::string serial() const { return base_ + "serial"; }
    std::string presetList() const { return base_ + "preset/list"; }
    std::string presetRecall() const { return base_ + "preset/recall"; }
    std::string event() const { return base_ + "event"; }
    // Home Assistant's own online/offline topic ("homeassistant/status"); empty without discovery.
    std::string discoveryStatus() const { return discovery_.empty() ? "" : discovery_ + "/status"; }
    // The subscriptions that bring every command.
    std::vector<std::string> commandFilters() const;

private:
    std::string base_;
    std::string id_;
    std::string discovery_;
};

struct Command {
    enum class Kind { None, Select, InputLabel, OutputLabel, Recall, Status };
    Kind kind = Kind::None;
    int index = 0;  // the output (Select, OutputLabel) or input (InputLabel), 1-based
};
// What a message on `topic` asks for; Kind::None for a topic that is no command (an index out of
// range included: `why` then says so).
Command parseTopic(const Topics& topics, std::string_view topic, std::string& why);

// A payload as text: a line ending (CR LF or LF) at the end is not part of it.
std::string_view payloadText(std::string_view payload);

// Home Assistant's select options for the inputs: each input's label, or "LABEL (N)" where the label
// alone would name another input or a number. Distinct, in input order.
std::array<std::string, Routing::inputs> inputOptions(const std::array<std::string, Routing::inputs>& labels);
// The input a selection's payload names: a number 1..16, one of inputOptions, or a label (exactly,
// then regardless of the case of its letters). Nullopt when it names none.
std::optional<int> parseInputChoice(std::string_view payload, const std::array<std::string, Routing::inputs>& labels);

// The retained payloads of the state.
std::string routePayload(int input);  // "" while unknown
std::string presetListPayload(const PresetList& presets);

// One change as the `event` topic carries it; `by` who asked ("" when not known).
std::string routeEvent(int output, int input, std::string_view by);
std::string labelEvent(bool input, int index, std::string_view label);
std::string lockEvent(int output, bool locked);
std::string presetsEvent(const PresetList& presets);
std::string serialEvent(std::string_view state);

// The device the discovery configurations describe.
struct Device {
    std::string uniqueId;  // the server's
    std::string name;      // its friendly name
    std::string version;   // "1.0.0"
};
struct Message {
    std::string topic;
    std::string payload;  // empty: removes a retained configuration
};
// Every discovery configuration for this state: a select per output, a binary_sensor of the line and
// a select of the presets (removed while there are none). None without a discovery prefix.
std::vector<Message> discovery(const Topics& topics, const Device& device, const Routing::State& state);
// Only the configuration of output N's select (its options or its name changed).
Message outputDiscovery(const Topics& topics, const Device& device, const Routing::State& state, int output);
Message presetDiscovery(const Topics& topics, const Device& device, const Routing::State& state);

}  // namespace mqtt
