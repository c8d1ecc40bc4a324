// The registry that lets handlers waiting on an I/O thread die with their
// execution context.
#include <gtest/gtest.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "../src/amqp/pending_completions.h"

namespace {

namespace asio = boost::asio;
using zorvane_common::amqp::detail::CompletionRegistry;
using zorvane_common::amqp::detail::Held;

struct HeldInt final : Held {
  HeldInt(asio::any_io_executor e, asio::any_completion_handler<void(int)> h)
      : executor(std::move(e)), handler(std::move(h)) {}
  asio::any_io_executor executor;
  asio::any_completion_handler<void(int)> handler;
};

// Suspends the caller until someone fires `key` from another thread.
asio::awaitable<int> wait_for_value(std::shared_ptr<CompletionRegistry>& registry,
                                    std::uint64_t& key) {
  auto executor = co_await asio::this_coro::executor;
  auto start = [&](auto handler) {
    registry = CompletionRegistry::of(executor);
    key = registry->hold(std::make_unique<HeldInt>(
        executor, asio::any_completion_handler<void(int)>(std::move(handler))));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
      std::move(start), asio::use_awaitable);
}

// Notes its destruction: tells whether the waiting coroutine was destroyed.
struct Witness {
  bool* destroyed;
  ~Witness() { *destroyed = true; }
};

TEST(CompletionRegistry, FiresWhileTheContextLives) {
  asio::io_context io;
  std::shared_ptr<CompletionRegistry> registry;
  std::uint64_t key = 0;
  std::optional<int> value;
  auto body = [&]() -> asio::awaitable<void> { value = co_await wait_for_value(registry, key); };
  asio::co_spawn(io, body, asio::detached);
  io.poll();
  ASSERT_TRUE(registry);
  std::thread other([&] {
    EXPECT_TRUE(registry->take_and_fire(key, [](Held& held) {
      auto& h = static_cast<HeldInt&>(held);
      asio::post(h.executor, asio::append(std::move(h.handler), 42));
    }));
    EXPECT_FALSE(registry->take_and_fire(key, [](Held&) { ADD_FAILURE(); }));  // once only
  });
  other.join();
  io.run();
  EXPECT_EQ(value, 42);
}

TEST(CompletionRegistry, ContextShutdownDestroysTheWaiterAndLaterFiresDoNothing) {
  std::shared_ptr<CompletionRegistry> registry;
  std::uint64_t key = 0;
  bool destroyed = false;
  bool resumed = false;
  {
    asio::io_context io;
    auto body = [&]() -> asio::awaitable<void> {
      Witness witness{&destroyed};
      co_await wait_for_value(registry, key);
      resumed = true;
    };
    asio::co_spawn(io, body, asio::detached);
    io.poll();
    ASSERT_TRUE(registry);
    EXPECT_FALSE(destroyed);
  }  // the context goes away with the coroutine still waiting
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(resumed);
  EXPECT_FALSE(registry->take_and_fire(key, [](Held&) { ADD_FAILURE(); }));
}

// What is left of a fired entry (a work guard on the context) is destroyed
// before the registry lets go: a context's shutdown on another thread cannot
// complete, and the context cannot go away, before it is.
TEST(CompletionRegistry, AFiredEntryIsGoneBeforeShutdownCanComplete) {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool shut_down = false;
  };
  auto state = std::make_shared<State>();
  // Notes whether the context's shutdown completed before it was destroyed,
  // giving that shutdown a bounded while to do so.
  struct Remains final : Held {
    Remains(std::shared_ptr<State> s, bool* late) : state(std::move(s)), shutdown_first(late) {}
    ~Remains() override {
      std::unique_lock lock(state->mutex);
      *shutdown_first = state->changed.wait_for(lock, std::chrono::milliseconds(300),
                                                [&] { return state->shut_down; });
    }
    std::shared_ptr<State> state;
    bool* shutdown_first;
  };
  auto registry = std::make_shared<CompletionRegistry>();
  bool shutdown_first = false;
  const auto key = registry->hold(std::make_unique<Remains>(state, &shutdown_first));
  std::thread shutting_down;
  EXPECT_TRUE(registry->take_and_fire(key, [&](Held&) {
    shutting_down = std::thread([&] {
      registry->shutdown();
      std::lock_guard lock(state->mutex);
      state->shut_down = true;
      state->changed.notify_all();
    });
  }));
  shutting_down.join();
  EXPECT_FALSE(shutdown_first);
}

}  // namespace
