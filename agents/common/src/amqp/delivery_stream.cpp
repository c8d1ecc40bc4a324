#include "delivery_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>

namespace zorvane_common::amqp::detail {

namespace asio = boost::asio;

std::uint64_t queued_size(const Delivery& delivery) noexcept {
  return sizeof(Delivery) + delivery.body.size() + delivery.exchange.size() +
         delivery.routing_key.size();
}

Delivery DeliveryQueue::pop_front() {
  Delivery delivery = std::move(items_[head_++]);
  if (empty()) {
    clear();
  } else if (head_ >= KEPT_ROOM && 2 * head_ >= items_.size()) {
    // Never emptied while the stream goes on: drop the taken front half, so
    // that the vector stays within twice what is queued.
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return delivery;
}

void DeliveryQueue::move_all_to(std::vector<Delivery>& out) {
  for (std::size_t i = head_; i < items_.size(); ++i) out.push_back(std::move(items_[i]));
  clear();
}

void DeliveryQueue::clear() noexcept {
  if (items_.capacity() > KEPT_ROOM) {
    std::vector<Delivery>().swap(items_);
  } else {
    items_.clear();
  }
  head_ = 0;
}

bool DeliveryStream::at_bound_locked() const noexcept {
  return queue_.size() >= MAX_QUEUED_DELIVERIES || queued_bytes_ >= MAX_QUEUED_BYTES;
}

void DeliveryStream::push(Delivery delivery) {
  std::optional<Claim> claim;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    queued_bytes_ += queued_size(delivery);
    queue_.push_back(std::move(delivery));
    if (at_bound_locked()) full_.store(true);
    if (!waiter_) return;
    // A gathering wait goes on while its window is open and too few are queued.
    if (queue_.size() < waiter_->enough && Clock::now() < waiter_->gather_until) return;
    claim = claim_locked();
  }
  if (claim) fire(std::move(*claim), {});
}

std::optional<DeliveryStream::Clock::time_point> DeliveryStream::complete_gathered(
    Clock::time_point now) {
  std::optional<Claim> claim;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_ || waiter_->completing || queue_.empty()) return std::nullopt;
    if (now < waiter_->gather_until) return waiter_->gather_until;
    claim = claim_locked();
  }
  if (claim) fire(std::move(*claim), {});
  return std::nullopt;
}

void DeliveryStream::take_queued(std::vector<Delivery>& out) {
  bool room = false;
  {
    std::lock_guard lock(mutex_);
    queue_.move_all_to(out);
    queued_bytes_ = 0;
    room = made_room_locked();
  }
  if (room && on_room_) on_room_();
}

bool DeliveryStream::made_room_locked() {
  if (!full_.load() || at_bound_locked()) return false;
  // Cleared before the I/O thread is woken: it looks at full() after it
  // announces its sleep (ConnectionCore::wake_reader).
  full_.store(false);
  return true;
}

void DeliveryStream::finish(ConsumerEnd reason, std::optional<ClientError> error) {
  std::optional<Claim> claim;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    end_ = reason;
    if (reason == ConsumerEnd::Failed) {
      error_ = error ? std::move(*error) : ClientError{"consumer failed"};
    }
    // Only a broker cancel leaves the channel open for acknowledgements; the
    // broker hands unacknowledged deliveries of a closed channel out again.
    if (acknowledged_ && reason != ConsumerEnd::BrokerCancel) {
      queue_.clear();
      queued_bytes_ = 0;
      full_.store(false);
    }
    claim = claim_locked();
  }
  if (claim) fire(std::move(*claim), {});
}

ConsumerEnd DeliveryStream::end_reason() const {
  std::lock_guard lock(mutex_);
  return end_;
}

std::optional<DeliveryStream::Claim> DeliveryStream::claim_locked() {
  if (!waiter_ || waiter_->completing) return std::nullopt;
  waiter_->completing = true;
  return Claim{waiter_->executor, waiter_->registry, waiter_->key};
}

void DeliveryStream::fire(Claim claim, boost::system::error_code ec) {
  // The handler and its cancellation slot are touched only on the waiter's
  // executor, where the slot's signal is emitted too.
  const bool fired = claim.registry->take_and_fire(claim.key, [&](Held& held) {
    auto& waiting = static_cast<HeldHandler&>(held);
    asio::post(claim.executor, [self = shared_from_this(), handler = std::move(waiting.handler),
                                ec]() mutable { self->resume_waiter(std::move(handler), ec); });
  });
  // Not fired: the context shut down and destroyed the waiting coroutine.
  if (!fired) {
    std::lock_guard lock(mutex_);
    waiter_.reset();
  }
}

void DeliveryStream::resume_waiter(Handler handler, boost::system::error_code ec) {
  {
    std::lock_guard lock(mutex_);
    waiter_.reset();
  }
  asio::get_associated_cancellation_slot(handler).clear();
  std::move(handler)(ec);
}

void DeliveryStream::cancel_wait() {
  std::optional<Claim> claim;
  {
    std::lock_guard lock(mutex_);
    claim = claim_locked();
  }
  if (claim) fire(std::move(*claim), asio::error::operation_aborted);
}

asio::awaitable<Result<std::optional<Delivery>>> DeliveryStream::next(Gathering gathering) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!queue_.empty()) {
        Delivery delivery = queue_.pop_front();
        queued_bytes_ -= queued_size(delivery);
        if (gathering.enough > 1) last_handout_ = Clock::now();
        const bool room = made_room_locked();
        lock.unlock();
        if (room && on_room_) on_room_();
        co_return std::optional<Delivery>(std::move(delivery));
      }
      if (finished_) {
        if (error_) co_return *error_;
        co_return std::optional<Delivery>();
      }
    }
    // Named, not a temporary: GCC 12 destroys a closure temporary inside a
    // co_await expression twice.
    auto wait = [this, executor, gathering](auto handler) {
      // The type-erased handler puts a cancellation state of its own
      // between the caller's slot and ours; attach to that one.
      Handler erased(std::move(handler));
      auto slot = asio::get_associated_cancellation_slot(erased);
      auto registry = CompletionRegistry::of(executor);
      std::optional<Claim> claim;
      {
        std::lock_guard lock(mutex_);
        const auto key = registry->hold(std::make_unique<HeldHandler>(executor, std::move(erased)));
        waiter_.emplace(Waiter{executor, std::move(registry), key, false});
        if (gathering.enough > 1) {
          waiter_->enough = gathering.enough;
          waiter_->gather_until = last_handout_ + gathering.window;
        }
        if (slot.is_connected()) {
          slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto self = weak.lock()) self->cancel_wait();
          });
        }
        // Something may have arrived between the check above and now: taken at
        // once, as the I/O thread may be asleep with no window to watch.
        if (!queue_.empty() || finished_) claim = claim_locked();
      }
      if (claim) fire(std::move(*claim), {});
    };
    auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                              void(boost::system::error_code)>(
        std::move(wait), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ClientError{"operation cancelled"};
  }
}

}  // namespace zorvane_common::amqp::detail
