#!/usr/bin/python3
"""alert-monitor on the local broker against a message far over the size limit.

The real binary runs in a tmux pane, consuming its own queue with a broker URL
that carries a query (?heartbeat=30). A 4 MiB message put on that queue is
refused from its content header, never assembled: the peak resident size of
the process (VmHWM) stays under 20 MB in a build without sanitizers; a
sanitizer build holds far more from the start, so there the message may not
raise the peak by as much as its own size. The refusal is logged as every
oversized body is, and the monitor keeps running.

Usage: broker_bounds_test.py --build-dir BUILD [unittest options]
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
import unittest

import pika

from monitor_terminal import (MonitorLog, Terminal, delete_monitor_queues, is_sanitizer_build,
                              memory_bytes, monitor_pid, wait_until)

MONITOR = None
BROKER = "amqp://guest:guest@127.0.0.1:5672/"
MIB = 1 << 20


class BrokerBoundsTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="broker-bounds-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)

    def test_four_megabyte_body_is_refused_from_its_header(self):
        with open(os.path.join(self.directory, "alert-monitor.toml"), "w") as f:
            f.write(f"""[agent]
id = "broker-bounds-e2e"

[rabbitmq]
url = "{BROKER}?heartbeat=30"
alerts_exchange = "zorvane.alerts.evaluated"
prefetch_count = 10

[display]
display_lines = 3
""")
        log = MonitorLog()
        terminal = Terminal(MONITOR, self.directory, "--config", "alert-monitor.toml")
        self.addCleanup(terminal.close)
        queue = wait_until(lambda: re.search(r"Connected to RabbitMQ, consuming from (\S+)",
                                             log.text()), "the consumer to connect").group(1)
        self.addCleanup(delete_monitor_queues, BROKER, queue)
        pid = monitor_pid(terminal)
        # The peak restarts at the present size (where the kernel lets us).
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass
        before = memory_bytes(pid, "VmHWM")

        # Straight into the monitor's queue, so that no other queue on the
        # exchange gets it.
        body = ('{"symbol":"BIG","padding":"' + "x" * (4 * MIB) + '"}').encode()
        connection = pika.BlockingConnection(pika.URLParameters(BROKER))
        try:
            connection.channel().basic_publish("", queue, body)
        finally:
            connection.close()

        wait_until(lambda: re.search(r"Failed to parse evaluated alert: message too large: "
                                     r"(\d+) bytes, the limit is 1048576 bytes", log.text()),
                   "the refusal to be logged")
        peak = memory_bytes(pid, "VmHWM")
        print(f"\npeak resident before {before / MIB:.1f} MiB, after {peak / MIB:.1f} MiB",
              file=sys.stderr)
        if is_sanitizer_build(MONITOR):
            self.assertLess(peak - before, 4 * MIB)
        else:
            self.assertLess(peak, 20_000_000)
        self.assertIsNone(terminal.exit_status(), terminal.screen())
        self.assertEqual(terminal.quit(), 0, terminal.screen())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    args, rest = parser.parse_known_args()
    MONITOR = os.path.join(args.build_dir, "tools", "alert-monitor-tui", "alert-monitor")
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
