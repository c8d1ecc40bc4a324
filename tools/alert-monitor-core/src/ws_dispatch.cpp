/*
 * Turns one received text into at most one event on the channel, plus the reply the connection
 * owes. A text that fails to decode ends in a throttled warning; a decoded one is visited by type,
 * so that each kind of message picks its own event, log line and reply.
 */
#include "ws_dispatch.h"

#include <spdlog/spdlog.h>

#include <type_traits>
#include <variant>

#include "alert_monitor_core/server_message.h"
#include "alert_monitor_core/text_escape.h"

namespace alert_monitor_core::ws_consumer {

TextReply dispatch_text_message(std::string_view text, const events::AlertSender& events,
                                MessageLogLimits& limits) {
  auto decoded = decode_server_message(text);
  if (!decoded) {
    // The throttle governs the log line alone: the message is dropped and None returned whether or
    // not the line is admitted.
    if (const auto dropped = limits.parse_failures.admit()) {
      spdlog::warn("Failed to parse WebSocket message: {} - {}{}",
                   text_escape::for_log(decoded.error().message), text_escape::for_log(text),
                   suppressed_note(*dropped));
    }
    return TextReply::None;
  }

  return std::visit(
      [&](auto& message) -> TextReply {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, formatter::AlertRow>) {
          // `message` refers into the local `decoded`, which is not read again, so its contents
          // can be moved out.
          events.send(events::Row{std::move(message)});
        } else if constexpr (std::is_same_v<T, zorvane_types_news::NewsContext>) {
          spdlog::debug("Received NewsContext for {}", text_escape::for_log(message.symbol));
          events.send(events::News{std::move(message)});
        } else if constexpr (std::is_same_v<T, StatusMessage>) {
          spdlog::debug("Received status: connected={}", message.connected);
          if (message.connected) {
            events.send(events::Connected{});
          } else {
            // The connection stays open: no retry of ours is due.
            events.send(events::Disconnected{"server reports its feed down", std::nullopt});
          }
        } else {
          // A new message type without a branch above fails to compile here instead of being
          // answered as a ping.
          static_assert(std::is_same_v<T, PingMessage>);
          if (const auto dropped = limits.app_pings.admit()) {
            spdlog::info("Received app-level ping, sending text pong{}", suppressed_note(*dropped));
          }
          // Outside the throttle's `if`, so a ping whose log line is suppressed still gets its
          // pong.
          return TextReply::AppPong;
        }
        return TextReply::None;
      },
      *decoded);
}

}  // namespace alert_monitor_core::ws_consumer
