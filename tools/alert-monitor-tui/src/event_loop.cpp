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

// When the loop draws. Between begin() and end_burst() the display is in a
// batch; end_burst() either closes it (a frame now) or leaves it open, held,
// until the frame deadline passes or a tick draws the box.
class FramePacer {
 public:
  FramePacer(Display& display, FramePacing pacing)
      : display_(display),
        pacing_(std::move(pacing)),
        last_frame_(pacing_.now() - pacing_.interval) {}

  void begin() {
    if (!held_) display_.begin_batch();
  }
  // A quiet feed (no frame held, none drawn for an interval) is drawn at
  // once; otherwise the frame waits for its deadline.
  void end_burst() {
    const auto now = pacing_.now();
    last_event_ = now;
    if (!held_ && now - last_frame_ >= pacing_.interval) {
      close(now);
    } else {
      held_ = true;
      if (now >= deadline()) close(now);
    }
  }
  // True when a held frame's deadline has passed.
  bool due() const { return held_ && pacing_.now() >= deadline(); }
  // Events were applied to the held frame: the stream goes on.
  void applied_while_held() { last_event_ = pacing_.now(); }
  void draw_if_due() {
    if (!held_) return;
    const auto now = pacing_.now();
    if (now >= deadline()) close(now);
  }
  // A refresh tick redraws the whole box, which includes a held frame. A
  // tick that draws no held frame only refreshes the clock: it does not
  // hold back the frame of an alert that follows it.
  void tick() {
    display_.render();
    if (held_) {
      held_ = false;
      display_.end_batch();  // nothing left to draw
      last_frame_ = pacing_.now();
    }
  }
  void finish() {
    if (held_) close(pacing_.now());
  }

  bool held() const noexcept { return held_; }
  FramePacing::Clock::duration until_deadline() const {
    return std::max(deadline() - pacing_.now(), FramePacing::Clock::duration::zero());
  }

 private:
  // The streaming deadline, or sooner once the events have paused for the
  // quiet gap, but never sooner than the interval after the last frame.
  FramePacing::Clock::time_point deadline() const {
    const auto streaming = last_frame_ + std::max(pacing_.interval, pacing_.streaming_interval);
    const auto paused = std::max(last_frame_ + pacing_.interval, last_event_ + pacing_.quiet_gap);
    return std::min(streaming, paused);
  }
  void close(FramePacing::Clock::time_point now) {
    held_ = false;
    display_.end_batch();
    last_frame_ = now;
  }

  Display& display_;
  FramePacing pacing_;
  FramePacing::Clock::time_point last_frame_;
  FramePacing::Clock::time_point last_event_{};  // when events were last applied
  bool held_ = false;
};

// Applies `first` and then the events already queued behind it, up to
// MAX_ALERT_BATCH in all, inside one display batch.
void apply_burst(events::AlertEvent&& first, events::AlertReceiver& alerts, Display& display,
                 FramePacer& pacer) {
  pacer.begin();
  apply_event(std::move(first), display);
  for (std::size_t applied = 1; applied < MAX_ALERT_BATCH; ++applied) {
    auto next = alerts.try_receive();
    if (!next) break;
    apply_event(std::move(*next), display);
  }
  pacer.end_burst();
}

}  // namespace

void apply_event(events::AlertEvent&& event, Display& display) {
  std::visit(
      [&](auto&& payload) {
        using Payload = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Payload, events::Evaluated>) {
          display.add_alert(alert_monitor_core::formatter::from_evaluated(std::move(payload.alert)));
        } else if constexpr (std::is_same_v<Payload, events::Row>) {
          display.add_alert(std::move(payload.row));
        } else if constexpr (std::is_same_v<Payload, events::News>) {
          apply_news(payload.context, display);
        } else if constexpr (std::is_same_v<Payload, events::Connected>) {
          display.set_connection(display::ConnectionStatus::connected());
        } else if constexpr (std::is_same_v<Payload, events::Connecting>) {
          display.set_connection(display::ConnectionStatus::connecting(std::move(payload.target)));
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
  FramePacer pacer(display, std::move(pacing));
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
      pacer.draw_if_due();
    }
    // Poll in a random order; the first ready source acts.
    std::shuffle(order.begin(), order.end(), random);
    bool acted = false;
    for (const Source source : order) {
      switch (source) {
        case Source::Tick:
          if (ticks.try_take_tick()) {
            pacer.tick();
            acted = true;
          }
          break;
        case Source::Alert:
          if (auto event = alerts.try_receive()) {
            apply_burst(std::move(*event), alerts, display, pacer);
            acted = true;
          } else if (alerts.is_closed()) {
            pacer.finish();
            co_return LoopEnd::ChannelClosed;
          }
          break;
        case Source::Key:
          if (const auto key = keys.try_take_key()) {
            const view::Outcome outcome = display.handle_key(*key);
            if (outcome == view::Outcome::Quit) {
              pacer.finish();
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
        pacer.finish();
        co_return LoopEnd::ChannelClosed;
      }
      apply_burst(std::move(*event), alerts, display, pacer);
    }
  }
}

}  // namespace alert_monitor_tui::event_loop
