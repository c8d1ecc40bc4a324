// The alert-event channel: unbounded, multi-producer, single-consumer.
//
// A send never blocks and never drops while the receiver exists. The channel
// closes when the last sender is destroyed; the receiver then still drains
// every event sent before, and only after them reports the end.
//
// Thread safety: senders may be copied and used from any thread; the receiver
// is used by one task at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "alert_monitor_core/alert_event.h"

namespace alert_monitor_core::events {

namespace detail {
class AlertChannelState;
class SenderToken;
}  // namespace detail

class AlertSender {
 public:
  // Queues `event`. Returns false, and drops the event, only when the
  // receiver is gone. Never blocks.
  bool send(AlertEvent event) const;

 private:
  friend struct AlertChannelFactory;
  std::shared_ptr<detail::SenderToken> token_;
};

class AlertReceiver {
 public:
  AlertReceiver(AlertReceiver&&) noexcept;
  AlertReceiver& operator=(AlertReceiver&&) noexcept;
  ~AlertReceiver();

  // The next queued event without waiting, or nullopt when none is queued
  // (use is_closed() to tell an empty open channel from the end).
  std::optional<AlertEvent> try_receive();
  // True once every sender is gone and every queued event has been taken.
  bool is_closed() const;
  // Waits for the next event; nullopt when the channel has closed and is
  // drained. Cancelling the wait loses no event.
  boost::asio::awaitable<std::optional<AlertEvent>> receive();

 private:
  friend struct AlertChannelFactory;
  AlertReceiver() = default;
  std::shared_ptr<detail::AlertChannelState> state_;
};

struct AlertChannel {
  AlertSender sender;
  AlertReceiver receiver;
};

// Creates a channel whose waits complete on `executor`.
AlertChannel make_alert_channel(boost::asio::any_io_executor executor);

}  // namespace alert_monitor_core::events
