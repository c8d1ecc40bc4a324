// AlertConsumer: creation and the consumer task.
#include "alert_monitor_core/consumer.h"

#include <spdlog/spdlog.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <optional>
#include <span>
#include <vector>

#include "alert_monitor_core/connection_text.h"
#include "alert_monitor_core/flag_watch.h"
#include "alert_monitor_core/log_throttle.h"
#include "alert_monitor_core/recovery.h"
#include "alert_monitor_core/text_escape.h"
#include "alert_monitor_core/wake_signal.h"
#include "batch_settlement.h"
#include "recovery_driver.h"
#include "zorvane_common/rabbitmq.h"
#include "zorvane_types_alerts/evaluated_alert.h"
#include "zorvane_types_core/message_limits.h"
#include "zorvane_types_json/errors.h"

namespace alert_monitor_core::consumer {

namespace asio = boost::asio;
using zorvane_common::rabbitmq::RabbitMQPool;
using zorvane_common::rabbitmq::RabbitMQPoolSettings;

namespace {

constexpr std::uint64_t QUEUE_MESSAGE_TTL_MS = 5000;
constexpr std::uint64_t DLQ_TTL_MS = 60000;
constexpr std::uint32_t MAX_QUEUE_ATTEMPTS = 10;
// At a steady pace, with a prefetch window of 64 or more, deliveries gather
// this long (or until a quarter of the window is queued) before the consumer
// wakes for them: one wake-up for a few alerts instead of one each, well
// inside a frame of the screen. A delivery after a quiet spell, or in a
// smaller window, is taken at once.
constexpr std::chrono::microseconds GATHER_WINDOW{2000};

// A receiver that has gone away is no failure of the consumer.
void send(const events::AlertSender& events, events::AlertEvent event) {
  (void)events.send(std::move(event));
}

using Clock = recovery::Clock;
using recovery::Action;
using recovery::Event;
namespace amqp = zorvane_common::amqp;
template <class T>
using PoolResult = zorvane_common::rabbitmq::Result<T>;

// The broker's reply code, when the failure carried one (0 means none).
std::optional<int> reply_code(std::uint16_t code) {
  if (code == 0) return std::nullopt;
  return code;
}

void log_ack_failure(const amqp::ClientError& error) {
  spdlog::error("Failed to ack message: {}", error.text);
}

// A body over the limit was dropped by the bridge from its content header,
// unread; it fails as the decoder fails any body over the limit.
static_assert(zorvane_common::rabbitmq::MAX_BODY_BYTES == zorvane_types_core::MAX_MESSAGE_BYTES);
zorvane_types_core::DecodeResult<zorvane_types_alerts::EvaluatedAlert> decode(
    const amqp::Delivery& delivery) {
  if (delivery.body_refused) return zorvane_types_json::message_too_large(delivery.body_size);
  return zorvane_types_alerts::EvaluatedAlert::from_json_bytes(
      std::span<const char>(delivery.body.data(), delivery.body.size()));
}

// What one run's tasks share, all on the run's executor (a strand, or a
// context that one thread runs).
struct RunState {
  RunState(const asio::any_io_executor& executor, events::ShutdownReceiver receiver,
           std::chrono::milliseconds log_interval)
      : flag(std::make_shared<FlagWatch>(executor, std::move(receiver))),
        parse_failures(log_interval) {}

