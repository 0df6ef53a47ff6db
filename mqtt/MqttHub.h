#pragma once
// What the MQTT face follows of the hub: every change of the routing record (routes, labels, locks,
// presets) and of the serial line. All of the face's subscriptions are made here.
#include <functional>
#include <memory>
#include <vector>

#include "app/LineState.h"
#include "app/Routing.h"

class LocalCAM;

namespace mqtt {

struct HubChanges {
    // On the routing record's notifier thread, in order.
    std::function<void(const std::vector<Routing::Change>&, const Routing::State&)> routing;
    // On the thread that changed the line: cheap, never blocking for long.
    std::function<void(LineState::State)> serial;
};

// Follows the hub while it lives; once it is gone, neither call is made again.
class HubFollower {
public:
    HubFollower(LocalCAM& hub, HubChanges changes);
    ~HubFollower();
    HubFollower(const HubFollower&) = delete;
    HubFollower& operator=(const HubFollower&) = delete;

private:
    LocalCAM& hub_;
    int routingToken_ = 0;
    int serialToken_ = 0;
};

}  // namespace mqtt
