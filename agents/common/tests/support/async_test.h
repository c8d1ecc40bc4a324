// Running coroutine test bodies on an io_context with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>

// Fatal checks inside coroutines, which cannot use ASSERT_* (they `return`).
#define CO_ASSERT_TRUE(condition)                    \
  do {                                               \
    if (!(condition)) {                              \
      ADD_FAILURE() << "Expected true: " #condition; \
      co_return;                                     \
    }                                                \
  } while (0)

// Like CO_ASSERT_TRUE for a result, printing its error text.
#define CO_ASSERT_OK(result)                                                    \
  do {                                                                          \
    if (!(result)) {                                                            \
      ADD_FAILURE() << "Expected success: " #result ": " << error_text(result); \
      co_return;                                                                \
    }                                                                           \
  } while (0)

namespace zorvane_test {

using namespace std::chrono_literals;

// Runs `body()` on `io` until it completes; the test fails when it has not
// completed within `deadline`. For bodies whose objects under test already
// use `io`'s executor. Tasks that the body left running (detached ones) stay
// with `io`.
inline void run_async(boost::asio::io_context& io,
                      const std::function<boost::asio::awaitable<void>()>& body,
                      std::chrono::seconds deadline = std::chrono::seconds(120)) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  io.run_for(deadline);
  if (!done) ADD_FAILURE() << "the test body did not finish within " << deadline.count() << " s";
  if (failure) std::rethrow_exception(failure);
}

// Runs `body()` on a fresh single-threaded io_context, as above. Tasks that
// the body left running are abandoned with the context.
inline void run_async(const std::function<boost::asio::awaitable<void>()>& body,
                      std::chrono::seconds deadline = std::chrono::seconds(120)) {
  boost::asio::io_context io;
  run_async(io, body, deadline);
}

// Waits until `condition()` holds, checking every 10 ms; false after
// `deadline`.
template <class Condition>
boost::asio::awaitable<bool> wait_until(Condition condition,
                                        std::chrono::milliseconds deadline = 20s) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    timer.expires_after(10ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

// Lets time pass on the test's executor (for behaviour that is about time
// passing, never to wait for something to happen).
inline boost::asio::awaitable<void> idle_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace zorvane_test