  // The shutdown flag's watch. Its `wakeup` is the run's one wait: notified
  // by the watcher and by finished calls.
  std::shared_ptr<FlagWatch> flag;
  // The flag has read true (set with the watch's, see run).
  bool stop = false;
  // Set while the delivery stream is read: ends that wait at once.
  asio::cancellation_signal* stream_cancel = nullptr;
  // A queue full of undecodable messages would otherwise write a log line
  // per message into /tmp.
  LogThrottle parse_failures;
  // Sees every delivery's body, when the run is recorded.
  std::shared_ptr<MessageTap> tap;
  // Why the last stream ended, for the screen.
  std::string stream_end_reason;
};

asio::awaitable<PoolResult<std::string>> choose_queue(std::shared_ptr<RabbitMQPool> pool,
                                                      std::string exchange, std::string base) {
  co_return co_await pool->setup_fanout_with_unique_queue_ttl(
      exchange, base, DLQ_TTL_MS, QUEUE_MESSAGE_TTL_MS, MAX_QUEUE_ATTEMPTS);
}

// The queue, its DLQ and its binding again, under the name chosen at the
// start: what a broker restart or a deletion took away. The coroutine owns
// the names while the pool uses them.
asio::awaitable<PoolResult<void>> recreate_queue(std::shared_ptr<RabbitMQPool> pool,
                                                 std::string queue, std::string exchange) {
  co_return co_await pool->setup_bound_queue_with_dlq(queue, exchange, DLQ_TTL_MS,
                                                      QUEUE_MESSAGE_TTL_MS);
}

// Turns one batch of deliveries into Evaluated events, acknowledging what
// decoded and rejecting what did not (see settle_batch). Acks and rejects
// are queued to the connection's thread, not awaited: the next batch is
// taken at once, and the broker still hears of every ack after its event
// went out.
void handle_batch(amqp::Consumer& consumer, const std::vector<amqp::Delivery>& batch,
                  const events::AlertSender& events, LogThrottle& parse_failures, MessageTap* tap) {
  const auto handle = [&](const amqp::Delivery& delivery) {
    if (tap && !delivery.body_refused) {
      tap->on_message(MessageOrigin::Amqp,
                      std::string_view(delivery.body.data(), delivery.body.size()));
    }
    auto alert = decode(delivery);
    if (alert) {
      send(events, events::Evaluated{std::move(*alert)});
      return true;
    }
    // The reader quotes text from the message itself: escaped for the log.
    if (const auto dropped = parse_failures.admit()) {
      spdlog::error("Failed to parse evaluated alert: {}{}",
                    text_escape::for_log(alert.error().message), suppressed_note(*dropped));
    }
    return false;
  };
  const auto settle = [&](const Settlement& settlement) {
    if (settlement.kind == Settlement::Kind::AckThrough) {
      consumer.channel().basic_ack_detached(settlement.delivery_tag, /*multiple=*/true,
                                            &log_ack_failure);
    } else {
      // A failed rejection changes nothing for the consumer.
      consumer.channel().basic_nack_detached(settlement.delivery_tag, false, false);
    }
  };
  settle_batch(std::span<const amqp::Delivery>(batch), handle, settle);
}

// Reads the stream in batches until it ends or fails, or the flag reads
// true; answers with the event that ended it. Runs as a task of its own whose
// wait the watcher ends through `cancel`, bound to the task.
asio::awaitable<Event> consume_batches(amqp::Consumer& consumer, const events::AlertSender& events,
                                       RunState& state, asio::cancellation_signal& cancel) {
  // A cancelled wait returns an error, never throws. Only from here on may
  // the watcher cancel: earlier, Asio would throw at the first co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  state.stream_cancel = &cancel;
  std::vector<amqp::Delivery> batch;
  for (;;) {
    if (state.stop) co_return Event::stop_requested();
    batch.clear();
    auto taken = co_await consumer.next_batch(batch, GATHER_WINDOW);
    if (!taken) {
      if (state.stop) co_return Event::stop_requested();  // the wait was cancelled
      const std::string& text = taken.error().text;
      spdlog::error("Consumer error: {}", text);
      send(events, events::Error{text});
      state.stream_end_reason = connection_text::broker_failure_reason(text);
      co_return Event::stream_failed(reply_code(taken.error().reply_code));
    }
    if (!*taken) {
      spdlog::warn("Consumer stream ended");
      const bool cancelled = consumer.cancelled_by_broker();
      state.stream_end_reason = cancelled ? "consumer cancelled by the broker" : "stream ended";
      co_return cancelled ? Event::stream_cancelled() : Event::stream_ended();
    }
    handle_batch(consumer, batch, events, state.parse_failures, state.tap.get());
  }
}

asio::awaitable<Event> read_stream(amqp::Consumer& consumer, const events::AlertSender& events,
                                   const std::shared_ptr<RunState>& state) {
  const auto executor = co_await asio::this_coro::executor;
  asio::cancellation_signal cancel;
  auto token = asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable);
  auto ended =
      co_await asio::co_spawn(executor, consume_batches(consumer, events, *state, cancel), token);
  state->stream_cancel = nullptr;
  co_return ended;
}

// The broker source's steps, as the recovery driver carries them out: the
// queue chosen (or re-created), a consumer opened on it, its deliveries read.
class BrokerSteps final : public recovery::SourceSteps {
 public:
  // What the steps need of the AlertConsumer that runs them.
  struct Source {
    const AlertConsumer& owner;  // starts the binding maintenance
    std::shared_ptr<RabbitMQPool> pool;
    std::string exchange;
    std::string base;    // the queue's name before a suffix is chosen
    std::string target;  // "host:port", for the screen
    std::uint16_t prefetch_count = 0;
  };

