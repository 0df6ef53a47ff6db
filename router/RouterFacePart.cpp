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
    router::RouterServer::Options options;
    options.friendlyName = KIVO::friendlyName;
    options.lineUp = [&hub] { return hub.serialUp(); };
    options.present = [&hub] { return hub.devicePresent(); };
    static std::unique_ptr<router::RouterServer> face;  // lives as long as the process
    // The hub lives as long as the process too.
    face = std::make_unique<router::RouterServer>(
        hub.routing(),
        [&hub](std::vector<router::Selection> selections, const std::string& who, std::function<void()> done) {
            LineRequest request;
            for (const router::Selection& s : selections) request.picks.push_back({s.output, s.input});
            request.who = who;
            // The lock was checked when the request was accepted: a lock taken since does not hold
            // back a selection its client got ACK for.
            request.locksChecked = true;
            hub.submit(std::move(request), [done = std::move(done)](const LineOutcome&) { done(); });
        },
        &KIVO::OutLine, options);
    face->start(std::move(listener));
    return face->port();
}

}  // namespace parts
