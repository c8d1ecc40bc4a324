// The event loop of the main task: refresh ticks, alert events and keys.
//
// Every iteration polls the three sources in a fresh random order (drawn from
// the random source the caller passes: a seeded one in production, a fixed
// one in tests) and takes one action from the first that is ready, so no
// source can starve another.
// The alert source's action is the events already queued, up to
// MAX_ALERT_BATCH of them, applied in one display batch: during a burst the
// box is redrawn once per batch rather than once per event, so the loop
// keeps up with any rate the consumer can decode instead of letting the
// channel grow without bound behind a slow terminal.
// When none is ready it waits for the first to become ready. The waits it
// abandons take nothing: ticks and keys are only looked at, and an alert
// event that a wait did receive is acted on, never dropped.
//
// Frame pacing (frame_pacer.h): while alerts stream, the box is drawn at
// most once per frame interval; the loop asks a FramePacer after each batch
// whether to draw now or hold the frame (the display stays in its batch, so
// later events join it). While a frame is held the loop waits for the
// deadline rather than for each alert: the events that arrive meanwhile are
// applied together when it wakes (which may move the deadline of a pause),
// and with the frame. Every event is still applied in order, so the last
// frame is the one a redraw per event would have left.
//
// The loop ends on a quit key (after setting the shutdown flag) or when the
// alert channel has closed and is drained (leaving the flag alone).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "alert_monitor_core/alert_channel.h"
#include "alert_monitor_core/alert_event.h"
#include "alert_monitor_core/alert_row.h"
#include "alert_monitor_core/shutdown_flag.h"
#include "alert_monitor_tui/connection_status.h"
#include "alert_monitor_tui/frame_pacer.h"
#include "alert_monitor_tui/keys.h"
#include "alert_monitor_tui/view_state.h"

namespace alert_monitor_tui::event_loop {

// Refresh ticks. Thread safety: used by the loop's task only.
class TickSource {
 public:
  virtual ~TickSource() = default;
  // Takes one due tick; false when none is due.
  virtual bool try_take_tick() = 0;
  // Completes once a tick is due; takes nothing. Cancellable; the loop
  // cancels it whenever another source is ready first, so a cancelled wait
  // should end without an exception.
  virtual boost::asio::awaitable<void> tick_ready() = 0;
};

// Decoded terminal keys. Thread safety: used by the loop's task only.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // Takes the next key; nullopt when none is waiting.
  virtual std::optional<keys::KeyEvent> try_take_key() = 0;
  // Completes once a key is waiting; takes nothing. Cancellable, as
  // tick_ready. Never completes after the input has ended.
  virtual boost::asio::awaitable<void> key_ready() = 0;
};

// The display operations the loop calls (TerminalDisplay's, see display.h).
class Display {
 public:
  virtual ~Display() = default;
  virtual void add_alert(alert_monitor_core::formatter::AlertRow row) = 0;
  // A row that arrives after its time (TerminalDisplay::add_late_alert). A
  // display without late rows shows it as any other.
  virtual void add_late_alert(alert_monitor_core::formatter::AlertRow row) {
    add_alert(std::move(row));
  }
  virtual void update_news_context(std::string_view symbol, std::string_view headline,
                                   std::optional<std::string_view> latest_news_ts,
                                   std::span<const std::string> keywords,
                                   std::optional<float> news_sentiment) = 0;
  virtual void render() = 0;
  // Brackets a burst of events whose redraws may be merged into one at
  // end_batch (TerminalDisplay::begin_batch). A display that redraws on
  // every call may ignore them.
  virtual void begin_batch() {}
  virtual void end_batch() {}
  // The alert source's state (TerminalDisplay::set_connection).
  virtual void set_connection(display::ConnectionStatus status) { (void)status; }
  // Applies a key to the view and says what it asks of the loop
  // (TerminalDisplay::handle_key). A display without a view only knows the
  // quit keys and the suspend key.
  virtual view::Outcome handle_key(const keys::KeyEvent& key) {
    if (keys::is_quit_key(key)) return view::Outcome::Quit;
    if (keys::is_suspend_key(key)) return view::Outcome::Suspend;
    return view::Outcome::Nothing;
  }
};

// Display over any object with those operations. `target` must outlive
// the adapter.
template <class Target>
class DisplayAdapter final : public Display {
 public:
  explicit DisplayAdapter(Target& target) : target_(target) {}
  void add_alert(alert_monitor_core::formatter::AlertRow row) override {
    target_.add_alert(std::move(row));
  }
  void add_late_alert(alert_monitor_core::formatter::AlertRow row) override {
    target_.add_late_alert(std::move(row));
  }
  void update_news_context(std::string_view symbol, std::string_view headline,
                           std::optional<std::string_view> latest_news_ts,
                           std::span<const std::string> keywords,
                           std::optional<float> news_sentiment) override {
    target_.update_news_context(symbol, headline, latest_news_ts, keywords, news_sentiment);
  }
  void render() override { target_.render(); }
  void begin_batch() override { target_.begin_batch(); }
  void end_batch() override { target_.end_batch(); }
  void set_connection(display::ConnectionStatus status) override {
    target_.set_connection(std::move(status));
  }
  view::Outcome handle_key(const keys::KeyEvent& key) override { return target_.handle_key(key); }

 private:
  Target& target_;
};

// Acts on one alert event: Evaluated becomes a row, Row is added, News with
// breaking news updates the rows of its symbol, Connecting, Connected and
// Disconnected set the display's connection state; Error does nothing.
void apply_event(alert_monitor_core::events::AlertEvent&& event, Display& display);

// Most queued alert events applied between two polls of the other sources.
inline constexpr std::size_t MAX_ALERT_BATCH = 256;

enum class LoopEnd { QuitKey, ChannelClosed };

// The random source of the polling order.
using PollRandom = std::minstd_rand;

// Runs until a quit key or the end of the alert channel; a held frame is
// drawn before it returns. `random` orders the polls. Each key goes to the
// display (Display::handle_key), which redraws what it changes; a key that
// asks to quit ends the loop, one that asks to suspend (Ctrl+Z) calls
// `suspend` when one is given. Every source and `display`
// must outlive the returned awaitable, and no other task may use them
// meanwhile.
boost::asio::awaitable<LoopEnd> run_event_loop(
    TickSource& ticks, alert_monitor_core::events::AlertReceiver& alerts, KeySource& keys,
    Display& display, const alert_monitor_core::events::ShutdownSender& shutdown, PollRandom random,
    FramePacing pacing = {}, std::function<void()> suspend = {});

}  // namespace alert_monitor_tui::event_loop
