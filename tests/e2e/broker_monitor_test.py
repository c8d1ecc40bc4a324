#!/usr/bin/python3
"""The real alert-monitor on the real broker, in a tmux pseudo-terminal.

The monitor declares its own queue on the alerts exchange; `alert-feed
publish` puts evaluated alerts on that exchange; every one of them must reach
the box (the footer counts the held rows) and be acknowledged. An
undecodable message is rejected to the dead-letter queue and the monitor goes
on. The broker password is shown as *** and never reaches the log.

The queue and its dead-letter queue are deleted afterwards. The test uses the
default alerts exchange, so it must not run beside other broker tests
(ctest RESOURCE_LOCK rabbitmq).

Usage: broker_monitor_test.py --feed PATH/alert-feed --monitor PATH/alert-monitor
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from monitor_terminal import DEADLINE, MonitorLog, Terminal, delete_monitor_queues, wait_until

FEED = None
MONITOR = None
BROKER = "amqp://guest:guest@127.0.0.1:5672/"
EXCHANGE = "zorvane.alerts.evaluated"

DATA_LINE = re.compile(r"│ \(\d\d:\d\d:\d\d\)  [HLVTBS] \S+")


def write_config(directory):
    with open(os.path.join(directory, "alert-monitor.toml"), "w") as f:
        f.write(f"""[agent]
id = "broker-e2e"

[rabbitmq]
url = "{BROKER}"
alerts_exchange = "{EXCHANGE}"
prefetch_count = 10

[display]
display_lines = 4
display_mode = "standard"
audio_alerts = false
update_interval_ms = 200
""")


def publish(*args):
    done = subprocess.run([FEED, "publish", "--rabbitmq-url", BROKER, "--exchange", EXCHANGE,
                           "--rate", "0", *args],
                          capture_output=True, text=True, timeout=DEADLINE * 2)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


class BrokerMonitorTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="broker-monitor-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)

    def test_published_alerts_reach_the_box(self):
        write_config(self.directory)
        log = MonitorLog()
        terminal = Terminal(MONITOR, self.directory, "--config", "alert-monitor.toml")
        self.addCleanup(terminal.close)

        queue = wait_until(lambda: re.search(r"Connected to RabbitMQ, consuming from (\S+)",
                                             log.text()), "the consumer to connect").group(1)
        self.addCleanup(delete_monitor_queues, BROKER, queue)
        self.assertTrue(queue.startswith(EXCHANGE + ".alert-monitor-terminal"), queue)
        self.assertIn("Connection: RabbitMQ (amqp://guest:***@127.0.0.1:5672/)", terminal.screen())

        publish("--count", "25")
        wait_until(lambda: "25 alerts (standard)" in terminal.screen(),
                   "the footer to count 25 alerts")
        self.assertEqual(len(DATA_LINE.findall(terminal.screen())), 4, terminal.screen())

        # An undecodable body is rejected; the next alert still arrives.
        with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as lines:
            lines.write('{"symbol": "BROKEN"\n')
        self.addCleanup(lambda: os.unlink(lines.name))
        publish("--file", lines.name)
        publish("--count", "1")
        wait_until(lambda: "26 alerts (standard)" in terminal.screen(),
                   "the alert after the undecodable one")
        self.assertIn("Failed to parse evaluated alert", log.text())

        status = terminal.quit()
        self.assertEqual(status, 0, terminal.screen())
        self.assertIn("Alert Monitor stopped", terminal.screen())
        self.assertNotIn("guest:guest", log.text())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--feed", required=True)
    parser.add_argument("--monitor", required=True)
    args, rest = parser.parse_known_args()
    FEED, MONITOR = args.feed, args.monitor
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
