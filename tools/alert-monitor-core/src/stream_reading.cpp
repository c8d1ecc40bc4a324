#include "stream_reading.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "alert_monitor_core/connection_text.h"
#include "alert_monitor_core/wake_signal.h"

namespace alert_monitor_core::consumer {

namespace asio = boost::asio;
namespace amqp = zorvane_common::amqp;
using recovery::Event;

namespace {

// At a steady pace, with a prefetch window of 64 or more, deliveries gather
// this long (or until a quarter of the window is queued) before the consumer
// wakes for them: one wake-up for a few alerts instead of one each, well
// inside a frame of the screen. A delivery after a quiet spell, or in a
// smaller window, is taken at once.
constexpr std::chrono::microseconds GATHER_WINDOW{2000};

// While catching up on a history stream, this long without a record means
// the reader has reached the present.
constexpr auto CATCH_UP_QUIET = std::chrono::milliseconds(500);

}  // namespace

asio::awaitable<Event> consume_batches(StreamReader reader, const events::AlertSender& events,
                                       RunState& state) {
  // A cancelled wait returns an error, never throws. Only from here on may
  // the watcher cancel: earlier, Asio would throw at the first co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<amqp::Delivery> batch;
  amqp::Consumer& consumer = *reader.consumer;
  std::optional<asio::steady_timer> hold_timer;
  for (;;) {
    if (state.stop) co_return Event::stop_requested();
    consumer.recycle(batch);  // handled: its buffers serve the next deliveries
    auto taken = co_await consumer.next_batch(batch, GATHER_WINDOW);
    if (!taken) {
      if (state.stop) co_return Event::stop_requested();  // the wait was cancelled
      const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      // Another stream ended first; its event is the one that counts.
      if (cancelled != asio::cancellation_type::none || state.stream_over) {
        co_return Event::stream_ended();
      }
      state.stream_over = true;
      const std::string& text = taken.error().text;
      spdlog::error("Consumer error: {}", text);
      send(events, events::Error{text});
      state.stream_end_reason = connection_text::broker_failure_reason(text);
      co_return Event::stream_failed(reply_code(taken.error().reply_code));
    }
    if (!*taken) {
      if (state.stream_over) co_return Event::stream_ended();
      state.stream_over = true;
      spdlog::warn("Consumer stream ended");
      const bool cancelled = consumer.cancelled_by_broker();
      state.stream_end_reason = cancelled ? "consumer cancelled by the broker" : "stream ended";
      co_return cancelled ? Event::stream_cancelled() : Event::stream_ended();
    }
    const auto came = Clock::now();
    for (auto wait = reader.hold_off ? reader.hold_off(came) : Clock::duration::zero();
         wait > Clock::duration::zero(); wait = reader.hold_off(came)) {
      if (!hold_timer) hold_timer.emplace(co_await asio::this_coro::executor);
      hold_timer->expires_after(wait);
      co_await hold_timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (state.stop) co_return Event::stop_requested();
      // Another stream ended first (its wait is the one that reports it);
      // the batch, unacknowledged, goes back to the broker with the channel.
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none) {
        co_return Event::stream_ended();
      }
    }
    reader.handle(consumer, batch);
  }
}

asio::awaitable<Event> watch_catch_up(const events::AlertSender& events, RunState& state) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (state.stop) co_return Event::stop_requested();
    if (state.position.catching_up() && Clock::now() - state.last_record >= CATCH_UP_QUIET) {
      caught_up(state.position, events);
    }
    timer.expires_after(CATCH_UP_QUIET / 4);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Event::stream_ended();
  }
}

asio::awaitable<Event> first_to_end(std::vector<std::function<asio::awaitable<Event>()>> tasks,
                                    const std::shared_ptr<RunState>& state) {
  const auto executor = co_await asio::this_coro::executor;
  struct Shared {
    explicit Shared(std::size_t n, const asio::any_io_executor& e)
        : cancels(n), ended(n), wakeup(e) {}
    std::vector<asio::cancellation_signal> cancels;
    std::vector<std::optional<Event>> ended;
    Wakeup wakeup;
    std::optional<Event> first;
  };
  auto shared = std::make_shared<Shared>(tasks.size(), executor);
  state->stream_over = false;
  for (auto& cancel : shared->cancels) state->stream_cancels.push_back(&cancel);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(
        executor, tasks[i](),
        asio::bind_cancellation_slot(shared->cancels[i].slot(),
                                     [shared, i](std::exception_ptr failure, Event event) {
                                       // Only a cancellation before the task's first step
                                       // throws: the stream counts as ended.
                                       shared->ended[i] = failure ? Event::stream_ended() : event;
                                       if (!shared->first) shared->first = shared->ended[i];
                                       shared->wakeup.notify();
                                     }));
  }
  while (!shared->first) co_await shared->wakeup.wait();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!shared->ended[i]) shared->cancels[i].emit(asio::cancellation_type::terminal);
  }
  const auto all_ended = [&] {
    return std::all_of(shared->ended.begin(), shared->ended.end(),
                       [](const auto& e) { return e.has_value(); });
  };
  while (!all_ended()) co_await shared->wakeup.wait();
  state->stream_cancels.clear();
  if (state->stop) co_return Event::stop_requested();
  co_return *shared->first;
}

}  // namespace alert_monitor_core::consumer
