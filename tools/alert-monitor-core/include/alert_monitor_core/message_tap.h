// MessageTap: sees every message an alert source receives, as received.
//
// The sources call the tap with the raw bytes of each message (a broker
// delivery's body, a WebSocket text frame) before they decode it, so that
// whatever a feed sent can be kept and replayed later, the messages that do
// not decode included.
#pragma once

#include <string_view>

namespace alert_monitor_core {

enum class MessageOrigin { Amqp, WebSocket };

// "amqp" or "websocket".
std::string_view origin_name(MessageOrigin origin) noexcept;

class MessageTap {
 public:
  virtual ~MessageTap() = default;

  // Called on the source's task for each message, in the order received.
  // Must return at once: the alert path waits for it. `body` is valid only
  // during the call.
  virtual void on_message(MessageOrigin origin, std::string_view body) noexcept = 0;
};

}  // namespace alert_monitor_core
