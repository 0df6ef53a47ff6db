// The MQTT face's parsers and the Home Assistant discovery it publishes.
#include "mqtt/MqttPayload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

namespace {

using mqtt::Command;

// parseUrl takes only the mqtt scheme, which defaults to port 1883, and the mqtts scheme, which
// sets tls and defaults to 8883. A port may follow, and a single trailing slash is allowed. why is
// there to receive a reason, but only the result is checked here.
TEST(MqttOptions, BrokerAddressesIdsAndPrefixes) {
    std::string why;
    const auto plain = mqtt::parseUrl("mqtt://broker.local", why);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->tls);
    EXPECT_EQ(plain->host, "broker.local");
    EXPECT_EQ(plain->port, 1883);
    // An explicit port overrides the TLS default, and the trailing slash after it is accepted.
    const auto tls = mqtt::parseUrl("mqtts://10.0.0.5:8884/", why);
    ASSERT_TRUE(tls);
    EXPECT_TRUE(tls->tls);
    EXPECT_EQ(tls->port, 8884);
    // A bracketed IPv6 host is stored without its brackets, and formatUrl puts them back in front
    // of the port.
    const auto v6 = mqtt::parseUrl("mqtt://[::1]:1884", why);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(mqtt::formatUrl(*v6), "mqtt://[::1]:1884");
    EXPECT_EQ(mqtt::parseUrl("mqtts://h", why)->port, 8883);
    // Refused: an empty string, another scheme, an empty host, an empty or zero port, 65536 (past
    // the 16-bit range), digits followed by junk, an unclosed bracket, text after the bracket,
    // user info and any path.
    for (const char* bad : {"", "tcp://h", "mqtt://", "mqtt://:1883", "mqtt://h:", "mqtt://h:0", "mqtt://h:65536",
                            "mqtt://h:1x", "mqtt://[::1", "mqtt://[::1]x", "mqtt://u@h", "mqtt://h/path"})
        EXPECT_FALSE(mqtt::parseUrl(bad, why)) << bad;

    // Letters, digits, underscore and hyphen pass; an empty id, a slash or 65 characters fail.
    EXPECT_TRUE(mqtt::validId("stage_2-b"));
    EXPECT_FALSE(mqtt::validId(""));
    EXPECT_FALSE(mqtt::validId("a/b"));
    EXPECT_FALSE(mqtt::validId(std::string(65, 'a')));
    // The default id is the unique id lowercased: "2DC6765837A0" becomes "2dc6765837a0".
    EXPECT_EQ(mqtt::defaultId("2DC6765837A0"), "2dc6765837a0");
    EXPECT_TRUE(mqtt::validPrefix("venue/kivonet"));
    // A prefix may have several levels, but not an empty one at either end or in the middle, and
    // no + or # wildcard.
    for (const char* bad : {"", "/a", "a/", "a//b", "a/+", "a/#"}) EXPECT_FALSE(mqtt::validPrefix(bad)) << bad;
}

TEST(MqttTopics, CommandsAreFoundOnlyUnderTheirOwnId) {
    // The arguments are the base prefix, this server's id and the discovery prefix. Command topics
    // are prefix/id/..., and the status topic sits under the discovery prefix.
    const mqtt::Topics topics("kivonet", "stage", "homeassistant");
    std::string why;
    // why is cleared before each parse, so the checks after it see only the reason from that
    // topic.
    const auto parse = [&](const std::string& topic) {
        why.clear();
        return mqtt::parseTopic(topics, topic, why);
    };
    Command c = parse("kivonet/stage/output/2/input/set");
    EXPECT_EQ(c.kind, Command::Kind::Select);
    EXPECT_EQ(c.index, 2);
    c = parse("kivonet/stage/input/16/label/set");
    EXPECT_EQ(c.kind, Command::Kind::InputLabel);
    EXPECT_EQ(c.index, 16);
    EXPECT_EQ(parse("kivonet/stage/output/1/label/set").kind, Command::Kind::OutputLabel);
    EXPECT_EQ(parse("kivonet/stage/preset/recall").kind, Command::Kind::Recall);
    EXPECT_EQ(parse("homeassistant/status").kind, Command::Kind::Status);
    // Out of range: no command, and a reason for the console.
    for (const char* outOfRange : {"kivonet/stage/output/3/input/set", "kivonet/stage/input/0/label/set",
                                   "kivonet/stage/input/17/label/set", "kivonet/stage/output/x/input/set"}) {
        // Outputs run 1 to 2 and inputs 1 to 16. Output 3, input 0, input 17 and a non-number all
        // give None, with a reason set.
        EXPECT_EQ(parse(outOfRange).kind, Command::Kind::None) << outOfRange;
        EXPECT_FALSE(why.empty()) << outOfRange;
    }
    // Another server's, the state topics, anything else: no command, nothing said.
    for (const char* other : {"kivonet/studio/output/1/input/set", "kivonet/stage/output/1/input",
                              "kivonet/stage/input/1/input/set", "kivonet/stage/output/1/input/set/x",
                              "kivonet/stagex/preset/recall", "kivonet/stage"}) {
        // These are ignored without a reason: another id, a state topic (no /set), the wrong
        // subject before /input/set, an extra level, an id that only starts with "stage", and the
        // bare base.
        EXPECT_EQ(parse(other).kind, Command::Kind::None) << other;
        EXPECT_TRUE(why.empty()) << other;
    }
    // With an empty discovery prefix the status topic is not recognised at all.
    EXPECT_EQ(mqtt::parseTopic(mqtt::Topics("kivonet", "stage", ""), "homeassistant/status", why).kind,
              Command::Kind::None);
}