  BrokerSteps(Source source, events::AlertSender events, std::shared_ptr<RunState> state,
              asio::any_io_executor executor)
      : source_(std::move(source)),
        events_(std::move(events)),
        state_(std::move(state)),
        executor_(std::move(executor)) {}

  asio::awaitable<Event> set_up_queue(bool recreate) override {
    send(events_, events::Connecting{source_.target});
    if (!recreate) co_return co_await choose();
    co_return co_await recreate_chosen();
  }

  asio::awaitable<Event> connect() override {
    send(events_, events::Connecting{source_.target});
    auto call = [pool = source_.pool, queue = queue_, base = source_.base,
                 prefetch = source_.prefetch_count] {
      return pool->consume(queue, base, prefetch);
    };
    auto opened =
        co_await unless_stopped<PoolResult<amqp::Consumer>>(state_->flag, std::move(call));
    if (!opened) co_return Event::stop_requested();
    if (!*opened) {
      const std::string text = opened->error().message();
      spdlog::error("Failed to connect consumer: {}", text);
      send(events_, events::Error{text});
      fault_reason_ = connection_text::broker_failure_reason(text);
      co_return Event::connect_failed(reply_code(opened->error().reply_code()));
    }
    consumer_.emplace(std::move(**opened));
    send(events_, events::Connected{});
    spdlog::info("Connected to RabbitMQ, consuming from {}", queue_);
    co_return Event::connected();
  }

  asio::awaitable<Event> consume() override {
    // Only a consumer opened by connect() leads here.
    assert(consumer_.has_value());
    if (!consumer_) co_return Event::stream_ended();
    const Event ended = co_await read_stream(*consumer_, events_, state_);
    // The stream and its channel go before the pause or the stop.
    consumer_.reset();
    fault_reason_ = state_->stream_end_reason;
    co_return ended;
  }

  void paused(Clock::time_point wake_at) override {
    send(events_, events::Disconnected{fault_reason_, wake_at});
  }

  void reconnecting() override { spdlog::info("Reconnecting to RabbitMQ..."); }

  // Why the first set-up failed, once the machine has answered Fail.
  Error take_set_up_error() { return std::move(*set_up_error_); }

 private:
  // The first set-up: a queue name of our own, the queue, its DLQ and binding.
  asio::awaitable<Event> choose() {
    // Named: GCC 12 destroys a closure temporary in a co_await twice.
    auto call = [pool = source_.pool, exchange = source_.exchange, base = source_.base] {
      return choose_queue(pool, exchange, base);
    };
    auto chosen = co_await unless_stopped<PoolResult<std::string>>(state_->flag, std::move(call));
    if (!chosen) co_return Event::stop_requested();
    if (!*chosen) {
      set_up_error_ = Error(chosen->error().message());
      co_return Event::set_up_failed(reply_code(chosen->error().reply_code()));
    }
    queue_ = std::move(**chosen);
    spdlog::info("Consuming from queue: {}", queue_);
    source_.owner.start_binding_maintenance(executor_, queue_);
    co_return Event::set_up_done();
  }

