// DeliveryStream: the queue between the I/O thread, which pushes the
// deliveries of one consumer, and the coroutine that awaits them.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "delivery_spares.h"
#include "pending_completions.h"
#include "zorvane_common/amqp/consumer.h"

namespace zorvane_common::amqp::detail {

// The most deliveries, and the most bytes of them, that a stream holds that
// its consumer has not taken yet. Once either is reached, the connection's
// I/O thread stops reading the socket (Session::may_read) until the consumer
// takes some, and the broker is held back by TCP flow control: without a
// prefetch count nothing else bounds them (1000 deliveries of up to 1 MiB
// would be 1 GiB).
inline constexpr std::size_t MAX_QUEUED_DELIVERIES = 1000;
inline constexpr std::uint64_t MAX_QUEUED_BYTES = std::uint64_t{64} << 20;

// What a queued delivery counts toward MAX_QUEUED_BYTES: its texts and the
// delivery itself.
std::uint64_t queued_size(const Delivery& delivery) noexcept;

// How a wait may gather deliveries before it ends: see DeliveryStream::next.
struct Gathering {
  using Clock = std::chrono::steady_clock;
  // Ends the wait as soon as this many are queued; 0 gathers nothing.
  std::size_t enough = 0;
  // How long after the previous hand-out a wait may go on gathering.
  Clock::duration window{};
};

// A first-in first-out queue of deliveries that keeps its storage. A deque
// allocates a node every few deliveries as it moves on, so a steady stream
// would cost an allocation per few deliveries; this one reuses a vector,
// taken from the front by an index. Not thread-safe.
class DeliveryQueue {
 public:
  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }
  void push_back(Delivery delivery) { items_.push_back(std::move(delivery)); }
  // Precondition: !empty().
  Delivery pop_front();
  // Moves every delivery to the end of `out`, in order, and empties the queue.
  void move_all_to(std::vector<Delivery>& out);
  void clear() noexcept;

 private:
  // The room an emptied queue keeps; more, left by a burst, is released.
  static constexpr std::size_t KEPT_ROOM = 64;
  std::vector<Delivery> items_;
  std::size_t head_ = 0;  // items_ before it are taken (moved from)
};

// Thread safety: push(), finish() and complete_gathered() are called by the
// I/O thread, next() by one coroutine at a time; all may run concurrently.
class DeliveryStream : public std::enable_shared_from_this<DeliveryStream> {
 public:
  using Clock = Gathering::Clock;

  // `acknowledged`: the consumer's deliveries must be acknowledged (no_ack
  // off), so those still queued when the channel fails are worthless.
  // `max_body_bytes`: larger bodies are dropped unread (0: no limit).
  // `on_room` runs, on the consumer's thread and without locks held, when
  // the consumer takes deliveries from a full stream; it must stay callable
  // while a Consumer for this stream exists.
  DeliveryStream(bool acknowledged, std::uint64_t max_body_bytes,
                 std::function<void()> on_room = {})
      : acknowledged_(acknowledged),
        max_body_bytes_(max_body_bytes),
        on_room_(std::move(on_room)) {}

  std::uint64_t max_body_bytes() const noexcept { return max_body_bytes_; }
  // True while MAX_QUEUED_DELIVERIES deliveries, or MAX_QUEUED_BYTES of
  // them, wait to be taken.
  bool full() const noexcept { return full_.load(); }

  // Queues a delivery and wakes the waiting coroutine. Ignored after finish().
  void push(Delivery delivery);
  // Ends the stream for `reason` (not `running`); `error` is what next()
  // reports for `failed`. The queued deliveries are still handed out after a
  // broker cancel, or when nothing needs acknowledging; otherwise they are
  // dropped. Only the first call counts.
  void finish(ConsumerEnd reason, std::optional<ClientError> error = std::nullopt);
  ConsumerEnd end_reason() const;

  // The next delivery. A wait that finds the queue empty ends at the first
  // delivery, unless `gathering` asks for more: then, until `window` after
  // the previous hand-out, it ends only once `enough` are queued (the I/O
  // thread ends it when the window closes, see complete_gathered). A steady
  // trickle of messages then wakes the waiting thread once per few of them;
  // after a quiet spell the window has long closed and the first delivery
  // ends the wait at once.
  boost::asio::awaitable<Result<std::optional<Delivery>>> next(Gathering gathering = {});
  // Ends a gathering wait whose window has closed while deliveries are
  // queued. Returns when the next such window closes, if one is open.
  std::optional<Clock::time_point> complete_gathered(Clock::time_point now);
  // Moves every queued delivery to the end of `out`, without waiting.
  void take_queued(std::vector<Delivery>& out);
  // The buffers of handled deliveries, for the next ones.
  DeliverySpares& spares() noexcept { return spares_; }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  // The waiting coroutine's handler, held by its executor's completion
  // registry so that it goes away with its execution context.
  struct HeldHandler final : Held {
    HeldHandler(const boost::asio::any_io_executor& e, Handler h)
        : handler(std::move(h)), work(boost::asio::make_work_guard(e)) {}
    Handler handler;
    boost::asio::executor_work_guard<boost::asio::any_io_executor> work;
  };
  struct Waiter {
    boost::asio::any_io_executor executor;
    std::shared_ptr<CompletionRegistry> registry;
    std::uint64_t key = 0;
    bool completing = false;
    std::size_t enough = 1;            // queued deliveries that end the wait
    Clock::time_point gather_until{};  // after which one is enough
  };

  // What firing a waiter needs, taken under mutex_ so that the waiter is
  // fired once; fired after the lock is released, since posting to the
  // waiter's executor wakes its thread, which then takes mutex_ at once.
  struct Claim {
    boost::asio::any_io_executor executor;
    std::shared_ptr<CompletionRegistry> registry;
    std::uint64_t key = 0;
  };
  // The waiter to fire, unless there is none or it is being fired already.
  // Called with mutex_ held.
  std::optional<Claim> claim_locked();
  // Hands the claimed waiter back to its executor with `ec`, without mutex_.
  void fire(Claim claim, boost::system::error_code ec);
  // Runs on the waiter's executor: resumes the waiting coroutine.
  void resume_waiter(Handler handler, boost::system::error_code ec);
  void cancel_wait();
  // After taking deliveries, with mutex_ held: true when the stream was
  // full and has room now (on_room_ is then due).
  bool made_room_locked();
  // With mutex_ held: whether the queue has reached either bound.
  bool at_bound_locked() const noexcept;

  const bool acknowledged_;
  const std::uint64_t max_body_bytes_;
  const std::function<void()> on_room_;
  std::atomic<bool> full_{false};
  mutable std::mutex mutex_;
  DeliveryQueue queue_;
  std::uint64_t queued_bytes_ = 0;  // queued_size of what queue_ holds
  bool finished_ = false;
  ConsumerEnd end_ = ConsumerEnd::Running;
  std::optional<ClientError> error_;
  std::optional<Waiter> waiter_;
  Clock::time_point last_handout_{};
  DeliverySpares spares_;
};

}  // namespace zorvane_common::amqp::detail
