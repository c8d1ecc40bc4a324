// The shutdown flag: a watched boolean, false until the user quits.
//
// One value cell with any number of senders and receivers. Receivers read the
// current value and can wait for a change. Setting the flag twice to the same
// value still counts as a change for waiters (they re-read the value).
//
// Thread safety: every operation may be called from any thread; one receiver
// object is used by one task at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace alert_monitor_core::events {

namespace detail {
class ShutdownState;
}

class ShutdownReceiver {
 public:
  ShutdownReceiver(const ShutdownReceiver&);
  ShutdownReceiver& operator=(const ShutdownReceiver&);
  ShutdownReceiver(ShutdownReceiver&&) noexcept;
  ShutdownReceiver& operator=(ShutdownReceiver&&) noexcept;
  ~ShutdownReceiver();

  // The current value.
  bool get() const;
  // Completes when the value has been set since this receiver last saw it
  // (by get_and_mark_seen or a previous changed()). Returns true when a change
  // was seen, false when every sender is gone (no change can come any more).
  boost::asio::awaitable<bool> changed();
  // The current value, marking it as seen.
  bool get_and_mark_seen();

 private:
  friend class ShutdownSender;
  explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state);
  std::shared_ptr<detail::ShutdownState> state_;
  unsigned long long seen_version_ = 0;
  struct Waiter;
  std::shared_ptr<Waiter> waiter_;
};

class ShutdownSender {
 public:
  // A flag reading false whose waits complete on `executor`.
  explicit ShutdownSender(boost::asio::any_io_executor executor);
  ShutdownSender(const ShutdownSender&);
  ShutdownSender& operator=(const ShutdownSender&);
  ~ShutdownSender();

  // Stores `value` and wakes every waiting receiver. Returns false when no
  // receiver exists (the value is stored all the same).
  bool send(bool value) const;
  ShutdownReceiver subscribe() const;
  std::size_t receiver_count() const;

 private:
  std::shared_ptr<detail::ShutdownState> state_;
};

}  // namespace alert_monitor_core::events
