#include "alert_monitor_tui/interrupt_watcher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <exception>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using alert_monitor_core::events::ShutdownSender;

// Each stop signal raised in this process reaches the watcher instead of
// ending the test, and raises the flag that the consumer's receiver watches.
// A second signal is taken as well and changes nothing.
TEST(InterruptWatcher, StopSignalsSetTheShutdownFlagOnce) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    asio::io_context context;
    ShutdownSender shutdown(context.get_executor());
    auto receiver = shutdown.subscribe();
    alert_monitor_tui::app::start_interrupt_watcher(context.get_executor(), shutdown);
    ASSERT_EQ(std::raise(signal), 0);

    int changes = 0;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          if (!co_await receiver.changed()) co_return;
          ++changes;
          // A second signal while stopping: still taken over, so the
          // process is not ended by it.
          std::raise(signal == SIGINT ? SIGTERM : SIGINT);
        },
        [&](std::exception_ptr) { context.stop(); });
    context.run_for(30s);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(receiver.get());
  }
}

}  // namespace
