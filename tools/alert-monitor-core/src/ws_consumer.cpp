// The WebSocket consumer's reconnect loop: connect, consume, and after a
// failure report it, wait out the pause (or a change of the shutdown flag) and
// start again.
#include "alert_monitor_core/ws_consumer.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "alert_monitor_core/ws_log_text.h"
#include "alert_monitor_core/ws_url.h"
#include "ws_connection.h"

namespace alert_monitor_core::ws_consumer {

namespace net = boost::asio;

WebSocketConsumer::WebSocketConsumer(std::string url, WebSocketTimings timings)
    : url_(std::move(url)), timings_(timings) {}

net::awaitable<void> WebSocketConsumer::run(events::AlertSender events, events::ShutdownReceiver shutdown) {
  const auto executor = co_await net::this_coro::executor;
  auto signals = std::make_shared<ConsumerSignals>(executor, shutdown);
  net::co_spawn(executor, watch_shutdown(signals),
                net::bind_cancellation_slot(signals->stop_watching.slot(), [](std::exception_ptr) {}));
  // However run ends, the watcher ends with it.
  struct StopWatching {
    ConsumerSignals& signals;
    ~StopWatching() { signals.stop_watching.emit(net::cancellation_type::terminal); }
  } stop_watching{*signals};

  for (;;) {
    if (shutdown.get()) {
      spdlog::info("Shutdown requested, stopping WebSocket consumer");
      co_return;
    }

    const auto failure = co_await connect_and_consume(events, shutdown, signals);
    if (!failure) co_return;  // stopped by the flag while connected

    spdlog::error("WebSocket error: {}", escape_log_text(failure->message()));
    events.send(events::Disconnected{});

    // The pause, raced against a change of the flag. Wake-ups that are not
    // a change (left over from the last connection) just wait on.
    if (shutdown.get()) co_return;
    const auto changes_before = signals->shutdown_changes;
    const auto deadline = Wakeup::clock::now() + timings_.reconnect_pause;
    bool flag_changed = false;
    for (;;) {
      if (signals->shutdown_changes != changes_before) {
        flag_changed = true;
        break;
      }
      if (Wakeup::clock::now() >= deadline) break;
      co_await signals->wakeup.wait_until(deadline);
    }
    if (flag_changed) {
      if (shutdown.get()) co_return;
      continue;  // a change back to false: try again at once
    }
    spdlog::info("Reconnecting to WebSocket...");
  }
}

net::awaitable<std::optional<Error>> WebSocketConsumer::connect_and_consume(
    const events::AlertSender& events, events::ShutdownReceiver& shutdown,
    const std::shared_ptr<ConsumerSignals>& signals) {
  spdlog::info("Connecting to WebSocket: {}", escape_log_text(mask_url_secrets(url_)));
  auto endpoint = parse_ws_url(url_);
  if (!endpoint) co_return Error(endpoint.error());
  co_return co_await open_and_consume(*endpoint, events, shutdown, signals, timings_);
}

}  // namespace alert_monitor_core::ws_consumer
