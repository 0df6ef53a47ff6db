#pragma once
// What the MQTT face follows of the hub: every change of the routing record (routes, labels, locks,
// presets, with who asked) and of the serial line, from the hub's event stream. All of the face's
// subscriptions are made here.
#include <functional>
#include <string>
#include <vector>

#include "app/Events.h"

class LocalCAM;

namespace mqtt {

struct HubChanges {
    // On the stream's thread, in order.
    std::function<void(const std::vector<Routing::Change>&, const Routing::State&, const std::string& who)> routing;
    std::function<void(LineState::State)> serial;
};

// Follows the hub while it lives; once it is gone, neither call is made again.
class HubFollower {
public:
    HubFollower(LocalCAM& hub, HubChanges changes);

private:
    events::Subscription subscription_;
};

}  // namespace mqtt
