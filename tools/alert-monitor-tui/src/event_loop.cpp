#include "alert_monitor_tui/event_loop.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <variant>

#include "alert_monitor_core/row_builder.h"
#include "alert_monitor_tui/frame_pacer.h"
#include "zorvane_types_core/datetime.h"

namespace alert_monitor_tui::event_loop {

namespace {

namespace asio = boost::asio;
namespace events = alert_monitor_core::events;

constexpr std::string_view NO_HEADLINE = "Breaking news available";

void apply_news(const zorvane_types_news::NewsContext& news, Display& display) {
  if (!news.has_breaking_news) return;
  std::string_view headline = NO_HEADLINE;
  std::optional<std::string> latest;
  if (!news.articles.empty()) {
    const auto& first = news.articles.front();
    headline = first.headline;
    latest = zorvane_types_core::format_rfc3339_utc(first.article_time);
  }
  display.update_news_context(news.symbol, headline,
                              latest ? std::optional<std::string_view>(*latest) : std::nullopt,
                              news.keywords, news.news_sentiment);
}

enum class Source { Tick, Alert, Key };

// Applies `first` and then the events already queued behind it, up to
// MAX_ALERT_BATCH in all, inside one display batch.
void apply_burst(events::AlertEvent&& first, events::AlertReceiver& alerts, Display& display,
                 FramePacer& pacer) {
  if (pacer.opens_batch()) display.begin_batch();
  apply_event(std::move(first), display);
  for (std::size_t applied = 1; applied < MAX_ALERT_BATCH; ++applied) {
    auto next = alerts.try_receive();
    if (!next) break;
    apply_event(std::move(*next), display);
  }
  if (pacer.end_burst()) display.end_batch();
}

}  // namespace

void apply_event(events::AlertEvent&& event, Display& display) {
  std::visit(
      [&](auto&& payload) {
        using Payload = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Payload, events::Evaluated>) {
          if (payload.late) {
            display.add_late_alert(std::move(payload.row));
          } else {
            display.add_alert(std::move(payload.row));
          }
        } else if constexpr (std::is_same_v<Payload, events::Row>) {
          display.add_alert(std::move(payload.row));
        } else if constexpr (std::is_same_v<Payload, events::News>) {
          apply_news(payload.context, display);
        } else if constexpr (std::is_same_v<Payload, events::Connected>) {
          display.set_connection(display::ConnectionStatus::connected());
        } else if constexpr (std::is_same_v<Payload, events::Connecting>) {
          display.set_connection(display::ConnectionStatus::connecting(std::move(payload.target)));
        } else if constexpr (std::is_same_v<Payload, events::CatchingUp>) {
          display.set_connection(payload.catching_up ? display::ConnectionStatus::catching_up()
                                                     : display::ConnectionStatus::connected());
        } else if constexpr (std::is_same_v<Payload, events::Disconnected>) {
          display.set_connection(
              display::ConnectionStatus::disconnected(std::move(payload.reason), payload.retry_at));
        }
        // Error changes nothing on screen.
      },
      std::move(event));
}

asio::awaitable<LoopEnd> run_event_loop(TickSource& ticks, events::AlertReceiver& alerts,
                                        KeySource& keys, Display& display,
                                        const events::ShutdownSender& shutdown, PollRandom random,
                                        FramePacing pacing, std::function<void()> suspend) {
  std::array<Source, 3> order = {Source::Tick, Source::Alert, Source::Key};
  FramePacer pacer(std::move(pacing));
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer frame_deadline(executor);

  for (;;) {
    if (pacer.due()) {
      // The frame shows every alert that arrived while it was held, not
      // only those taken before: the end of a burst is drawn at its deadline
      // rather than one interval later. Events found here also show that the
      // stream goes on, which moves a deadline set by a pause.
      std::size_t applied = 0;
      for (; applied < MAX_ALERT_BATCH; ++applied) {
        auto event = alerts.try_receive();
        if (!event) break;
        apply_event(std::move(*event), display);
      }
      if (applied > 0) pacer.applied_while_held();
      if (pacer.draw_if_due()) display.end_batch();
    }
    // Poll in a random order; the first ready source acts.
    std::shuffle(order.begin(), order.end(), random);
    bool acted = false;
    for (const Source source : order) {
      switch (source) {
        case Source::Tick:
          if (ticks.try_take_tick()) {
            // The tick's render draws a held frame too; its batch has
            // nothing left to draw.
            display.render();
            if (pacer.tick()) display.end_batch();
            acted = true;
          }
          break;
        case Source::Alert:
          if (auto event = alerts.try_receive()) {
            apply_burst(std::move(*event), alerts, display, pacer);
            acted = true;
          } else if (alerts.is_closed()) {
            if (pacer.finish()) display.end_batch();
            co_return LoopEnd::ChannelClosed;
          }
          break;
        case Source::Key:
          if (const auto key = keys.try_take_key()) {
            const view::Outcome outcome = display.handle_key(*key);
            if (outcome == view::Outcome::Quit) {
              if (pacer.finish()) display.end_batch();
              shutdown.send(true);
              co_return LoopEnd::QuitKey;
            }
            if (outcome == view::Outcome::Suspend && suspend) suspend();
            acted = true;
          }
          break;
      }
      if (acted) break;
    }
    if (acted) continue;

    if (pacer.held()) {
      // A frame is held: sleep until its deadline (or a tick or key) and
      // take the alerts that arrived meanwhile together after it.
      frame_deadline.expires_after(pacer.until_deadline());
      auto [completion_order, tick_error, key_error, timer_error] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(executor, ticks.tick_ready(), asio::deferred),
              asio::co_spawn(executor, keys.key_ready(), asio::deferred),
              frame_deadline.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)completion_order;
      (void)tick_error;
      (void)key_error;
      (void)timer_error;
      continue;
    }

    // Nothing ready: wait for the first source. The tick and key waits only
    // watch; the alert wait may take an event, which is then this
    // iteration's action even if another wait finished first.
    auto [completion_order, tick_error, key_error, alert_error, event] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, ticks.tick_ready(), asio::deferred),
            asio::co_spawn(executor, keys.key_ready(), asio::deferred),
            asio::co_spawn(executor, alerts.receive(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)completion_order;
    (void)tick_error;
    (void)key_error;
    if (!alert_error) {
      if (!event) {
        if (pacer.finish()) display.end_batch();
        co_return LoopEnd::ChannelClosed;
      }
      apply_burst(std::move(*event), alerts, display, pacer);
    }
  }
}

}  // namespace alert_monitor_tui::event_loop
