/*
 * Lets coroutines share a lock between many readers or one writer, suspending the coroutine
 * instead of blocking its thread. A request first tries to take the lock at once; failing that, it
 * joins one first-come queue that readers and writers share. Each release runs the queue again and
 * hands the lock to those at its front, so a resumed coroutine already owns it and only wraps it
 * in a guard. The counts and the queue are touched only under mutex_.
 */
#include "zorvane_common/async_rw_lock.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvane_common {

namespace asio = boost::asio;

struct AsyncRwLock::Waiter {
  Kind kind;
  asio::any_io_executor executor;
  asio::any_completion_handler<void()> handler;
  // Keeps the waiter's execution context running while it waits here.
  asio::executor_work_guard<asio::any_io_executor> work;
};

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

// Clearing lock_ before the release makes a second unlock, or one on a moved-from guard, do
// nothing, so a hold is given back once.
void AsyncRwLock::ReadGuard::unlock() noexcept {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() noexcept {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release_write();
}

AsyncRwLock::AsyncRwLock() = default;
// Defined here because destroying the queued waiters needs the complete Waiter type.
AsyncRwLock::~AsyncRwLock() = default;

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto guard = try_read()) co_return std::move(*guard);
  co_await acquire(Kind::Read);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto guard = try_write()) co_return std::move(*guard);
  co_await acquire(Kind::Write);
  co_return WriteGuard(this);
}

std::unique_ptr<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(mutex_);
  // A reader also gives way to queued waiters when only readers hold the lock; otherwise a steady
  // stream of readers could starve a waiting writer.
  if (writer_ || !waiters_.empty()) return nullptr;
  ++readers_;
  return std::unique_ptr<ReadGuard>(new ReadGuard(this));
}

std::unique_ptr<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) return nullptr;
  writer_ = true;
  return std::unique_ptr<WriteGuard>(new WriteGuard(this));
}

asio::awaitable<void> AsyncRwLock::acquire(Kind kind) {
  auto executor = co_await asio::this_coro::executor;
  // The lock is granted (readers_ or writer_ updated on our behalf) before the
  // handler is posted, so when this returns the caller holds it.
  // Named, not a temporary: GCC 12 destroys a closure temporary inside a
  // co_await expression twice.
  auto enqueue = [this, kind, executor](auto handler) {
    auto waiter = std::make_unique<Waiter>(
        Waiter{kind, executor, asio::any_completion_handler<void()>(std::move(handler)),
               asio::make_work_guard(executor)});
    std::lock_guard lock(mutex_);
    waiters_.push_back(std::move(waiter));
    // The lock may have been freed between the failed try and this push. Without this call, no
    // later release might come to wake the waiter.
    wake_locked();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(enqueue),
                                                                        asio::use_awaitable);
}

void AsyncRwLock::release_read() noexcept {
  std::lock_guard lock(mutex_);
  --readers_;
  wake_locked();
}

void AsyncRwLock::release_write() noexcept {
  std::lock_guard lock(mutex_);
  writer_ = false;
  wake_locked();
}

// Needs mutex_ held. Grants from the front until a waiter cannot be served: with a free lock and
// the queue read, read, write, read, the first two enter, readers_ becomes 2 and the writer stops
// the loop. The last reader stays behind it, even though it could share the lock now.
void AsyncRwLock::wake_locked() noexcept {
  while (!waiters_.empty() && !writer_) {
    auto& front = *waiters_.front();
    if (front.kind == Kind::Write) {
      if (readers_ > 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    // Resume the waiter on its own executor, never inside this call.
    asio::post(waiter->executor, std::move(waiter->handler));
  }
}

std::size_t AsyncRwLock::reader_count() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

bool AsyncRwLock::writer_active() const {
  std::lock_guard lock(mutex_);
  return writer_;
}

std::size_t AsyncRwLock::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace zorvane_common
