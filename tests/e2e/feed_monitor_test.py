#!/usr/bin/python3
"""The real alert-monitor against `alert-feed serve`, in a tmux pseudo-terminal.

- Rows appear in the box, breaking news merges into them (the ">>" headline
  line of standard mode), the feed's Pings are answered (the feed counts the
  Pongs), and q ends the monitor with status 0, which the feed sees as a close.
- With a wrong api_key the feed refuses the upgrade with 401 and the monitor
  keeps retrying (its log shows a second connection attempt); the key never
  reaches the log.

The monitor's log is the fixed file /tmp/alert-monitor.log, shared with any
other monitor on the machine: the test reads only what was appended after it
started and picks its own lines by the feed's port.

Usage: feed_monitor_test.py --feed PATH/alert-feed --monitor PATH/alert-monitor
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
import unittest

from feed_process import FeedServer
from monitor_terminal import MonitorLog, Terminal, wait_until

FEED = None
MONITOR = None

DATA_LINE = re.compile(r"│ \(\d\d:\d\d:\d\d\)  [HLVTBS] \S+")
NEWS_LINE = re.compile(r"│ {15}>> \S")


def write_config(directory, port, api_key):
    with open(os.path.join(directory, "alert-monitor.toml"), "w") as f:
        f.write(f"""[agent]
id = "feed-e2e"

[connection]
websocket_url = "ws://127.0.0.1:{port}/api/ws/alerts"
api_key = "{api_key}"

[display]
display_lines = 6
display_mode = "standard"
audio_alerts = false
update_interval_ms = 200
""")


class FeedMonitorTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="feed-monitor-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)

    def start(self, feed_args, monitor_key):
        feed = FeedServer(FEED, *feed_args)
        self.addCleanup(feed.stop)
        write_config(self.directory, feed.port, monitor_key)
        log = MonitorLog()
        terminal = Terminal(MONITOR, self.directory, "--config", "alert-monitor.toml")
        self.addCleanup(terminal.close)
        return feed, log, terminal

    def quit(self, terminal):
        self.assertEqual(terminal.quit(), 0, terminal.screen())
        self.assertIn("Alert Monitor stopped", terminal.screen())

    def test_rows_news_and_pongs(self):
        feed, log, terminal = self.start(
            ["--api-key", "e2e-key-1", "--rate", "4", "--ping-interval", "0.5",
             "--status-interval", "1", "--news-every", "2", "--seed", "5"], "e2e-key-1")

        screen = wait_until(lambda: (lambda s: len(DATA_LINE.findall(s)) >= 3 and s)(
            terminal.screen()), "three alert rows on screen")
        self.assertIn("ALERTS", screen)
        wait_until(lambda: NEWS_LINE.search(terminal.screen()), "a merged news headline")
        wait_until(lambda: re.search(r"Pong received \(\d+ of \d+ pings answered\)",
                                     feed.log_text()), "a Pong at the feed")
        self.assertIn("Received app-level ping, sending text pong", log.text())
        self.assertRegex(terminal.screen(), r"\d+ alerts \(standard\) - q")

        self.quit(terminal)
        wait_until(lambda: "closed by the client" in feed.log_text(), "the feed to see the close")
        self.assertNotIn("e2e-key-1", log.text())

    def test_wrong_api_key_is_refused_and_retried(self):
        feed, log, terminal = self.start(["--api-key", "e2e-right-key"], "e2e-wrong-key")
        attempt = f"Connecting to WebSocket: ws://127.0.0.1:{feed.port}/"
        # The monitor pauses 5 s between attempts.
        wait_until(lambda: log.text().count(attempt) >= 2, "a second connection attempt")
        self.assertIn("Reconnecting to WebSocket...", log.text())
        wait_until(lambda: feed.log_text().count("refused with 401") >= 2,
                   "the feed to refuse the second attempt")
        self.assertIsNone(DATA_LINE.search(terminal.screen()))
        self.assertNotIn("e2e-wrong-key", log.text())
        self.quit(terminal)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--feed", required=True)
    parser.add_argument("--monitor", required=True)
    args, rest = parser.parse_known_args()
    FEED, MONITOR = args.feed, args.monitor
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