TEST(MqttPayload, AnInputByNumberOptionOrLabel) {
    std::array<std::string, Routing::inputs> labels = Routing::defaults().inputLabels;
    labels[2] = "Cam";
    labels[3] = "cam";  // the same but for case
    labels[4] = "7";    // reads as another input's number
    labels[5] = "Stage Left";
    // Changed labels get their one-based input number appended, so "Cam" and "cam", or a label
    // "7", still make 16 distinct options. The set size check proves that no two options are
    // equal.
    const auto options = mqtt::inputOptions(labels);
    EXPECT_EQ(options[0], "Input 1");
    EXPECT_EQ(options[2], "Cam (3)");
    EXPECT_EQ(options[3], "cam (4)");
    EXPECT_EQ(options[4], "7 (5)");
    EXPECT_EQ(std::set<std::string>(options.begin(), options.end()).size(), options.size());

    const auto choice = [&](const std::string& payload) { return mqtt::parseInputChoice(payload, labels); };
    // A bare number is read as an input number before any label. So "7" is input 7, even though
    // input 5 is labelled "7".
    EXPECT_EQ(choice("7"), 7);
    EXPECT_EQ(choice("16"), 16);
    // The full option text "7 (5)" resolves to the input number in parentheses, 5.
    EXPECT_EQ(choice("7 (5)"), 5);
    EXPECT_EQ(choice("Cam (3)"), 3);
    EXPECT_EQ(choice("Stage Left"), 6);
    // Labels match regardless of case, and a trailing CR LF is dropped.
    EXPECT_EQ(choice("stage left\r\n"), 6);
    EXPECT_EQ(choice("cam"), 4);  // the exact label before one that differs in case
    // Refused: leading zeros, a sign, a leading space, numbers outside 1..16, unknown labels, and
    // an empty or whitespace-only payload.
    for (const char* bad : {"", "0", "17", "007", "-1", "Nobody", " 5", "\n"}) EXPECT_FALSE(choice(bad)) << bad;
}

TEST(MqttDiscovery, ConfigsHomeAssistantTakes) {
    const mqtt::Topics topics("kivonet", "stage", "homeassistant");
    Routing::State state = Routing::defaults();
    state.uniqueId = "2DC6765837A0";
    state.inputLabels[0] = "Cam \"A\" \\ 1";
    state.outputLabels[1] = "Stream";
    const mqtt::Device device{state.uniqueId, "Stage", "1.0.0"};
    // The result has three configs for the outputs and connectivity, then the preset select at
    // index 3.
    auto all = mqtt::discovery(topics, device, state);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].topic, "homeassistant/select/stage_preset/config");
    EXPECT_EQ(all[3].payload, "");  // no presets: no entity
    for (std::size_t i = 0; i < 3; ++i) {
        const auto config = nlohmann::json::parse(all[i].payload);
        for (const char* key : {"name", "unique_id", "state_topic", "availability_topic", "device"})
            EXPECT_TRUE(config.contains(key)) << all[i].topic << " " << key;
        // The device identifier is the unique id exactly as stored, in upper case, unlike
        // defaultId's lowercased form.
        EXPECT_EQ(config["device"]["identifiers"][0], "2DC6765837A0");
        EXPECT_EQ(config["device"]["model"], "KIVO16");
    }
    const auto output2 = nlohmann::json::parse(all[1].payload);
    EXPECT_EQ(all[1].topic, "homeassistant/select/stage_output_2/config");
    EXPECT_EQ(output2["name"], "Stream");
    // The command topic is the same one parseTopic turns into a Select for output 2.
    EXPECT_EQ(output2["command_topic"], "kivonet/stage/output/2/input/set");
    EXPECT_EQ(output2["options"][0], "Cam \"A\" \\ 1");
    // The template maps the state's number to its option, the label's quotes escaped for Jinja.
    const std::string map = output2["value_template"];
    // The map keys are input numbers as strings. Inside the template the quote becomes \" and the
    // backslash is doubled.
    EXPECT_NE(map.find(R"("1": "Cam \"A\" \\ 1")"), std::string::npos) << map;
    EXPECT_EQ(nlohmann::json::parse(all[2].payload)["device_class"], "connectivity");

    // Once a preset exists, presetDiscovery lists its name as the select's only option.
    ASSERT_EQ(state.presets.add({"Service", {5, 7}}), PresetList::Result::Ok);
    const auto presets = nlohmann::json::parse(mqtt::presetDiscovery(topics, device, state).payload);
    EXPECT_EQ(presets["options"], nlohmann::json::array({"Service"}));
    EXPECT_EQ(presets["command_topic"], "kivonet/stage/preset/recall");
    // An empty discovery prefix yields no discovery messages at all, not even the empty preset
    // one.
    EXPECT_TRUE(mqtt::discovery(mqtt::Topics("kivonet", "stage", ""), device, state).empty());
}

}  // namespace
