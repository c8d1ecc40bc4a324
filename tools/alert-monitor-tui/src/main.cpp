// alert-monitor: real-time terminal display of trading alerts.
#include <unistd.h>

#include <csignal>

#include "alert_monitor_tui/app.h"

int main(int argc, char** argv) {
  // A peer or terminal that went away shows up as a write error, which every
  // writer handles, instead of ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  return alert_monitor_tui::app::run_process(argc, argv, environ);
}
