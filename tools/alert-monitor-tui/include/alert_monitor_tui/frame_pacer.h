// FramePacer: when the event loop draws a frame while alerts stream.
//
// While alerts stream, the box is drawn at most once per frame interval. A
// burst of events that ends within an interval of the last frame is held:
// its frame waits for a deadline, and the events that arrive meanwhile join
// it. A burst on a quiet feed (no frame for an interval) is drawn at once.
// The deadline is the streaming interval after the last frame while alerts
// keep coming, and earlier once they pause for the quiet gap (but never
// sooner than the interval after the last frame): a steady stream is drawn
// at the slower pace, and the end of a burst is on screen soon after it
// ends. A refresh tick redraws the whole box, and so draws a held frame.
//
// The pacer only decides; it draws nothing. What a held frame will show is
// kept by the display's batch (TerminalDisplay::begin_batch/end_batch): the
// loop opens a batch when opens_batch() says so and closes it whenever a
// call here returns true, which draws the frame (and its one bell) with
// every change of the batch.
//
// Thread safety: not thread-safe; used by the event loop's task only.
#pragma once

#include <chrono>
#include <functional>

namespace alert_monitor_tui::event_loop {

// The shortest time between two frames: at most 30 frames per second,
// faster than a person can read a changing row. Each frame rewrites the whole
// box (about 4 KB) and costs the terminal that much parsing.
inline constexpr std::chrono::steady_clock::duration FRAME_INTERVAL =
    std::chrono::microseconds(33'333);
// The time between frames while alerts keep coming: 15 frames per second,
// so that a stream of thousands of alerts a second costs the terminal less
// per alert than reading the alert costs the program.
inline constexpr std::chrono::steady_clock::duration STREAMING_FRAME_INTERVAL =
    std::chrono::microseconds(66'667);
// A pause in the alerts this long ends the wait of a held frame: the stream
// has stopped, at least for now.
inline constexpr std::chrono::steady_clock::duration STREAM_PAUSE = std::chrono::milliseconds(10);

// How often the loop may draw while alerts stream. A zero interval draws
// every batch at its end. `now` replaces the clock in tests. A streaming
// interval shorter than `interval` counts as `interval`; a zero quiet gap
// draws every held frame at `interval`.
struct FramePacing {
  using Clock = std::chrono::steady_clock;
  Clock::duration interval{};
  std::function<Clock::time_point()> now = &Clock::now;
  Clock::duration streaming_interval{};
  Clock::duration quiet_gap{};
};

class FramePacer {
 public:
  using Clock = FramePacing::Clock;

  // A pacer whose last frame lies an interval back: the first burst is drawn
  // at once.
  explicit FramePacer(FramePacing pacing);

  // True when a burst that begins now needs a display batch opened: none is
  // held open for a frame.
  bool opens_batch() const noexcept { return !held_; }
  // A burst of events has been applied. True when its frame is to be drawn
  // now; false when it is held (the batch stays open).
  [[nodiscard]] bool end_burst();
  // True when a held frame's deadline has passed.
  bool due() const;
  // Events were applied to the held frame: the stream goes on, which moves
  // a deadline set by a pause.
  void applied_while_held();
  // True when a held frame is to be drawn now (its deadline has passed).
  [[nodiscard]] bool draw_if_due();
  // A refresh tick has redrawn the whole box. True when that drew a held
  // frame, whose batch is then to be closed (with nothing left to draw). A
  // tick that draws no held frame only refreshes the clock: it does not hold
  // back the frame of an alert that follows it.
  [[nodiscard]] bool tick();
  // The loop ends: true when a held frame is to be drawn now.
  [[nodiscard]] bool finish();

  bool held() const noexcept { return held_; }
  // Time left until a held frame's deadline; zero once it has passed.
  Clock::duration until_deadline() const;

 private:
  // The streaming deadline, or sooner once the events have paused for the
  // quiet gap, but never sooner than the interval after the last frame.
  Clock::time_point deadline() const;
  // A frame is drawn now.
  void drawn(Clock::time_point now);

  FramePacing pacing_;
  Clock::time_point last_frame_;
  Clock::time_point last_event_{};  // when events were last applied
  bool held_ = false;
};

}  // namespace alert_monitor_tui::event_loop
