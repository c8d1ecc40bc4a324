// AsyncRwLock: a reader/writer lock for Asio coroutines.
//
// Many readers may hold the lock together; a writer holds it alone. Waiting
// suspends the calling coroutine, never its thread. The lock is fair: waiters
// are served in arrival order, and once a writer waits, readers that arrive
// after it wait behind it, so writers are never starved. (A coroutine that
// already holds a read lock and asks for it again while a writer waits
// therefore deadlocks, as with any fair lock.)
//
// A waiter resumes on its own executor. Waits do not react to cancellation:
// a wait ends only when the lock is granted.
//
// Thread safety: every member may be called from any thread. The lock must
// outlive its guards and its waiters.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace zorvane_common {

class AsyncRwLock {
 public:
  // Releases its hold when destroyed or on unlock(). Move-only.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock() noexcept;

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock() noexcept;

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  // Completes once the caller shares the lock with other readers.
  boost::asio::awaitable<ReadGuard> read();
  // Completes once the caller holds the lock alone.
  boost::asio::awaitable<WriteGuard> write();

  // Without waiting: a guard, or nothing when the lock is not free for the
  // caller right now (including when others already wait for it).
  std::unique_ptr<ReadGuard> try_read();
  std::unique_ptr<WriteGuard> try_write();

  // For tests and diagnostics: the number of current readers, whether a
  // writer holds the lock, and how many wait.
  std::size_t reader_count() const;
  bool writer_active() const;
  std::size_t waiter_count() const;

 private:
  struct Waiter;
  enum class Kind { Read, Write };

  boost::asio::awaitable<void> acquire(Kind kind);
  void release_read() noexcept;
  void release_write() noexcept;
  // Grants the lock to the waiters at the front that can have it now and
  // hands them back to their executors. Called with mutex_ held.
  void wake_locked() noexcept;

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace zorvane_common
