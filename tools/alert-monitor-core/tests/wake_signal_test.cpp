#include "alert_monitor_core/wake_signal.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "support/async_test.h"

namespace alert_monitor_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zorvane_test::run_async;
using zorvane_test::wait_until;

WakeSignal::Clock::time_point soon() {
  return WakeSignal::Clock::now() + 20ms;
}

// Notifications made while nobody waits are kept for the next wait and merge
// into one; without one, a wait ends at its deadline.
TEST(WakeSignal, KeepsANotificationForTheNextWaitAndMergesThem) {
  asio::io_context context;
  Wakeup wakeup(context.get_executor());
  run_async(context, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await wakeup.wait_until(soon())) << "nothing notified yet";
    wakeup.notify();
    wakeup.notify();
    EXPECT_TRUE(co_await wakeup.wait_until(soon()));
    EXPECT_FALSE(co_await wakeup.wait_until(soon())) << "the two merged into one";
    wakeup.notify();
    co_await wakeup.wait();  // returns at once
  });
}

// One notification from another thread wakes every waiter, and each one only
// once.
TEST(WakeSignal, WakesEveryWaiterFromAnyThread) {
  asio::io_context context;
  WakeSignal signal;
  WakeSignal::Waiter first(signal, context.get_executor());
  WakeSignal::Waiter second(signal, context.get_executor());
  int woken = 0;
  const auto wait = [&](WakeSignal::Waiter& waiter) -> asio::awaitable<void> {
    co_await waiter.wait();
    ++woken;
  };
  std::thread notifier;
  run_async(context, [&]() -> asio::awaitable<void> {
    auto first_wait = wait(first);
    auto second_wait = wait(second);
    asio::co_spawn(context, std::move(first_wait), asio::detached);
    asio::co_spawn(context, std::move(second_wait), asio::detached);
    notifier = std::thread([&] { signal.notify(); });
    EXPECT_TRUE(co_await wait_until([&] { return woken == 2; }));
    EXPECT_FALSE(co_await first.wait_until(soon()));
    EXPECT_FALSE(co_await second.wait_until(soon()));
  });
  notifier.join();
}

// A waiter made after a notification has seen it.
TEST(WakeSignal, ANewWaiterHasSeenEveryEarlierNotification) {
  asio::io_context context;
  WakeSignal signal;
  signal.notify();
  WakeSignal::Waiter waiter(signal, context.get_executor());
  run_async(context,
            [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await waiter.wait_until(soon())); });
}

// A cancelled wait throws and takes nothing: the next notification still
// wakes the next wait, with or without a deadline.
TEST(WakeSignal, ACancelledWaitTakesNoNotification) {
  for (const bool with_deadline : {false, true}) {
    asio::io_context context;
    Wakeup wakeup(context.get_executor());
    asio::cancellation_signal cancel;
    bool aborted = false;
    run_async(context, [&]() -> asio::awaitable<void> {
      const auto deadline =
          with_deadline ? WakeSignal::Clock::now() + 60s : WakeSignal::Clock::time_point::max();
      auto waiting = wakeup.wait_until(deadline);
      auto token = asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr error, bool) { aborted = error != nullptr; });
      asio::co_spawn(context, std::move(waiting), std::move(token));
      // Turns of the single-threaded context, so that the spawned wait has
      // started and is suspended.
      for (int turn = 0; turn < 3; ++turn) co_await asio::post(context, asio::use_awaitable);
      cancel.emit(asio::cancellation_type::terminal);
      EXPECT_TRUE(co_await wait_until([&] { return aborted; })) << with_deadline;
      wakeup.notify();
      EXPECT_TRUE(co_await wakeup.wait_until(soon())) << with_deadline;
    });
  }
}

// wait_unless_cancelled ends a cancelled wait without an exception, returning
// false, and it too takes no notification.
TEST(WakeSignal, ACancelledWaitUnlessCancelledEndsQuietly) {
  asio::io_context context;
  Wakeup wakeup(context.get_executor());
  asio::cancellation_signal cancel;
  std::optional<std::pair<bool, bool>> ended;  // (threw, notified)
  run_async(context, [&]() -> asio::awaitable<void> {
    auto token =
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, bool notified) {
          ended.emplace(error != nullptr, notified);
        });
    asio::co_spawn(context, wakeup.wait_unless_cancelled(), std::move(token));
    for (int turn = 0; turn < 3; ++turn) co_await asio::post(context, asio::use_awaitable);
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await wait_until([&] { return ended.has_value(); }));
    EXPECT_EQ(ended, std::make_pair(false, false));
    wakeup.notify();
    const bool notified = co_await wakeup.wait_unless_cancelled();
    EXPECT_TRUE(notified);
  });
}

}  // namespace
}  // namespace alert_monitor_core
