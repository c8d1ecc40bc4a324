#include "alert_monitor_tui/interrupt_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using alert_monitor_core::events::ShutdownSender;

// SIGINT raised in this process reaches the watcher instead of ending the
// test, and raises the flag that the consumer's receiver watches.
TEST(InterruptWatcher, SigintSetsTheShutdownFlag) {
  asio::io_context context;
  ShutdownSender shutdown(context.get_executor());
  auto receiver = shutdown.subscribe();
  alert_monitor_tui::app::start_interrupt_watcher(context.get_executor(), shutdown);
  ASSERT_EQ(std::raise(SIGINT), 0);

  bool changed = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> { changed = co_await receiver.changed(); },
      [&](std::exception_ptr) { context.stop(); });
  context.run_for(30s);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(receiver.get());
}

}  // namespace
