// The shutdown flag: a value with a version number, guarded by a mutex.
//
// Every send bumps the version. A receiver remembers the version it last saw
// and waits on a one-slot notifier of its own; the sender only pokes the
// notifiers, and a woken receiver re-reads the version under the lock, so a
// wake-up can be early, doubled or late without a change being missed.
#include "alert_monitor_core/shutdown_flag.h"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace alert_monitor_core::events {

namespace {
using Notifier = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

void poke(Notifier& notifier) {
  // A full slot already holds a pending wake-up; one is enough.
  notifier.try_send(boost::system::error_code{});
}
}  // namespace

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
  // Notifiers of the receivers that have waited at least once.
  std::vector<std::weak_ptr<Notifier>> notifiers;

  // Wakes every registered receiver. Call without holding `mutex`.
  void wake_all() {
    std::vector<std::shared_ptr<Notifier>> live;
    {
      std::lock_guard lock(mutex);
      live.reserve(notifiers.size());
      for (const auto& weak : notifiers) {
        if (auto notifier = weak.lock()) live.push_back(std::move(notifier));
      }
    }
    for (const auto& notifier : live) poke(*notifier);
  }

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace detail

struct ShutdownReceiver::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& executor) : notifier(executor, 1) {}
  Notifier notifier;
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
  if (!waiter_) {
    waiter_ = std::make_shared<Waiter>(state->executor());
    std::lock_guard lock(state->mutex);
    std::erase_if(state->notifiers, [](const auto& weak) { return weak.expired(); });
    // Aliasing pointer: shares the waiter's lifetime, points at its notifier.
    state->notifiers.emplace_back(std::shared_ptr<Notifier>(waiter_, &waiter_->notifier));
  }
  // Kept by the frame so the notifier outlives a wait that is abandoned.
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
    co_await waiter->notifier.async_receive(boost::asio::use_awaitable);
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
  if (last) state_->wake_all();
}

bool ShutdownSender::send(bool value) const {
  bool has_receivers = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->value = value;
    ++state_->version;
    has_receivers = state_->receivers > 0;
  }
  state_->wake_all();
  return has_receivers;
}

ShutdownReceiver ShutdownSender::subscribe() const { return ShutdownReceiver(state_); }

std::size_t ShutdownSender::receiver_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

}  // namespace alert_monitor_core::events
