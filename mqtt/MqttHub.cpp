/*
 * Bridges the hub's event stream to the MQTT face, forwarding routing changes and serial-line
 * changes through the given callbacks.
 */
#include "mqtt/MqttHub.h"

#include "app/LocalCAM.h"

namespace mqtt {

HubFollower::HubFollower(LocalCAM& hub, HubChanges changes)
    : subscription_(hub.events().subscribe([changes = std::move(changes)](const events::Event& e) {
          // Any other kind of event is ignored.
          if (const auto* r = std::get_if<events::RoutingChanged>(&e))
              changes.routing(r->changes, r->state, r->who);
          else if (const auto* l = std::get_if<events::LineChanged>(&e))
              changes.serial(l->state);
      })) {}

}  // namespace mqtt
