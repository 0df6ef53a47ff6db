// The MQTT face as a part of the program (see app/Parts.h).
#include <memory>
#include <stdexcept>

#include "app/CommandLine.h"
#include "app/KIVO.h"
#include "app/LocalCAM.h"
#include "app/Parts.h"
#include "mqtt/MqttFace.h"

namespace parts {

std::string mqttMissing() { return ""; }

void loadMqtt() {
    std::string why;
    if (!mqtt::loadLibrary(why)) throw std::runtime_error(why);
}

std::string startMqtt(LocalCAM& hub, const MqttOptions& options) {
    std::string why;
    const mqtt::Library* library = mqtt::loadLibrary(why);
    if (!library) throw std::runtime_error(why);
    mqtt::MqttFace::Settings settings;
    settings.url = *mqtt::parseUrl(options.url, why);  // checked with the command line
    settings.caFile = options.caFile;
    settings.user = options.user;
    settings.password = options.password;
    settings.prefix = options.prefix;
    settings.id = options.id;
    settings.discoveryPrefix = options.discoveryPrefix;
    settings.name = KIVO::friendlyName;
    const std::string version = CommandLine::version();
    settings.version = version.substr(version.rfind(' ') + 1);
    static std::unique_ptr<mqtt::MqttFace> face;  // lives as long as the process, as the hub does
    face = std::make_unique<mqtt::MqttFace>(*library, hub, std::move(settings), &KIVO::OutLine);
    if (!face->start(why)) throw std::runtime_error(why);
    return "MQTT to " + face->where();
}

}  // namespace parts
