// The WebSocket consumer: its steps of the reconnect loop (connect, consume,
// report a failure), carried out by the recovery driver.
#include "alert_monitor_core/ws_consumer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cassert>
#include <utility>

#include "alert_monitor_core/flag_watch.h"
#include "alert_monitor_core/recovery.h"
#include "alert_monitor_core/text_escape.h"
#include "alert_monitor_core/ws_url.h"
#include "recovery_driver.h"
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

using recovery::Event;

// The WebSocket source's steps, as the recovery driver carries them out: a
// connection opened, then read until it ends.
class WsSteps final : public recovery::SourceSteps {
 public:
  WsSteps(const std::string& url, const WebSocketTimings& timings,
          const events::AlertSender& events, const events::ShutdownReceiver& shutdown,
          std::shared_ptr<ConsumerSignals> signals)
      : url_(url),
        timings_(timings),
        events_(events),
        shutdown_(shutdown),
        signals_(std::move(signals)) {}

  net::awaitable<Event> set_up_queue(bool) override {
    // The machine of a source without a queue never asks; in a release
    // build the run ends as after a failed first set-up.
    assert(false && "a WebSocket source has no queue");
    co_return Event::set_up_failed(std::nullopt);
  }

  net::awaitable<Event> connect() override {
    spdlog::info("Connecting to WebSocket: {}", text_escape::for_log(mask_url_secrets(url_)));
    auto endpoint = parse_ws_url(url_);
    if (!endpoint)
      co_return failed(ConnectionFailure{Error(endpoint.error()), "invalid URL"}, false);
    events_.send(events::Connecting{connection_target(*endpoint)});
    auto opened = co_await open_connection(*endpoint, shutdown_, signals_, timings_);
    if (opened.failure) co_return failed(std::move(*opened.failure), false);
    if (!opened.connection) co_return Event::stop_requested();
    connection_ = std::move(opened.connection);
    events_.send(events::Connected{});
    co_return Event::connected();
  }

  net::awaitable<Event> consume() override {
    // Only a connection opened by connect() leads here.
    assert(connection_ != nullptr);
    if (!connection_) co_return Event::stream_failed(std::nullopt);
    auto ended = co_await connection_->consume(events_, shutdown_);
    connection_.reset();
    // A stop while connected was logged by the connection itself.
    if (!ended) co_return Event::stop_requested();
    co_return failed(std::move(*ended), true);
  }

  void paused(recovery::Clock::time_point wake_at) override {
    events_.send(events::Disconnected{fault_reason_, wake_at});
  }

  void reconnecting() override { spdlog::info("Reconnecting to WebSocket..."); }

 private:
  Event failed(ConnectionFailure failure, bool was_connected) {
    spdlog::error("WebSocket error: {}", text_escape::for_log(failure.error.message()));
    fault_reason_ = std::move(failure.reason);
    return was_connected ? Event::stream_failed(std::nullopt) : Event::connect_failed(std::nullopt);
  }

  const std::string& url_;
  const WebSocketTimings& timings_;
  const events::AlertSender& events_;
  const events::ShutdownReceiver& shutdown_;
  std::shared_ptr<ConsumerSignals> signals_;
  // Opened by connect(), read by consume(), released when it ends.
  std::unique_ptr<OpenConnection> connection_;
  // Why the last attempt or connection failed, for the screen while paused.
  std::string fault_reason_;
};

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

  WsSteps steps(url_, timings_, events, shutdown, signals);
  recovery::RecoverySettings settings;
  settings.reconnect_delay = timings_.reconnect_pause;
  settings.has_queue = false;
  settings.first_retry_delay = std::min(timings_.first_retry_pause, timings_.reconnect_pause);
  recovery::Recovery machine(settings);
  const auto last = co_await recovery::drive(machine, shutdown.get(), *signals->flag, steps);
  if (last.action == recovery::Action::Fail) {
    spdlog::error("WebSocket consumer stopped at a step it does not carry out");
  } else if (last.stop_reason == recovery::StopReason::AtLoopHead) {
    spdlog::info("Shutdown requested, stopping WebSocket consumer");
  }
}

}  // namespace alert_monitor_core::ws_consumer
