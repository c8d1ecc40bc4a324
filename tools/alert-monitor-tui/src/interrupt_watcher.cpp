#include "alert_monitor_tui/interrupt_watcher.h"

#include <csignal>
#include <memory>

#include <boost/asio/error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

namespace alert_monitor_tui::app {

void start_interrupt_watcher(const boost::asio::any_io_executor& executor,
                             alert_monitor_core::events::ShutdownSender shutdown) {
  auto signals = std::make_shared<boost::asio::signal_set>(boost::asio::make_strand(executor));
  // Registering here, not in the waiting task, means a SIGINT that arrives
  // before the wait begins is queued for it instead of ending the process.
  boost::system::error_code error;
  signals->add(SIGINT, error);
  if (error) {
    spdlog::error("Failed to listen for Ctrl+C: {}", error.message());
    return;
  }
  signals->async_wait(
      [signals, shutdown = std::move(shutdown)](const boost::system::error_code& wait_error, int) {
        if (wait_error == boost::asio::error::operation_aborted) return;  // runtime shutting down
        if (wait_error) {
          spdlog::error("Failed to listen for Ctrl+C: {}", wait_error.message());
          return;
        }
        spdlog::info("Shutdown signal received");
        if (shutdown.receiver_count() > 0) shutdown.send(true);
      });
}

}  // namespace alert_monitor_tui::app
