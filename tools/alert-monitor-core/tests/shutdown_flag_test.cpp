/*
 * Exercises a boolean flag that senders set and receivers await in Asio coroutines. A receiver
 * comes from subscribe(), reads the value with get() and waits with changed(), which gives true
 * for a set it has not yet seen and false once the last sender is gone. The set itself counts, not
 * a difference in value, and each receiver tracks separately what it has seen. Two of the tests
 * use a second thread, to set the flag or to drop the last sender.
 */
#include "alert_monitor_core/shutdown_flag.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "support/async_test.h"

namespace {

namespace asio = boost::asio;
using zorvane_test::run_async;
using namespace alert_monitor_core::events;
using namespace std::chrono_literals;

TEST(ShutdownFlag, StartsFalseAndCountsReceivers) {
  asio::io_context context;
  ShutdownSender sender(context.get_executor());
  EXPECT_EQ(sender.receiver_count(), 0u);
  EXPECT_FALSE(sender.send(true)) << "no receiver exists yet";

  auto first = sender.subscribe();
  EXPECT_TRUE(first.get()) << "the value is stored even when nobody listens";
  {
    ShutdownReceiver copy = first;
    // The copy counts as a receiver of its own, but the move only hands its place over: first and
    // moved make 2, not 3.
    ShutdownReceiver moved = std::move(copy);
    EXPECT_EQ(sender.receiver_count(), 2u);
  }
  EXPECT_EQ(sender.receiver_count(), 1u);
  EXPECT_TRUE(sender.send(false));
  EXPECT_FALSE(first.get());
}

TEST(ShutdownFlag, WaiterWakesOnASetFromAnotherThread) {
  asio::io_context context;
  ShutdownSender sender(context.get_executor());
  auto receiver = sender.subscribe();
  EXPECT_FALSE(receiver.get());

  // Declared outside the coroutine so that it can be joined after the run; destroying a joinable
  // std::thread would terminate the program.
  std::thread setter;
  run_async(context, [&]() -> asio::awaitable<void> {
    setter = std::thread([copy = sender] {
      // The test does not depend on this delay: a set that came before the wait would still end it
      // with true.
      std::this_thread::sleep_for(10ms);  // lets the receiver start waiting
      copy.send(true);
    });
    EXPECT_TRUE(co_await receiver.changed());
    EXPECT_TRUE(receiver.get());
  });
  setter.join();
}

TEST(ShutdownFlag, ChangeBeforeTheWaitIsNotMissedAndSameValueCounts) {
  asio::io_context context;
  ShutdownSender sender(context.get_executor());
  auto receiver = sender.subscribe();
  auto late = sender.subscribe();
  sender.send(true);
  auto after_set = sender.subscribe();  // sees the current value as seen

  run_async(context, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await receiver.changed());  // the set happened before the wait
    sender.send(true);                         // same value again: still a change
    EXPECT_TRUE(co_await receiver.changed());
    // Two sets are still unseen by late. This marks them seen, and the next set counts as new
    // again.
    EXPECT_TRUE(late.get_and_mark_seen());
    sender.send(true);
    EXPECT_TRUE(co_await late.changed());
  });
  EXPECT_TRUE(after_set.get());
}

TEST(ShutdownFlag, WaitEndsWithFalseWhenEverySenderIsGone) {
  asio::io_context context;
  // The optionals let the test destroy each sender at a chosen moment.
  std::optional<ShutdownSender> sender(std::in_place, context.get_executor());
  auto receiver = sender->subscribe();
  std::optional<ShutdownSender> clone = *sender;

  std::thread dropper;
  run_async(context, [&]() -> asio::awaitable<void> {
    sender.reset();  // a clone remains: no end yet
    dropper = std::thread([&] {
      std::this_thread::sleep_for(10ms);
      clone.reset();
    });
    EXPECT_FALSE(co_await receiver.changed());
    // The end is lasting: a further wait also returns false instead of hanging.
    EXPECT_FALSE(co_await receiver.changed());
  });
  dropper.join();
  EXPECT_FALSE(receiver.get());
}

// A cancelled wait must not consume a change: the next wait still sees it.
TEST(ShutdownFlag, CancelledWaitKeepsTheChangeForTheNextWait) {
  asio::io_context context;
  ShutdownSender sender(context.get_executor());
  auto receiver = sender.subscribe();

  run_async(context, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::cancellation_signal cancel;
    bool finished = false;
    bool cancelled = false;
    // The slot ties cancel to this one spawned wait; a cancelled wait reaches the handler as an
    // exception.
    asio::co_spawn(executor, receiver.changed(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, bool) {
                     cancelled = error != nullptr;
                     finished = true;
                   }));
    // Let the wait start, then cancel it.
    asio::steady_timer pause(executor, 1ms);
    co_await pause.async_wait(asio::use_awaitable);
    cancel.emit(asio::cancellation_type::terminal);
    // The handler writes to locals of this coroutine, so the loop stays until it has run, and each
    // short timer wait gives the context a turn to run it.
    while (!finished) {
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(cancelled);

    sender.send(true);
    EXPECT_TRUE(co_await receiver.changed());
    EXPECT_TRUE(receiver.get());
  });
}

}  // namespace
