// HostLookup: results, errors, and a lookup stuck in the resolver that holds
// up nothing: neither a cancelled wait nor the destruction of the context.
#include "host_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace alert_monitor_core::ws_consumer {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Runs one wait of `lookup` on `io` for up to `limit`; the outcome, or
// nullopt when cancelled; `ended` says whether the wait ended at all.
std::optional<HostLookup::Outcome> wait_on(net::io_context& io, HostLookup& lookup, bool& ended,
                                           std::chrono::milliseconds limit = 5000ms) {
  std::optional<HostLookup::Outcome> got;
  ended = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        got = co_await lookup.wait();
        ended = true;
      },
      net::detached);
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  return got;
}

TEST(HostLookup, FindsAddressesAndReportsTheResolversError) {
  net::io_context io;
  bool ended = false;
  HostLookup numeric(io.get_executor(), "127.0.0.1", "8080");
  const auto found = wait_on(io, numeric, ended);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(found && *found);
  ASSERT_FALSE((*found)->empty());
  EXPECT_EQ((*found)->front(), net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 8080));

  HostLookup failing(io.get_executor(), "x", "1",
                     [](const std::string&, const std::string&) -> HostLookup::Outcome {
                       return std::string("Name or service not known");
                     });
  const auto failed = wait_on(io, failing, ended);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error(), "Name or service not known");
}

TEST(HostLookup, AStuckLookupHoldsUpNeitherACancelNorTheContextsEnd) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  const auto stuck = [released, &finished](const std::string&, const std::string&) {
    released.wait();
    ++finished;
    return HostLookup::Outcome(std::string("late"));
  };
  {
    net::io_context io;
    HostLookup cancelled(io.get_executor(), "stuck.example", "80", stuck);
    bool ended = false;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          const auto got = co_await cancelled.wait();
          EXPECT_FALSE(got.has_value());
          ended = true;
        },
        net::detached);
    io.run_for(100ms);
    EXPECT_FALSE(ended) << "the lookup is still stuck";
    cancelled.cancel();
    io.run_for(1s);
    EXPECT_TRUE(ended);

    // A second one whose wait is still pending when the context goes away,
    // as at exit: nothing waits for its thread.
    auto pending = std::make_shared<HostLookup>(io.get_executor(), "stuck.example", "80", stuck);
    net::co_spawn(
        io, [pending]() -> net::awaitable<void> { (void)co_await pending->wait(); }, net::detached);
    io.restart();
    io.run_for(50ms);
  }
  // Both threads finish after everything they were started from is gone.
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (finished < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished, 2);
}

}  // namespace
}  // namespace alert_monitor_core::ws_consumer
