// RefreshTicker: the periodic redraw ticks of the event loop.
//
// Tick k falls due at start + k × period; the first is due at once. Ticks
// that fell due while the loop was busy (a stall, a stopped process) are
// coalesced: the loop gets one tick, and the next falls due at the next
// multiple of the period. Each tick redraws the whole box, so replaying the
// missed ones would only draw the same frame again and again.
//
// Thread safety: not thread-safe; used by the loop's task only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "alert_monitor_tui/event_loop.h"

namespace alert_monitor_tui::event_loop {

class RefreshTicker final : public TickSource {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `period` must be at least 1 ms. Waits complete on `executor`; `now`
  // replaces the clock in tests.
  RefreshTicker(boost::asio::any_io_executor executor, std::chrono::milliseconds period,
                Now now = &Clock::now);

  bool try_take_tick() override;
  boost::asio::awaitable<void> tick_ready() override;

  // Ticks handed out so far.
  unsigned long long ticks_taken() const noexcept { return taken_; }

 private:
  boost::asio::any_io_executor executor_;
  Clock::duration period_;
  Now now_;
  Clock::time_point next_due_;
  unsigned long long taken_ = 0;
};

}  // namespace alert_monitor_tui::event_loop
