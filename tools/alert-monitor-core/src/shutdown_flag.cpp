// The shutdown flag: a value with a version number, guarded by a mutex, and
// a wake-up signal.
//
// Every send bumps the version and notifies the signal. A receiver remembers
// the version it last saw and waits on the signal through a waiter of its
// own; a woken receiver re-reads the version under the lock, so a wake-up can
// be early or doubled without a change being missed.
#include "alert_monitor_core/shutdown_flag.h"

#include <mutex>
#include <utility>

#include "alert_monitor_core/wake_signal.h"

namespace alert_monitor_core::events {

namespace detail {

class ShutdownState {
 public:
  explicit ShutdownState(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  const boost::asio::any_io_executor& executor() const { return executor_; }

  std::mutex mutex;
  bool value = false;
  unsigned long long version = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  // Wakes the receivers waiting for a change. Notified without `mutex`.
  WakeSignal changed;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace detail

struct ShutdownReceiver::Waiter {
  Waiter(const WakeSignal& signal, const boost::asio::any_io_executor& executor)
      : waiter(signal, executor) {}
  WakeSignal::Waiter waiter;
};

// ---------------------------------------------------------------- receiver

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  seen_version_ = state_->version;
}

ShutdownReceiver::ShutdownReceiver(const ShutdownReceiver& other)
    : state_(other.state_), seen_version_(other.seen_version_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
}

ShutdownReceiver& ShutdownReceiver::operator=(const ShutdownReceiver& other) {
  if (this != &other) *this = ShutdownReceiver(other);
  return *this;
}

ShutdownReceiver::ShutdownReceiver(ShutdownReceiver&& other) noexcept
    : state_(std::move(other.state_)),
      seen_version_(other.seen_version_),
      waiter_(std::move(other.waiter_)) {}

ShutdownReceiver& ShutdownReceiver::operator=(ShutdownReceiver&& other) noexcept {
  if (this != &other) {
    ShutdownReceiver old(std::move(*this));
    state_ = std::move(other.state_);
    seen_version_ = other.seen_version_;
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

ShutdownReceiver::~ShutdownReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->receivers;
}

bool ShutdownReceiver::get() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool ShutdownReceiver::get_and_mark_seen() {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  seen_version_ = state_->version;
  return state_->value;
}

boost::asio::awaitable<bool> ShutdownReceiver::changed() {
  const auto state = state_;
  if (!state) co_return false;
  if (!waiter_) waiter_ = std::make_shared<Waiter>(state->changed, state->executor());
  // Kept by the frame so the waiter outlives a wait that is abandoned.
  const auto waiter = waiter_;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->version != seen_version_) {
        seen_version_ = state->version;
        co_return true;
      }
      if (state->senders == 0) co_return false;
    }
    co_await waiter->waiter.wait();
  }
}

// ------------------------------------------------------------------ sender

ShutdownSender::ShutdownSender(boost::asio::any_io_executor executor)
    : state_(std::make_shared<detail::ShutdownState>(std::move(executor))) {
  state_->senders = 1;
}

ShutdownSender::ShutdownSender(const ShutdownSender& other) : state_(other.state_) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

ShutdownSender& ShutdownSender::operator=(const ShutdownSender& other) {
  if (this != &other) {
    ShutdownSender copy(other);
    std::swap(state_, copy.state_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() {
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  // Waiters learn that no change can come any more.
  if (last) state_->changed.notify();
}

bool ShutdownSender::send(bool value) const {
  bool has_receivers = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->value = value;
    ++state_->version;
    has_receivers = state_->receivers > 0;
  }
  state_->changed.notify();
  return has_receivers;
}

ShutdownReceiver ShutdownSender::subscribe() const {
  return ShutdownReceiver(state_);
}

std::size_t ShutdownSender::receiver_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

}  // namespace alert_monitor_core::events
