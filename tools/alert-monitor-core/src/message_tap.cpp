/*
 * Gives a message's origin as text; anything but Amqp reads "websocket".
 */
#include "alert_monitor_core/message_tap.h"

namespace alert_monitor_core {

std::string_view origin_name(MessageOrigin origin) noexcept {
  return origin == MessageOrigin::Amqp ? "amqp" : "websocket";
}

}  // namespace alert_monitor_core
