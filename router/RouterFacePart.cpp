// The router-protocol face as a part of the program (see app/Parts.h).
#include <functional>
#include <memory>

#include "app/KIVO.h"
#include "app/LocalCAM.h"
#include "app/Parts.h"
#include "net/Net.h"
#include "router/RouterServer.h"

namespace parts {

std::string routerFaceMissing() { return ""; }

int startRouterFace(LocalCAM& hub, std::unique_ptr<net::Listener> listener) {
    const std::string host = net::hostName();
    router::RouterServer::Options options;
    options.friendlyName = "KIVO16 on " + (!host.empty() ? host : "this machine");
    options.lineUp = [&hub] { return hub.serialUp(); };
    static std::unique_ptr<router::RouterServer> face;  // lives as long as the process
    // The hub lives as long as the process too.
    face = std::make_unique<router::RouterServer>(
        hub.routing(),
        // The lock was checked when the request was accepted: a lock taken since does not hold back
        // a selection its client got ACK for.
        [&hub](int output, int input, const std::function<void()>& beforeWait) {
            hub.Route(output, input, LocalCAM::lockChecked, beforeWait);
        },
        &KIVO::OutLine, options);
    face->start(std::move(listener));
    return face->port();
}

}  // namespace parts
