/*
 * Decides when a batch of changes is drawn, from the clock in pacing_, the last frame and the last
 * event. A true result tells the caller to draw now, and the frame already counts as drawn. A
 * false one from end_burst leaves it held until deadline().
 */
#include "alert_monitor_tui/frame_pacer.h"

#include <algorithm>
#include <utility>

namespace alert_monitor_tui::event_loop {

// Starting one interval back lets the first burst draw at once.
FramePacer::FramePacer(FramePacing pacing)
    : pacing_(std::move(pacing)), last_frame_(pacing_.now() - pacing_.interval) {}

// A quiet feed (no frame held, none drawn for an interval) is drawn at once;
// otherwise the frame waits for its deadline.
bool FramePacer::end_burst() {
  const auto now = pacing_.now();
  last_event_ = now;
  if (!held_ && now - last_frame_ >= pacing_.interval) {
    drawn(now);
    return true;
  }
  held_ = true;
  if (now < deadline()) return false;
  drawn(now);
  return true;
}

bool FramePacer::due() const {
  return held_ && pacing_.now() >= deadline();
}

void FramePacer::applied_while_held() {
  last_event_ = pacing_.now();
}

bool FramePacer::draw_if_due() {
  if (!held_) return false;
  const auto now = pacing_.now();
  if (now < deadline()) return false;
  drawn(now);
  return true;
}

bool FramePacer::tick() {
  if (!held_) return false;
  drawn(pacing_.now());
  return true;
}

bool FramePacer::finish() {
  if (!held_) return false;
  drawn(pacing_.now());
  return true;
}

FramePacer::Clock::duration FramePacer::until_deadline() const {
  return std::max(deadline() - pacing_.now(), Clock::duration::zero());
}

FramePacer::Clock::time_point FramePacer::deadline() const {
  // Caps the wait while events keep coming. With interval 50, streaming_interval 200, quiet_gap 80
  // and a frame at 0, an event at 30 gives min(200, 110) = 110; another at 150 gives min(200, 230)
  // = 200.
  const auto streaming = last_frame_ + std::max(pacing_.interval, pacing_.streaming_interval);
  const auto paused = std::max(last_frame_ + pacing_.interval, last_event_ + pacing_.quiet_gap);
  return std::min(streaming, paused);
}

void FramePacer::drawn(Clock::time_point now) {
  held_ = false;
  last_frame_ = now;
}

}  // namespace alert_monitor_tui::event_loop
