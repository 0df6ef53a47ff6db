#include "announce/Announcement.h"

namespace announce {

std::vector<Service> services(const Faces& faces) {
    std::vector<Service> out;
    if (faces.routerPort >= 0) {
        // What a Videohub announces and its clients read: the class picks the protocol, the name and
        // the unique ID tell one router from another before connecting.
        out.push_back({"_blackmagic._tcp",
                       faces.routerPort,
                       {"txtvers=1", "name=" + faces.name, "class=Videohub", "protocol version=2.8",
                        "unique id=" + faces.uniqueId}});
    }
    if (faces.httpPort >= 0) out.push_back({"_http._tcp", faces.httpPort, {"path=/"}});
    return out;
}

std::string announcedLine(const Faces& faces, const std::string& wanted, const std::string& announcedAs) {
    std::string what;
    if (faces.routerPort >= 0) what += "router protocol on port " + std::to_string(faces.routerPort);
    if (faces.httpPort >= 0) what += (what.empty() ? "" : ", ") + std::string("web page on port ") +
                                     std::to_string(faces.httpPort);
    if (announcedAs == wanted) return "Announced as \"" + announcedAs + "\" on the local network: " + what;
    return "Announced as \"" + announcedAs + "\" on the local network, since \"" + wanted +
           "\" is taken there: " + what;
}

}  // namespace announce
