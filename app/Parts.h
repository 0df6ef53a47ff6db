#pragma once
// The parts of the program a build may lack: the control window (it needs the toolkit, and a
// display to open), the simulated selector (it needs pseudo-terminals), the web control page (it
// needs the HTTP library) and the router-protocol face. A build links either the part itself
// (gui/, sim/, web/, router/) or its stand-in (app/standins/), so the program entry needs no
// conditional code. The faces among them start through the face table (app/Faces.h).
//
// Each xMissing() tells, for --help, why this build lacks the part: the stand-in's reason, the
// options it takes away first; "" when the part is built.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class LocalCAM;
namespace net {
class Listener;
}

namespace parts {

enum class Window { Available, NoDisplay, NotBuilt };
Window window();
std::string windowMissing();
// Makes every window state built from now on draw itself in a real window.
void installWindow();
// Runs `startup` on its own thread and the window's event loop on the calling thread.
[[noreturn]] void runWindowWithStartup(std::function<void()> startup);

std::string simulatorMissing();
inline bool simulatorBuilt() { return simulatorMissing().empty(); }
// Starts the simulated selector, which lives as long as the process and reports what it decodes
// through `report`; gives the device path to open. Throws std::runtime_error when it cannot start.
std::string startSimulator(std::function<void(const std::string&)> report);

std::string webPageMissing();
inline bool webPageBuilt() { return webPageMissing().empty(); }
// Loads the page's module (web/WebPageLoader.cpp) once; throws std::runtime_error with the loader's
// reason when it cannot be loaded.
void loadWebPage();
// Serves the control page of the running hub (KIVO::scam) on `port` for as long as the process
// lives; gives the port. Loads the module first if loadWebPage has not. Throws std::runtime_error
// when there is no hub, the module cannot be loaded or the port cannot be bound.
int startWebPage(int port);
// Reads the web page's token file again (KIVO::tokenFile); nothing when the page is not serving.
void reloadWebPage();

std::string routerFaceMissing();
inline bool routerFaceBuilt() { return routerFaceMissing().empty(); }
// Serves the router protocol for `hub` on `listener`, taken before start-up, for as long as the
// process lives; gives the port.
int startRouterFace(LocalCAM& hub, std::unique_ptr<net::Listener> listener);

// The MQTT face: what it connects with, from the command line.
struct MqttOptions {
    std::string url;              // mqtt://HOST[:PORT] or mqtts://HOST[:PORT], checked
    std::string caFile;           // mqtts: the CA's certificate; empty: the system's
    std::string user;             // empty: none
    std::string password;         // with the user; never on the console
    std::string id;               // empty: the server's unique ID, lower case
    std::string prefix;           // the topics' prefix
    std::string discoveryPrefix;  // Home Assistant's; empty: no discovery
};
std::string mqttMissing();
inline bool mqttBuilt() { return mqttMissing().empty(); }
// Loads the MQTT library (libmosquitto) once; throws std::runtime_error with the loader's reason
// when it cannot be loaded.
void loadMqtt();
// Connects the running hub to the broker for as long as the process lives, in the background (a
// broker away is tried again); gives the console line that says where. Throws std::runtime_error
// when the face cannot start at all.
std::string startMqtt(LocalCAM& hub, const MqttOptions& options);

std::string announcementsMissing();
inline bool announcementsBuilt() { return announcementsMissing().empty(); }
// Announces the faces served (port < 0: not served) on the local network under `name` (DNS-SD
// through the Avahi daemon, whose library is loaded now) for as long as the process lives; says on
// the console what came of it, now and whenever the daemon comes, goes or renames them. Never throws.
void startAnnouncements(const std::string& name, const std::string& uniqueId, int routerPort, int httpPort);
// Takes them off the network, waiting at most `limit` for the daemon; nothing when none were made.
void withdrawAnnouncements(std::chrono::milliseconds limit);

}  // namespace parts
