// The alert-event channel: a mutex-guarded queue plus a wake-up signal.
//
// The queue is two vectors: senders append to one, the receiver takes from
// the other in order and swaps them when it has taken everything. An event
// is large (a whole row), and the receiver takes events in bursts, so a
// queue that allocated per event (as a deque of such events does) would go
// to the allocator's slow path for most of them; the vectors keep their
// capacity, up to KEPT_CAPACITY events, between bursts.
//
// Events live in the queue, never in the signal: the signal only says "look
// again". A waiting receiver re-checks the queue after every wake-up, so a
// merged or spurious notification can delay nothing and lose nothing, and a
// cancelled wait leaves every event in the queue.
#include "alert_monitor_core/alert_channel.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "alert_monitor_core/wake_signal.h"

namespace alert_monitor_core::events {

namespace detail {

// Most events' room a drained vector keeps; a larger one, left by a burst,
// is released.
constexpr std::size_t KEPT_CAPACITY = 1024;

class AlertChannelState {
 public:
  explicit AlertChannelState(boost::asio::any_io_executor executor)
      : wakeup_(std::move(executor)) {}

  bool push(AlertEvent&& event) {
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return false;
      was_empty = next_ == taking_.size() && arriving_.empty();
      arriving_.push_back(std::move(event));
    }
    // The receiver waits only after finding the queue empty (receive), so
    // only the event that ends the emptiness needs to wake it; those behind
    // it are taken by the pass it starts.
    if (was_empty) wakeup_.notify();
    return true;
  }

  std::optional<AlertEvent> pop() {
    std::lock_guard lock(mutex_);
    if (next_ == taking_.size()) {
      if (arriving_.empty()) return std::nullopt;
      if (taking_.capacity() > KEPT_CAPACITY) {
        std::vector<AlertEvent>().swap(taking_);
      } else {
        taking_.clear();
      }
      taking_.swap(arriving_);
      next_ = 0;
    }
    return std::move(taking_[next_++]);
  }

  // True when no sender remains and the queue is empty.
  bool drained() const {
    std::lock_guard lock(mutex_);
    return senders_gone_ && next_ == taking_.size() && arriving_.empty();
  }

  void close_senders() {
    {
      std::lock_guard lock(mutex_);
      senders_gone_ = true;
    }
    wakeup_.notify();
  }

  void drop_receiver() {
    std::vector<AlertEvent> dropped_arriving;
    std::vector<AlertEvent> dropped_taking;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      dropped_arriving.swap(arriving_);
      dropped_taking.swap(taking_);
      next_ = 0;
    }
    // The pending events are released outside the lock.
  }

  boost::asio::awaitable<std::optional<AlertEvent>> receive() {
    for (;;) {
      if (auto event = pop()) co_return event;
      if (drained()) co_return std::nullopt;
      // A notification sent between the checks above and this wait is kept,
      // so the wait then completes at once.
      co_await wakeup_.wait();
      // A wait that was asked to stop takes nothing: the event stays queued
      // for the next receive.
      const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AlertEvent> arriving_;  // sent, in order
  std::vector<AlertEvent> taking_;    // taken up to next_, in order; all before arriving_
  std::size_t next_ = 0;
  bool senders_gone_ = false;
  bool receiver_alive_ = true;
  Wakeup wakeup_;
};

// Shared by every copy of one AlertSender; its end is the end of all senders.
class SenderToken {
 public:
  explicit SenderToken(std::shared_ptr<AlertChannelState> state) : state_(std::move(state)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() { state_->close_senders(); }

  AlertChannelState& state() const { return *state_; }

 private:
  std::shared_ptr<AlertChannelState> state_;
};

}  // namespace detail

struct AlertChannelFactory {
  static AlertChannel make(boost::asio::any_io_executor executor) {
    auto state = std::make_shared<detail::AlertChannelState>(std::move(executor));
    AlertSender sender;
    sender.token_ = std::make_shared<detail::SenderToken>(state);
    AlertReceiver receiver;
    receiver.state_ = std::move(state);
    return AlertChannel{std::move(sender), std::move(receiver)};
  }
};

bool AlertSender::send(AlertEvent event) const {
  if (!token_) return false;
  return token_->state().push(std::move(event));
}

AlertReceiver::AlertReceiver(AlertReceiver&&) noexcept = default;

AlertReceiver& AlertReceiver::operator=(AlertReceiver&& other) noexcept {
  if (this != &other) {
    if (state_) state_->drop_receiver();
    state_ = std::move(other.state_);
  }
  return *this;
}

AlertReceiver::~AlertReceiver() {
  if (state_) state_->drop_receiver();
}

std::optional<AlertEvent> AlertReceiver::try_receive() {
  if (!state_) return std::nullopt;
  return state_->pop();
}

bool AlertReceiver::is_closed() const {
  return !state_ || state_->drained();
}

boost::asio::awaitable<std::optional<AlertEvent>> AlertReceiver::receive() {
  // The state is held by the coroutine frame, so the wait stays valid even if
  // this receiver is moved while it is suspended.
  const auto state = state_;
  if (!state) co_return std::nullopt;
  co_return co_await state->receive();
}

AlertChannel make_alert_channel(boost::asio::any_io_executor executor) {
  return AlertChannelFactory::make(std::move(executor));
}

}  // namespace alert_monitor_core::events
