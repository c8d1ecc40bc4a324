// AlertConsumer: creation and the consumer task.
#include "alert_monitor_core/consumer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <functional>
#include <optional>
#include <vector>

#include "alert_monitor_core/connection_text.h"
#include "alert_monitor_core/flag_watch.h"
#include "alert_monitor_core/log_throttle.h"
#include "alert_monitor_core/recovery.h"
#include "delivery_handling.h"
#include "recovery_driver.h"
#include "stream_reading.h"
#include "zorvane_common/rabbitmq.h"

namespace alert_monitor_core::consumer {

namespace asio = boost::asio;
using zorvane_common::rabbitmq::ConsumeOptions;
using zorvane_common::rabbitmq::RabbitMQPool;
using zorvane_common::rabbitmq::RabbitMQPoolSettings;

namespace {

constexpr std::uint64_t QUEUE_MESSAGE_TTL_MS = 5000;
constexpr std::uint64_t DLQ_TTL_MS = 60000;
constexpr std::uint32_t MAX_QUEUE_ATTEMPTS = 10;

using recovery::Action;
using recovery::Event;
namespace amqp = zorvane_common::amqp;
template <class T>
using PoolResult = zorvane_common::rabbitmq::Result<T>;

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

asio::awaitable<PoolResult<void>> declare_stream(std::shared_ptr<RabbitMQPool> pool,
                                                 std::string stream, std::string exchange,
                                                 std::string max_age) {
  co_return co_await pool->setup_history_stream(stream, exchange, max_age);
}

// The broker source's steps, as the recovery driver carries them out: the
// queue chosen (or re-created), consumers opened on it, its deliveries read.
// In stream mode the queue is the history stream, read from where the last
// connection stopped.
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
    std::optional<HistoryStream> history;
  };

  BrokerSteps(Source source, events::AlertSender events, std::shared_ptr<RunState> state,
              asio::any_io_executor executor)
      : source_(std::move(source)),
        events_(std::move(events)),
        state_(std::move(state)),
        executor_(std::move(executor)) {}

  asio::awaitable<Event> set_up_queue(bool recreate) override {
    send(events_, events::Connecting{source_.target});
    if (source_.history) co_return co_await set_up_stream(recreate);
    if (!recreate) co_return co_await choose();
    co_return co_await recreate_chosen();
  }

  asio::awaitable<Event> connect() override {
    send(events_, events::Connecting{source_.target});
    // Named, not temporaries: GCC 12 destroys a temporary in a co_await
    // expression twice.
    ConsumeOptions options = consume_options();
    auto opened = co_await open(queue_, std::move(options));
    if (!opened) co_return Event::stop_requested();
    if (!*opened) co_return connect_failed(opened->error());
    consumer_.emplace(std::move(**opened));
    if (!source_.history) {
      // The alerts that expired in the queue while nobody took them wait in
      // its dead-letter queue: read beside the queue, they come back late.
      ConsumeOptions dlq_options;
      dlq_options.exclusive = true;
      std::string dlq = queue_ + ".dlq";
      auto dead_letters = co_await open(std::move(dlq), std::move(dlq_options));
      if (!dead_letters) {
        consumer_.reset();
        co_return Event::stop_requested();
      }
      if (!*dead_letters) {
        consumer_.reset();
        co_return connect_failed(dead_letters->error());
      }
      dead_letters_.emplace(std::move(**dead_letters));
    }
    send(events_, events::Connected{});
    spdlog::info("Connected to RabbitMQ, consuming from {}", queue_);
    if (source_.history) begin_stream_reading();
    co_return Event::connected();
  }

