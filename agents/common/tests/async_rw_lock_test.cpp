#include "zorvane_common/async_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using zorvane_common::AsyncRwLock;

TEST(AsyncRwLock, ReadersShareAndWritersExclude) {
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(lock.reader_count(), 2u);
  EXPECT_FALSE(lock.try_write());
  r1.reset();
  r2->unlock();
  r2->unlock();  // a second unlock is a no-op
  EXPECT_EQ(lock.reader_count(), 0u);
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_TRUE(lock.writer_active());
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
  auto moved = std::move(*w);
  w.reset();  // the moved-from guard releases nothing
  EXPECT_TRUE(lock.writer_active());
  moved.unlock();
  EXPECT_FALSE(lock.writer_active());
}

// Waiters are served in arrival order; readers that arrive after a waiting
// writer wait behind it, and consecutive readers are admitted together.
TEST(AsyncRwLock, GrantsInArrivalOrderWithoutStarvingWriters) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> order;
  std::vector<std::unique_ptr<AsyncRwLock::ReadGuard>> readers;
  std::unique_ptr<AsyncRwLock::WriteGuard> writer;

  auto first = lock.try_read();
  auto take_write = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await lock.write();
    order.push_back(name);
    writer = std::make_unique<AsyncRwLock::WriteGuard>(std::move(guard));
  };
  auto take_read = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await lock.read();
    order.push_back(name);
    readers.push_back(std::make_unique<AsyncRwLock::ReadGuard>(std::move(guard)));
  };
  asio::co_spawn(io, take_write("w1"), asio::detached);
  io.poll();
  EXPECT_EQ(lock.waiter_count(), 1u);
  EXPECT_FALSE(lock.try_read());  // a writer waits: new readers queue behind it
  asio::co_spawn(io, take_read("r2"), asio::detached);
  asio::co_spawn(io, take_read("r3"), asio::detached);
  asio::co_spawn(io, take_write("w2"), asio::detached);
  io.poll();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(lock.waiter_count(), 4u);

  first.reset();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"w1"}));

  writer.reset();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"w1", "r2", "r3"}));
  EXPECT_EQ(lock.reader_count(), 2u);

  readers.front().reset();
  io.poll();
  EXPECT_EQ(order.size(), 3u);  // w2 still waits for the last reader
  readers.back().reset();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"w1", "r2", "r3", "w2"}));
  writer.reset();
  EXPECT_EQ(lock.waiter_count(), 0u);
  EXPECT_TRUE(lock.try_write());
}

// Many coroutines on several threads: a writer never overlaps anyone.
TEST(AsyncRwLock, NoOverlapUnderContention) {
  AsyncRwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  std::atomic<int> finished{0};
  long counter = 0;  // guarded by the write lock
  constexpr int TASKS = 16;
  constexpr int ROUNDS = 200;
  asio::thread_pool pool(4);
  for (int t = 0; t < TASKS; ++t) {
    auto task = [&, t]() -> asio::awaitable<void> {
      for (int i = 0; i < ROUNDS; ++i) {
        if ((i + t) % 3 == 0) {
          auto guard = co_await lock.write();
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
          ++counter;
          writers.fetch_sub(1);
        } else {
          auto guard = co_await lock.read();
          readers.fetch_add(1);
          if (writers.load() != 0) ++violations;
          readers.fetch_sub(1);
        }
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      ++finished;
    };
    asio::co_spawn(asio::make_strand(pool), task, asio::detached);
  }
  pool.join();
  EXPECT_EQ(finished.load(), TASKS);
  EXPECT_EQ(violations.load(), 0);
  long expected = 0;
  for (int t = 0; t < TASKS; ++t) {
    for (int i = 0; i < ROUNDS; ++i) expected += (i + t) % 3 == 0 ? 1 : 0;
  }
  EXPECT_EQ(counter, expected);
}

}  // namespace
