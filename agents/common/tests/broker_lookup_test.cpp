// The broker's name lookup: bounded by the step's deadline and left at once
// when the connection stops, however long the resolver takes.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../src/amqp/host_lookup.h"

namespace {

using namespace std::chrono_literals;
using zorvane_common::amqp::Result;
using zorvane_common::amqp::detail::HostAddresses;
using zorvane_common::amqp::detail::lookup_host;
using zorvane_common::amqp::detail::numeric_host;
using zorvane_common::amqp::detail::system_lookup;
using Clock = std::chrono::steady_clock;

// A resolver that hangs until released, and says when it has returned.
struct HangingResolver {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool returned = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  auto resolver() const {
    return [state = state](const std::string&, const std::string&) -> Result<HostAddresses> {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return state->released; });
      state->returned = true;
      state->changed.notify_all();
      return HostAddresses{};
    };
  }
  // Lets the thread left behind end before the test does.
  ~HangingResolver() {
    std::unique_lock lock(state->mutex);
    state->released = true;
    state->changed.notify_all();
    state->changed.wait_for(lock, 5s, [&] { return state->returned; });
  }
};

TEST(BrokerHostLookup, AHangingResolverEndsAtTheDeadline) {
  const HangingResolver hanging;
  const auto start = Clock::now();
  auto found = lookup_host(
      "broker.example", 5672, start + 300ms, "no answer within 300 ms", -1, [] { return false; },
      "abandoned", hanging.resolver());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "could not resolve host broker.example: no answer within 300 ms");
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(BrokerHostLookup, AStopLeavesAHangingLookupAtOnce) {
  const HangingResolver hanging;
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake_fd, 0);
  std::atomic<bool> stopped{false};
  auto waiting = std::async(std::launch::async, [&] {
    return lookup_host(
        "broker.example", 5672, Clock::now() + 60s, "no answer within 60000 ms", wake_fd,
        [&] { return stopped.load(); }, "connection attempt abandoned", hanging.resolver());
  });
  // A wake-up that is not a stop (other work queued) does not end the wait.
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(wake_fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);

  const auto stop = Clock::now();
  stopped = true;
  ASSERT_EQ(::write(wake_fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - stop, 1s);
  const auto found = waiting.get();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "connection attempt abandoned");
  ::close(wake_fd);
}

TEST(BrokerHostLookup, FindsAddressesAndNamesFailures) {
  auto found = lookup_host(
      "127.0.0.1", 5672, Clock::now() + 10s, "no answer", -1, [] { return false; }, "abandoned");
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_FALSE(found->empty());
  EXPECT_EQ(numeric_host(found->front()), "127.0.0.1");

  auto refused = system_lookup("no-such-host.invalid", "5672");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("could not resolve host no-such-host.invalid: ", 0), 0u)
      << refused.error().text;
}

}  // namespace
