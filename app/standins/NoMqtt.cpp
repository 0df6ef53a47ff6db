// Stand-in for a build without the MQTT face (no libmosquitto headers when it was built).
#include <stdexcept>

#include "app/Parts.h"

namespace parts {

std::string mqttMissing() { return "--mqtt, the MQTT face: built without libmosquitto-dev"; }
void loadMqtt() { throw std::runtime_error("this build has no MQTT face"); }
std::string startMqtt(LocalCAM&, const MqttOptions&) { throw std::runtime_error("this build has no MQTT face"); }

}  // namespace parts
