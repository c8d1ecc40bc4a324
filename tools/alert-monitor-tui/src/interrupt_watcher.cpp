#include "alert_monitor_tui/interrupt_watcher.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <boost/asio/error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <memory>

namespace alert_monitor_tui::app {

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

struct Watcher {
  explicit Watcher(const boost::asio::any_io_executor& executor,
                   alert_monitor_core::events::ShutdownSender flag)
      : signals(boost::asio::make_strand(executor)), shutdown(std::move(flag)) {}

  boost::asio::signal_set signals;
  alert_monitor_core::events::ShutdownSender shutdown;
  bool signalled = false;
};

// Waits for the next signal; keeps waiting after the first, so the signals
// stay taken over while the program stops.
void wait_for_signal(std::shared_ptr<Watcher> watcher) {
  watcher->signals.async_wait([watcher](const boost::system::error_code& error, int) {
    if (error == boost::asio::error::operation_aborted) return;  // runtime shutting down
    if (error) {
      spdlog::error("Failed to listen for Ctrl+C: {}", error.message());
      return;
    }
    if (!watcher->signalled) {
      watcher->signalled = true;
      spdlog::info("Shutdown signal received");
      if (watcher->shutdown.receiver_count() > 0) watcher->shutdown.send(true);
    }
    wait_for_signal(watcher);
  });
}

}  // namespace

void start_interrupt_watcher(const boost::asio::any_io_executor& executor,
                             alert_monitor_core::events::ShutdownSender shutdown) {
  auto watcher = std::make_shared<Watcher>(executor, std::move(shutdown));
  // Registering here, not in the waiting task, means a signal that arrives
  // before the wait begins is queued for it instead of ending the process.
  bool watching = false;
  for (const int signal : STOP_SIGNALS) {
    boost::system::error_code error;
    watcher->signals.add(signal, error);
    if (error) {
      spdlog::error("Failed to listen for Ctrl+C: {}", error.message());
    } else {
      watching = true;
    }
  }
  if (watching) wait_for_signal(std::move(watcher));
}

void hold_stop_signals() noexcept {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : STOP_SIGNALS) sigaddset(&held, signal);
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

}  // namespace alert_monitor_tui::app