  asio::awaitable<Event> consume() override {
    // Only a consumer opened by connect() leads here.
    assert(consumer_.has_value());
    if (!consumer_) co_return Event::stream_ended();
    DeliveryContext context{events_, state_->parse_failures, state_->dead_letter_drops,
                            state_->tap.get(), state_->recent};
    std::vector<std::function<asio::awaitable<Event>()>> tasks;
    const auto read = [&](amqp::Consumer& consumer, auto handle,
                          std::function<Clock::duration(Clock::time_point)> hold_off = {}) {
      tasks.emplace_back(
          [this, reader = StreamReader{&consumer, std::move(handle), std::move(hold_off)}] {
            return consume_batches(reader, events_, *state_);
          });
    };
    if (source_.history) {
      read(*consumer_, [this, &context](amqp::Consumer& c, const std::vector<amqp::Delivery>& b) {
        state_->last_record = Clock::now();
        handle_stream_batch(c, b, context, state_->position);
      });
      if (state_->position.catching_up()) {
        tasks.emplace_back([this] { return watch_catch_up(events_, *state_); });
      }
    } else {
      read(*consumer_, [this, &context](amqp::Consumer& c, const std::vector<amqp::Delivery>& b) {
        state_->last_live_batch = Clock::now();
        handle_live_batch(c, b, context);
      });
      read(
          *dead_letters_,
          [&context](amqp::Consumer& c, const std::vector<amqp::Delivery>& b) {
            handle_dead_letter_batch(c, b, context);
          },
          [state = state_](Clock::time_point came) -> Clock::duration {
            const auto until = std::min(state->last_live_batch + state->dead_letter_quiet,
                                        came + state->dead_letter_max_hold);
            const auto now = Clock::now();
            return until > now ? until - now : Clock::duration::zero();
          });
    }
    const Event ended = co_await first_to_end(std::move(tasks), state_);
    // The streams and their channels go before the pause or the stop.
    consumer_.reset();
    dead_letters_.reset();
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
  asio::awaitable<std::optional<PoolResult<amqp::Consumer>>> open(std::string queue,
                                                                  ConsumeOptions options) {
    auto call = [pool = source_.pool, queue = std::move(queue), base = source_.base,
                 prefetch = prefetch(), options = std::move(options)] {
      return pool->consume(queue, base, prefetch, options);
    };
    co_return co_await unless_stopped<PoolResult<amqp::Consumer>>(state_->flag, std::move(call));
  }

  Event connect_failed(const zorvane_common::error::ZorvaneError& error) {
    const std::string text = error.message();
    if (!source_.history && error.reply_code() == recovery::REPLY_ACCESS_REFUSED) {
      queue_taken_ = true;
    }
    spdlog::error("Failed to connect consumer: {}", text);
    send(events_, events::Error{text});
    fault_reason_ = connection_text::broker_failure_reason(text);
    return Event::connect_failed(reply_code(error.reply_code()));
  }

  // A stream needs a prefetch count: the broker refuses to deliver
  // without one.
  std::uint16_t prefetch() const noexcept {
    if (source_.history) return std::max<std::uint16_t>(source_.prefetch_count, 1);
    return source_.prefetch_count;
  }

  // The own queue is consumed exclusively: a second monitor that finds it
  // free while this one reconnects is refused and takes the next name, so
  // that no two monitors share (and halve) one queue. A stream is read from
  // an offset: the point --since names the first time, after the last
  // record taken on every later connection.
  ConsumeOptions consume_options() {
    ConsumeOptions options;
    if (!source_.history) {
      options.exclusive = true;
      return options;
    }
    options.arguments.insert("x-stream-offset",
                             state_->position.start_offset(std::chrono::system_clock::now()));
    return options;
  }

  // After each connection to the stream: what it kept from before is
  // caught up on first, as late rows.
  void begin_stream_reading() {
    state_->last_record = Clock::now();
    if (state_->position.begin_reading(std::chrono::system_clock::now())) {
      send(events_, events::CatchingUp{true});
    }
  }

  // The first set-up: a queue name of our own, the queue, its DLQ and binding.
  asio::awaitable<Event> choose() {
    // Named: GCC 12 destroys a closure temporary in a co_await twice.
    auto call = [pool = source_.pool, exchange = source_.exchange, base = source_.base] {
      return choose_queue(pool, exchange, base);
    };
    auto chosen = co_await unless_stopped<PoolResult<std::string>>(state_->flag, std::move(call));
    if (!chosen) co_return Event::stop_requested();
    if (!*chosen) {
      const std::string text = chosen->error().message();
      if (queue_.empty()) {
        set_up_error_ = Error(text);
      } else {
        spdlog::error("Failed to set up a queue: {}", text);
        send(events_, events::Error{text});
        fault_reason_ = connection_text::broker_failure_reason(text);
      }
      co_return Event::set_up_failed(reply_code(chosen->error().reply_code()));
    }
    const bool renamed = queue_ != **chosen;
    queue_ = std::move(**chosen);
    spdlog::info("Consuming from queue: {}", queue_);
    if (renamed) source_.owner.start_binding_maintenance(executor_, queue_);
    co_return Event::set_up_done();
  }

  // The same queue again, after a fault that may have destroyed it; or,
  // when another consumer took it meanwhile, a queue of another name.
  asio::awaitable<Event> recreate_chosen() {
    if (queue_taken_) {
      queue_taken_ = false;
      spdlog::warn("Queue {} is in use by another consumer; choosing another", queue_);
      co_return co_await choose();
    }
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

  // The history stream, declared and bound (again: the declaration is
  // idempotent).
  asio::awaitable<Event> set_up_stream(bool recreate) {
    auto call = [pool = source_.pool, stream = source_.history->name, exchange = source_.exchange,
                 max_age = source_.history->max_age] {
      return declare_stream(pool, stream, exchange, max_age);
    };
    auto declared = co_await unless_stopped<PoolResult<void>>(state_->flag, std::move(call));
    if (!declared) co_return Event::stop_requested();
    if (!*declared) {
      const std::string text = declared->error().message();
      if (!recreate) {
        set_up_error_ = Error(text);
      } else {
        spdlog::error("Failed to declare stream {}: {}", source_.history->name, text);
        send(events_, events::Error{text});
        fault_reason_ = connection_text::broker_failure_reason(text);
      }
      co_return Event::set_up_failed(reply_code(declared->error().reply_code()));
    }
    if (!recreate) {
      queue_ = source_.history->name;
      spdlog::info("Consuming from stream: {}", queue_);
      source_.owner.start_binding_maintenance(executor_, queue_);
    }
    co_return Event::set_up_done();
  }
  Source source_;
  events::AlertSender events_;
  std::shared_ptr<RunState> state_;
  asio::any_io_executor executor_;
  std::string queue_;  // chosen by the first set-up
  std::optional<Error> set_up_error_;
  // Opened by connect(), read by consume(), released when the streams end.
  std::optional<amqp::Consumer> consumer_;
  std::optional<amqp::Consumer> dead_letters_;
  // Why the last step failed, for the screen while paused.
  std::string fault_reason_;
  // The broker refused the exclusive consume: another consumer holds the
  // queue, and the next set-up chooses another.
  bool queue_taken_ = false;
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
  state->dead_letter_quiet = timings_.dead_letter_quiet;
  state->dead_letter_max_hold = timings_.dead_letter_max_hold;
  state->tap = tap_;
  if (history_) state->position = StreamPosition(history_->since);
  // One long-lived wait on the flag instead of a race per delivery; a stop
  // also ends the read of the delivery stream at once.
  state->flag->on_stop = [weak = std::weak_ptr<RunState>(state)] {
    const auto run = weak.lock();
    if (!run) return;
    run->stop = true;
    for (auto* cancel : run->stream_cancels) cancel->emit(asio::cancellation_type::terminal);
  };
  FlagWatch::start(state->flag, executor);

  BrokerSteps steps(BrokerSteps::Source{*this, pool_, exchange_name_, queue_name(), target_,
                                        prefetch_count_, history_},
                    events, state, executor);
  recovery::RecoverySettings settings;
  settings.reconnect_delay = timings_.reconnect_delay;
  settings.first_retry_delay = std::min(timings_.first_retry_delay, timings_.reconnect_delay);
  recovery::Recovery machine(settings);
  const auto last =
      co_await recovery::drive(machine, shutdown.get_and_mark_seen(), *state->flag, steps);
  Result<void> outcome;
  if (last.action == Action::Fail) {
    outcome = steps.take_set_up_error().context(history_ ? "Failed to set up the history stream"
                                                         : "Failed to setup fanout consumer queue");
    spdlog::error("{}", outcome.error().message());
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
