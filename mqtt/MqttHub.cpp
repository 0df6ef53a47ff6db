#include "mqtt/MqttHub.h"

#include "app/LocalCAM.h"

namespace mqtt {

HubFollower::HubFollower(LocalCAM& hub, HubChanges changes) : hub_(hub) {
    routingToken_ = hub.routing().subscribe(std::move(changes.routing));
    serialToken_ = hub.addSerialObserver(
        [serial = std::move(changes.serial)](LineState::State state, LineState::Clock::time_point) { serial(state); });
}

HubFollower::~HubFollower() {
    hub_.removeSerialObserver(serialToken_);
    hub_.routing().unsubscribe(routingToken_);
}

}  // namespace mqtt