  // The same queue again, after a fault that may have destroyed it.
  asio::awaitable<Event> recreate_chosen() {
    spdlog::info("Re-creating queue {} and its binding", queue_);
    auto call = [pool = source_.pool, exchange = source_.exchange, queue = queue_] {
      return recreate_queue(pool, queue, exchange);
    };
    auto redone = co_await unless_stopped<PoolResult<void>>(state_->flag, std::move(call));
    if (!redone) co_return Event::stop_requested();
    if (!*redone) {
      const std::string text = redone->error().message();
      spdlog::error("Failed to re-create queue {}: {}", queue_, text);
      send(events_, events::Error{text});
      fault_reason_ = connection_text::broker_failure_reason(text);
      co_return Event::set_up_failed(reply_code(redone->error().reply_code()));
    }
    co_return Event::set_up_done();
  }

  Source source_;
  events::AlertSender events_;
  std::shared_ptr<RunState> state_;
  asio::any_io_executor executor_;
  std::string queue_;  // chosen by the first set-up
  std::optional<Error> set_up_error_;
  // Opened by connect(), read by consume(), released when the stream ends.
  std::optional<amqp::Consumer> consumer_;
  // Why the last step failed, for the screen while paused.
  std::string fault_reason_;
};

}  // namespace

asio::awaitable<Result<AlertConsumer>> AlertConsumer::create(std::string rabbitmq_url,
                                                             std::string exchange_name,
                                                             std::string consumer_name,
                                                             std::uint16_t prefetch_count,
                                                             ConsumerTimings timings) {
  std::string target = connection_text::amqp_target(rabbitmq_url);
  RabbitMQPoolSettings settings(std::move(rabbitmq_url), 1);
  settings.connection_options.call_timeout = timings.call_timeout;
  auto pool = co_await RabbitMQPool::create(std::move(settings));
  if (!pool) co_return Error(pool.error().message()).context("Failed to create RabbitMQ pool");
  AlertConsumer consumer;
  consumer.exchange_name_ = std::move(exchange_name);
  consumer.consumer_name_ = std::move(consumer_name);
  consumer.pool_ = std::move(*pool);
  consumer.target_ = std::move(target);
  consumer.prefetch_count_ = prefetch_count;
  consumer.timings_ = timings;
  co_return consumer;
}

std::string AlertConsumer::queue_name() const {
  return "alert-monitor-" + consumer_name_;
}

asio::awaitable<Result<void>> AlertConsumer::run(events::AlertSender events,
                                                 events::ShutdownReceiver shutdown) {
  const auto executor = co_await asio::this_coro::executor;
  // The watcher's receiver is taken before the flag is first read, so that no
  // change after that read goes unseen.
  auto state = std::make_shared<RunState>(executor, shutdown, timings_.log_interval);
  state->tap = tap_;
  // One long-lived wait on the flag instead of a race per delivery; a stop
  // also ends the read of the delivery stream at once.
  state->flag->on_stop = [weak = std::weak_ptr<RunState>(state)] {
    const auto run = weak.lock();
    if (!run) return;
    run->stop = true;
    if (run->stream_cancel != nullptr) run->stream_cancel->emit(asio::cancellation_type::terminal);
  };
  FlagWatch::start(state->flag, executor);

  BrokerSteps steps(
      BrokerSteps::Source{*this, pool_, exchange_name_, queue_name(), target_, prefetch_count_},
      events, state, executor);
  recovery::Recovery machine(recovery::RecoverySettings{timings_.reconnect_delay, true});
  const auto last =
      co_await recovery::drive(machine, shutdown.get_and_mark_seen(), *state->flag, steps);
  Result<void> outcome;
  if (last.action == Action::Fail) {
    outcome = steps.take_set_up_error().context("Failed to setup fanout consumer queue");
  } else if (last.stop_reason == recovery::StopReason::AtLoopHead) {
    spdlog::info("Shutdown requested, stopping consumer");
  } else if (last.stop_reason == recovery::StopReason::WhileConsuming) {
    spdlog::info("Shutdown signal received");
  }

  // The watcher ends with the run.
  state->flag->stop_watching();
  while (!state->flag->watcher_ended()) co_await state->flag->wakeup.wait();
  co_return outcome;
}

}  // namespace alert_monitor_core::consumer
