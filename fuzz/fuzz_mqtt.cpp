// The MQTT face's parsers: a broker address, a command topic and its payload, against labels the
// input also gives. Nothing throws; an address taken prints back as one that parses the same; a
// command's index is in range; an input chosen is 1..16 and, named by its option, is that input;
// the discovery configs built from any valid labels are JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzInput.h"
#include "mqtt/MqttPayload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    std::string why;
    const std::string address = in.text(80);
    if (const auto url = mqtt::parseUrl(address, why)) {
        const auto again = mqtt::parseUrl(mqtt::formatUrl(*url), why);
        fuzz::check(again && again->host == url->host && again->port == url->port && again->tls == url->tls,
                    "address printed back", address);
    }
    Routing::State state = Routing::defaults();
    for (std::string& label : state.inputLabels) {
        if (in.byte() % 2 == 0) continue;
        const std::string text = in.text(48);
        if (Routing::validLabel(text)) label = text;
    }
    const mqtt::Topics topics("kivonet", "stage", "homeassistant");
    const std::string topic = in.text(64);
    const mqtt::Command command = mqtt::parseTopic(topics, topic, why);
    if (command.kind == mqtt::Command::Kind::Select || command.kind == mqtt::Command::Kind::OutputLabel)
        fuzz::check(command.index >= 1 && command.index <= Routing::outputs, "output index", topic);
    if (command.kind == mqtt::Command::Kind::InputLabel)
        fuzz::check(command.index >= 1 && command.index <= Routing::inputs, "input index", topic);
    const std::string payload = in.rest();
    if (const auto input = mqtt::parseInputChoice(payload, state.inputLabels))
        fuzz::check(*input >= 1 && *input <= Routing::inputs, "input chosen", payload);
    const auto options = mqtt::inputOptions(state.inputLabels);
    for (std::size_t i = 0; i < options.size(); ++i) {
        const auto chosen = mqtt::parseInputChoice(options[i], state.inputLabels);
        fuzz::check(chosen && *chosen == static_cast<int>(i) + 1, "option names its input", options[i]);
    }
    for (const mqtt::Message& m : mqtt::discovery(topics, {"2DC6765837A0", "Stage", "1.0.0"}, state))
        if (!m.payload.empty())
            fuzz::check(nlohmann::json::accept(m.payload), "discovery config is JSON", m.topic);
    return 0;
}
