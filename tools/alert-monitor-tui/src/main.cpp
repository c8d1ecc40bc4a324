// alert-monitor: real-time terminal display of trading alerts.
#include <unistd.h>

#include "alert_monitor_tui/app.h"

int main(int argc, char** argv) { return alert_monitor_tui::app::run_process(argc, argv, environ); }
