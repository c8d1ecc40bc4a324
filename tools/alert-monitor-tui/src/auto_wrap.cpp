/*
 * Holds the terminal's auto-wrap off from construction until restore() or the destructor. A null
 * out_ means restored or moved from, and turns every later call into a no-op, so wrapping is given
 * back once.
 */
#include "alert_monitor_tui/auto_wrap.h"

namespace alert_monitor_tui::terminal {

AutoWrapOff::AutoWrapOff(display::TerminalOutput& out) noexcept : out_(&out) {
  out_->write(AUTO_WRAP_OFF);
  out_->flush();
}

AutoWrapOff::AutoWrapOff(AutoWrapOff&& other) noexcept : out_(other.out_) {
  other.out_ = nullptr;
}

AutoWrapOff::~AutoWrapOff() {
  restore();
}

void AutoWrapOff::restore() noexcept {
  if (out_ == nullptr) return;
  out_->write(AUTO_WRAP_ON);
  out_->flush();
  out_ = nullptr;
}

// Keeps out_, unlike restore(), so that resume() can follow.
void AutoWrapOff::pause() noexcept {
  if (out_ == nullptr) return;
  out_->write(AUTO_WRAP_ON);
  out_->flush();
}

void AutoWrapOff::resume() noexcept {
  if (out_ == nullptr) return;
  out_->write(AUTO_WRAP_OFF);
  out_->flush();
}

}  // namespace alert_monitor_tui::terminal
