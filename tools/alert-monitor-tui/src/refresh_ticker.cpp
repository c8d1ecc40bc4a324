#include "alert_monitor_tui/refresh_ticker.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace alert_monitor_tui::event_loop {

namespace {

using Clock = RefreshTicker::Clock;

// The period in clock units, limited so that adding it to a time point can
// never overflow: a period of centuries simply means "no further tick".
Clock::duration clamp_period(std::chrono::milliseconds period) {
  constexpr auto LONGEST =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365 * 100));
  return std::clamp(period, std::chrono::milliseconds(1), LONGEST);
}

Clock::time_point saturating_add(Clock::time_point time, Clock::duration step) {
  if (time > Clock::time_point::max() - step) return Clock::time_point::max();
  return time + step;
}

}  // namespace

RefreshTicker::RefreshTicker(boost::asio::any_io_executor executor,
                             std::chrono::milliseconds period, Now now)
    : executor_(std::move(executor)),
      period_(clamp_period(period)),
      now_(std::move(now)),
      next_due_(now_()) {}

bool RefreshTicker::try_take_tick() {
  const auto now = now_();
  if (now < next_due_) return false;
  // Skip every tick that fell due meanwhile, keeping the phase.
  // period × missed is at most now − next_due, so it cannot overflow.
  const auto missed = (now - next_due_) / period_;
  next_due_ = saturating_add(next_due_ + period_ * missed, period_);
  ++taken_;
  return true;
}

boost::asio::awaitable<void> RefreshTicker::tick_ready() {
  const auto now = now_();
  if (now >= next_due_) co_return;
  boost::asio::steady_timer timer(executor_, next_due_ - now);
  // Abandoned by the event loop whenever another source is ready first: the
  // error comes back as a value, so that ends the wait without an exception.
  const auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)error;
}

}  // namespace alert_monitor_tui::event_loop
