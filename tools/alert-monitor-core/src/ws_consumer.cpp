// The WebSocket consumer's reconnect loop: connect, consume, and after a
// failure report it, wait out the pause (or a change of the shutdown flag) and
// start again.
#include "alert_monitor_core/ws_consumer.h"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <cassert>
#include <functional>
#include <utility>

#include "alert_monitor_core/flag_watch.h"
#include "alert_monitor_core/recovery.h"
#include "alert_monitor_core/text_escape.h"
#include "alert_monitor_core/ws_url.h"
#include "recovery_pause.h"
#include "ws_connection.h"

namespace alert_monitor_core::ws_consumer {

namespace net = boost::asio;

namespace {

// "host:port" of `endpoint`, an IPv6 address in brackets: what the screen
// shows while connecting. The URL's user information and query stay out.
std::string connection_target(const WsEndpoint& endpoint) {
  const bool ipv6 = endpoint.host.find(':') != std::string::npos;
  return ipv6 ? "[" + endpoint.host + "]:" + endpoint.port : endpoint.host + ":" + endpoint.port;
}

// One connection lifetime: connect, then consume until shutdown or failure;
// `on_connected` is called once the connection is open. Nothing when it ended
// because of shutdown, the failure otherwise.
net::awaitable<std::optional<ConnectionFailure>> connect_and_consume(
    const std::string& url, const WebSocketTimings& timings, const events::AlertSender& events,
    const events::ShutdownReceiver& shutdown, const std::shared_ptr<ConsumerSignals>& signals,
    const std::function<void()>& on_connected) {
  spdlog::info("Connecting to WebSocket: {}", text_escape::for_log(mask_url_secrets(url)));
  auto endpoint = parse_ws_url(url);
  if (!endpoint) co_return ConnectionFailure{Error(endpoint.error()), "invalid URL"};
  events.send(events::Connecting{connection_target(*endpoint)});
  co_return co_await open_and_consume(*endpoint, events, shutdown, signals, timings, on_connected);
}

}  // namespace

Result<WebSocketConsumer> WebSocketConsumer::create(std::string url, WebSocketTimings timings) {
  if (auto endpoint = parse_ws_url(url); !endpoint) return Error(endpoint.error());
  return WebSocketConsumer(std::move(url), timings);
}

WebSocketConsumer::WebSocketConsumer(std::string url, WebSocketTimings timings)
    : url_(std::move(url)), timings_(timings) {}

net::awaitable<void> WebSocketConsumer::run(events::AlertSender events,
                                            events::ShutdownReceiver shutdown) {
  const auto executor = co_await net::this_coro::executor;
  auto signals = std::make_shared<ConsumerSignals>(executor, shutdown, timings_.log_interval);
  signals->tap = tap_;
  FlagWatch::start(signals->flag, executor);
  // However run ends, the watcher ends with it.
  struct StopWatching {
    FlagWatch& flag;
    ~StopWatching() { flag.stop_watching(); }
  } stop_watching{*signals->flag};

  using recovery::Action;
  using recovery::Event;
  using Clock = recovery::Clock;
  recovery::Recovery machine(recovery::RecoverySettings{timings_.reconnect_pause, false});
  auto step = machine.start(shutdown.get(), Clock::now());
  for (;;) {
    if (step.after_pause) spdlog::info("Reconnecting to WebSocket...");
    switch (step.action) {
      case Action::Stop:
        // Stops while connected were logged by the connection itself.
        if (step.stop_reason == recovery::StopReason::AtLoopHead) {
          spdlog::info("Shutdown requested, stopping WebSocket consumer");
        }
        co_return;

      case Action::Connect: {
        // One call connects and consumes: the machine hears "connected" once
        // the connection is open, and then how the attempt or the stream
        // ended.
        std::function<void()> on_connected = [&] {
          step = machine.on(Event::connected(), Clock::now());
        };
        const auto failure =
            co_await connect_and_consume(url_, timings_, events, shutdown, signals, on_connected);
        if (!failure) {
          step = machine.on(Event::stop_requested(), Clock::now());  // the flag
          break;
        }
        spdlog::error("WebSocket error: {}", text_escape::for_log(failure->error.message()));
        const bool was_connected = step.action == Action::Consume;
        step = machine.on(was_connected ? Event::stream_failed(std::nullopt)
                                        : Event::connect_failed(std::nullopt),
                          Clock::now());
        events.send(events::Disconnected{failure->reason, step.wake_at});
        break;
      }

      case Action::Wait:
        step = co_await recovery::pause(machine, step, *signals->flag);
        break;

      case Action::SetUpQueue:  // a WebSocket source has no queue
      case Action::Consume:     // carried out within Connect
      case Action::Fail:        // only a first queue set-up fails a run
        assert(false && "not a step of the WebSocket source");
        spdlog::error("WebSocket consumer stopped at a step it does not carry out");
        co_return;
    }
  }
}

}  // namespace alert_monitor_core::ws_consumer
