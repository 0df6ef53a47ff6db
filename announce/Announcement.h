#pragma once
// What the server announces on the local network (DNS-SD over mDNS), without any daemon: the
// services with their TXT records, and the console lines about them. The Avahi side
// (AvahiAnnouncer.cpp) only hands these to the daemon.
#include <string>
#include <vector>

namespace announce {

struct Service {
    std::string type;              // "_blackmagic._tcp", "_http._tcp"
    int port = 0;
    std::vector<std::string> txt;  // "key=value" entries, in order
};

// The faces to announce under one instance name: the router protocol as a Videohub (port < 0: not
// served), the web page (port < 0: not served). Empty when neither is served.
struct Faces {
    std::string name;      // the instance name: the server's friendly name
    std::string uniqueId;  // the router face's "Unique ID"
    int routerPort = -1;
    int httpPort = -1;
};
std::vector<Service> services(const Faces& faces);

// The console line once the daemon has published the services under `announcedAs`: names the
// name taken on the network when it had to be changed from `wanted`.
std::string announcedLine(const Faces& faces, const std::string& wanted, const std::string& announcedAs);

// Where the daemon cannot be reached.
inline constexpr const char* noDaemonLine = "Announcements off: no Avahi daemon (install avahi-daemon)";

}  // namespace announce
