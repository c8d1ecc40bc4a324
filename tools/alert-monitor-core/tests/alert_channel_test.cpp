/*
 * Tests what the alert channel promises: events arrive once each in their sender's order, the
 * channel closes when the last sender is gone and the queue is empty, and sending fails once the
 * receiver is gone. Events are sent from plain threads or from the test body, while the waiting
 * receives run as coroutines on an io_context through run_async(). Each event is an Error whose
 * text identifies it, so the receiving side can check order and completeness from the text alone.
 */
#include "alert_monitor_core/alert_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/async_test.h"

namespace {

namespace asio = boost::asio;
using zorvane_test::run_async;
using namespace alert_monitor_core::events;
using namespace std::chrono_literals;

AlertEvent text_event(const std::string& text) {
  return Error{text};
}

// std::get throws if the event holds another type, so a wrong event fails the test.
std::string text_of(const AlertEvent& event) {
  return std::get<Error>(event).text;
}

TEST(AlertChannel, EventsFromManyThreadsArriveOnceEachInSenderOrder) {
  asio::io_context context;
  auto [sender, receiver] = make_alert_channel(context.get_executor());
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 5000;

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // Each thread owns its own copy of the sender, which goes away when the thread ends; the last
    // one to go closes the channel.
    threads.emplace_back([sender = sender, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        ASSERT_TRUE(sender.send(text_event(std::to_string(t) + ":" + std::to_string(i))));
      }
    });
  }
  // With this sender still alive the channel would stay open, and the receive loop below would
  // wait forever after the last event.
  sender = AlertSender{};  // only the threads' copies remain

  std::map<int, int> next_per_thread;
  int received = 0;
  run_async(context, [&]() -> asio::awaitable<void> {
    while (auto event = co_await receiver.receive()) {
      const auto text = text_of(*event);
      const auto colon = text.find(':');
      const int thread = std::stoi(text.substr(0, colon));
      const int index = std::stoi(text.substr(colon + 1));
      // Threads interleave freely, so order is checked per thread: "2:17" must be the 18th event
      // seen from thread 2. The map starts each count at 0, and a lost, repeated or swapped event
      // breaks the sequence.
      EXPECT_EQ(index, next_per_thread[thread]++) << "thread " << thread;
      ++received;
    }
  });
  for (auto& thread : threads) thread.join();

  // 4 * 5000 = 20,000. The count catches events lost at the end of a thread's sequence, which no
  // later index would reveal.
  EXPECT_EQ(received, THREADS * PER_THREAD);
  EXPECT_TRUE(receiver.is_closed());
}

TEST(AlertChannel, ClosesOnlyAfterTheQueuedEventsAreTaken) {
  asio::io_context context;
  auto [sender, receiver] = make_alert_channel(context.get_executor());
  ASSERT_TRUE(sender.send(text_event("a")));
  {
    AlertSender copy = sender;
    ASSERT_TRUE(copy.send(text_event("b")));
  }
  EXPECT_FALSE(receiver.is_closed()) << "a copy going away must not close the channel";
  // The last sender goes while "a" and "b" are still queued, so the channel may report itself
  // closed only after both are taken.
  sender = AlertSender{};

  EXPECT_FALSE(receiver.is_closed());
  ASSERT_EQ(text_of(receiver.try_receive().value()), "a");
  EXPECT_FALSE(receiver.is_closed());
  run_async(context, [&]() -> asio::awaitable<void> {
    auto event = co_await receiver.receive();
    EXPECT_EQ(text_of(event.value()), "b");
    EXPECT_EQ(co_await receiver.receive(), std::nullopt);
    // Asked a second time on purpose: the closed state must last, not be reported once.
    EXPECT_EQ(co_await receiver.receive(), std::nullopt);
  });
  EXPECT_TRUE(receiver.is_closed());
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

TEST(AlertChannel, WaitingReceiverWakesWhenTheLastSenderGoesAway) {
  asio::io_context context;
  auto channel = make_alert_channel(context.get_executor());
  std::thread dropper;
  run_async(context, [&]() -> asio::awaitable<void> {
    // The sender is moved, not copied, so the thread holds the only one and dropping it closes the
    // channel.
    dropper = std::thread([sender = std::move(channel.sender)]() mutable {
      std::this_thread::sleep_for(10ms);  // lets the receiver start waiting
      sender = AlertSender{};
    });
    // Should the thread win the race, receive() meets a channel already closed and gives nullopt
    // as well, so timing cannot fail the test.
    EXPECT_EQ(co_await channel.receiver.receive(), std::nullopt);
  });
  dropper.join();
}

TEST(AlertChannel, SendFailsOnceTheReceiverIsGone) {
  asio::io_context context;
  // The optional lets reset() destroy the receiver at a chosen moment while the copied sender
  // lives on.
  std::optional<AlertChannel> channel(make_alert_channel(context.get_executor()));
  AlertSender sender = channel->sender;
  ASSERT_TRUE(sender.send(text_event("kept until the receiver goes")));
  channel.reset();
  EXPECT_FALSE(sender.send(text_event("dropped")));
  EXPECT_FALSE(AlertSender{}.send(text_event("no channel at all")));
}

// A wait that is cancelled must leave every event in the channel: the events
// sent while waits come and go all arrive, each exactly once.
TEST(AlertChannel, CancelledWaitsLoseNoEvent) {
  asio::io_context context;
  auto [sender, receiver] = make_alert_channel(context.get_executor());
  constexpr int EVENTS = 2000;

  std::thread producer([sender = std::move(sender)] {
    for (int i = 0; i < EVENTS; ++i) {
      sender.send(text_event(std::to_string(i)));
      // A pause after events 0, 64, 128 and so on gives the consumer a chance to find the queue
      // empty, so that some waits have nothing to take.
      if (i % 64 == 0) std::this_thread::sleep_for(100us);
    }
  });

  std::vector<int> received;
  run_async(context, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      // Start a wait, then cancel it at once: it either completes with an
      // event (which then counts) or is cancelled and takes nothing.
      asio::cancellation_signal cancel;
      // The outer optional is empty when the wait ended with an exception, as a cancelled one may;
      // the inner one is empty when the channel is closed and drained.
      std::optional<std::optional<AlertEvent>> result;
      bool finished = false;
      asio::co_spawn(
          executor, receiver.receive(),
          asio::bind_cancellation_slot(
              cancel.slot(), [&](std::exception_ptr error, std::optional<AlertEvent> event) {
                if (!error) result.emplace(std::move(event));
                finished = true;
              }));
      cancel.emit(asio::cancellation_type::terminal);
      // The completion handler writes to locals of this iteration, so the iteration must not end
      // before it has run. Waiting on a timer instead of spinning lets the context run the other
      // coroutine.
      while (!finished) {
        asio::steady_timer pause(executor, 50us);
        co_await pause.async_wait(asio::use_awaitable);
      }
      if (result) {
        if (!*result) break;  // closed and drained
        received.push_back(std::stoi(text_of(**result)));
      }
      while (auto event = receiver.try_receive()) received.push_back(std::stoi(text_of(*event)));
    }
  });
  producer.join();

  // The size is asserted first because the loop below indexes up to EVENTS. Matching every value
  // with its index then proves the order and rules out duplicates.
  ASSERT_EQ(received.size(), static_cast<std::size_t>(EVENTS));
  for (int i = 0; i < EVENTS; ++i) ASSERT_EQ(received[i], i);
}

}  // namespace
