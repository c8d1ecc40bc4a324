#!/usr/bin/python3
"""Nothing missed: the alerts published while the monitor was not looking.

The real alert-monitor on the real broker, in a vhost of the test's own, in a
tmux pane. A steady publisher puts uniquely named alerts on the alerts
exchange while a fault happens in the middle; the footer must then count
every alert published, each once:

- own queue, the broker closes the monitor's connection;
- own queue, the monitor is stopped (SIGSTOP) for 12 s, long past the
  queue's 5 s message TTL: what expired comes back from the dead-letter
  queue as late rows;
- history stream with --since: what was published before the start is shown
  first, as late rows;
- history stream, the broker closes the connection: the monitor resumes
  after the last record it took.

Two start-up cases share the vhost: a broker user that may not declare
anything gets a start-up error (status 1, "Error: "), and a second monitor
started while the first is away takes a queue of its own rather than half
of the first one's.

Usage: missed_alerts_test.py --build-dir BUILD
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

import pika

from monitor_terminal import (DEADLINE, MonitorLog, Terminal, monitor_pid, run_with_monitor_and_feed,
                              wait_until)

MONITOR = None
FEED = None
VHOST = f"missed-{uuid.uuid4().hex[:8]}"
BROKER = f"amqp://guest:guest@127.0.0.1:5672/{VHOST}"
EXCHANGE = "zorvane.alerts.evaluated"
RATE = 20  # alerts a second

FOOTER_COUNT = re.compile(r"(\d+) alerts \(")
LATE_ROW = re.compile(r"│ \[\d\d:\d\d:\d\d\]  [HLVTBS] ")


def rabbitmqctl(*args):
    done = subprocess.run(["rabbitmqctl", *args], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"rabbitmqctl {' '.join(args)}: {done.stdout}{done.stderr}")
    return done.stdout


def alert_body(symbol):
    now = time.time()
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + f".{int(now % 1 * 1e6):06d}Z"
    return json.dumps({
        "symbol": symbol, "timestamp": stamp, "alert_type": "hod_break", "price": 87.12,
        "volume": 9873798, "volume_ratio": 9.75, "session": "regular",
        "details": {"type": "hod_break", "previous_hod": 86.0, "percent_above_hod": 1.3,
                    "break_count": 4},
        "quality_tier": "A", "recommendation": "TAKE", "confidence_score": 0.5,
        "reasoning": [], "evaluation_latency_us": 1}).encode()


class Publisher:
    """Publishes `count` alerts at RATE a second on a thread of its own."""

    def __init__(self, count, prefix):
        self.count = count
        self.prefix = prefix
        self.sent = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        connection = pika.BlockingConnection(pika.URLParameters(BROKER))
        channel = connection.channel()
        start = time.monotonic()
        for i in range(self.count):
            delay = start + i / RATE - time.monotonic()
            if delay > 0:
                connection.sleep(delay)
            channel.basic_publish(EXCHANGE, "", alert_body(f"{self.prefix}{i:04d}"))
            self.sent = i + 1
        connection.close()

    def wait(self):
        self.thread.join(timeout=DEADLINE + self.count / RATE)
        assert not self.thread.is_alive(), "the publisher did not finish"


def close_vhost_connections():
    """Closes every connection of the test's vhost at the broker (the
    publisher uses a connection of its own only while it runs)."""
    listed = rabbitmqctl("list_connections", "pid", "vhost", "client_properties", "--quiet",
                         "--no-table-headers")
    closed = 0
    for line in listed.splitlines():
        parts = line.split("\t")
        if len(parts) >= 2 and parts[1] == VHOST and "Pika" not in line:
            rabbitmqctl("close_connection", parts[0], "closed by the test")
            closed += 1
    return closed


def footer_count(terminal):
    # The last footer on screen: a stop from outside may leave a stale box
    # above the live one.
    found = FOOTER_COUNT.findall(terminal.screen())
    return int(found[-1]) if found else -1


class MissedAlertsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rabbitmqctl("add_vhost", VHOST)
        rabbitmqctl("set_permissions", "-p", VHOST, "guest", ".*", ".*", ".*")

    @classmethod
    def tearDownClass(cls):
        rabbitmqctl("delete_vhost", VHOST)

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="missed-alerts-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)

    def start(self, extra_rabbitmq="", url=BROKER, *args):
        with open(os.path.join(self.directory, "alert-monitor.toml"), "w") as f:
            f.write(f"""[agent]
id = "missed-e2e"

[rabbitmq]
url = "{url}"
alerts_exchange = "{EXCHANGE}"
prefetch_count = 10
{extra_rabbitmq}

[display]
display_lines = 4
display_mode = "compact"
max_alerts = 1000
audio_alerts = false
update_interval_ms = 200
""")
        # A status left by an earlier run in this directory would read as
        # this run's.
        status = os.path.join(self.directory, "monitor.status")
        if os.path.exists(status):
            os.unlink(status)
        terminal = Terminal(MONITOR, self.directory, "--config", "alert-monitor.toml", *args)
        self.addCleanup(terminal.close)
        return terminal

    def connected(self, log):
        return wait_until(lambda: re.search(r"Connected to RabbitMQ, consuming from (\S+)",
                                            log.text()), "the consumer to connect").group(1)

    def expect_count(self, terminal, expected, timeout=DEADLINE + 60):
        try:
            wait_until(lambda: footer_count(terminal) >= expected, f"{expected} alerts",
                       timeout=timeout)
        except AssertionError:
            self.fail(f"counted {footer_count(terminal)} of {expected}:\n{terminal.screen()}")
        # Nothing shown twice: the count stays.
        time.sleep(1.0)
        self.assertEqual(footer_count(terminal), expected, terminal.screen())

    def test_every_alert_arrives_through_each_fault(self):
        cases = [
            ("own queue, connection closed", "", "close"),
            ("own queue, stopped for 12 s", "", "stop"),
            ("stream, connection closed",
             f'history_stream = "missed-stream-{uuid.uuid4().hex[:6]}"', "close"),
        ]
        for name, extra, fault in cases:
            with self.subTest(name):
                log = MonitorLog()
                terminal = self.start(extra)
                self.connected(log)
                prefix = "C" if fault == "close" else "S"
                publisher = Publisher(200, prefix)
                wait_until(lambda: publisher.sent >= 60, "60 alerts published")
                if fault == "close":
                    self.assertGreaterEqual(close_vhost_connections(), 1)
                else:
                    pid = monitor_pid(terminal)
                    os.kill(pid, signal.SIGSTOP)
                    time.sleep(12)
                    os.kill(pid, signal.SIGCONT)
                publisher.wait()
                self.expect_count(terminal, 200)
                self.assertEqual(terminal.quit(), 0, terminal.screen())

    def test_since_shows_the_streams_history_first(self):
        stream = f"missed-history-{uuid.uuid4().hex[:6]}"
        extra = f'history_stream = "{stream}"'
        # The stream exists once a monitor has declared it; the alerts
        # published before the next start are its history.
        log = MonitorLog()
        first = self.start(extra)
        self.connected(log)
        self.assertEqual(first.quit(), 0, first.screen())
        Publisher(30, "H").wait()

        log = MonitorLog()
        terminal = self.start(extra, BROKER, "--since", "5m")
        self.connected(log)
        self.expect_count(terminal, 30)
        screen = terminal.screen()
        self.assertEqual(len(LATE_ROW.findall(screen)), 4, screen)
        self.assertNotIn("catching up", screen)
        # Live from here on.
        Publisher(5, "L").wait()
        self.expect_count(terminal, 35)
        self.assertEqual(len(LATE_ROW.findall(terminal.screen())), 0, terminal.screen())
        self.assertEqual(terminal.quit(), 0, terminal.screen())

    def test_start_up_cases(self):
        # --since without a stream to read it from.
        terminal = self.start("", BROKER, "--since", "5m")
        status = wait_until(lambda: terminal.exit_status() is not None and [terminal.exit_status()],
                            "the monitor to exit")[0]
        self.assertEqual(status, 1, terminal.screen())
        self.assertIn("Error: --since needs [rabbitmq] history_stream", terminal.screen())

        # A user that may not declare the exchange or the queue.
        user = f"noconf-{uuid.uuid4().hex[:6]}"
        rabbitmqctl("add_user", user, "secret")
        self.addCleanup(rabbitmqctl, "delete_user", user)
        rabbitmqctl("set_permissions", "-p", VHOST, user, "", ".*", ".*")
        terminal = self.start("", f"amqp://{user}:secret@127.0.0.1:5672/{VHOST}")
        status = wait_until(lambda: terminal.exit_status() is not None and [terminal.exit_status()],
                            "the monitor to exit")[0]
        screen = terminal.screen()
        self.assertEqual(status, 1, screen)
        self.assertIn("Error: Failed to setup fanout consumer queue", screen)
        self.assertIn("403 ACCESS_REF", screen)
        self.assertNotIn("Alert Monitor stopped", screen)

    def test_a_second_monitor_takes_a_queue_of_its_own(self):
        log = MonitorLog()
        first = self.start()
        queue = self.connected(log)
        # The first monitor is away (stopped, its connection closed): its
        # queue has no consumer when the second one looks for a queue.
        pid = monitor_pid(first)
        os.kill(pid, signal.SIGSTOP)
        try:
            self.assertGreaterEqual(close_vhost_connections(), 1)
            wait_until(lambda: consumers().get(queue) == 0, "the queue to lose its consumer")
            second_dir = tempfile.mkdtemp(prefix="missed-second-")
            self.addCleanup(shutil.rmtree, second_dir, ignore_errors=True)
            shutil.copy(os.path.join(self.directory, "alert-monitor.toml"), second_dir)
            second = Terminal(MONITOR, second_dir, "--config", "alert-monitor.toml")
            self.addCleanup(second.close)
            wait_until(lambda: consumers().get(queue) == 1, "the second monitor on the queue")
        finally:
            os.kill(pid, signal.SIGCONT)
        # The first comes back, finds its queue taken, and takes the next.
        wait_until(lambda: consumers().get(queue + "-1") == 1, "the first monitor on another queue")
        counts = consumers()
        self.assertEqual(counts.get(queue), 1, counts)
        Publisher(10, "T").wait()
        self.expect_count(first, 10)
        self.expect_count(second, 10)
        self.assertEqual(second.quit(), 0, second.screen())
        self.assertEqual(first.quit(), 0, first.screen())


def consumers():
    listed = rabbitmqctl("list_queues", "-p", VHOST, "name", "consumers", "--quiet",
                         "--no-table-headers")
    counts = {}
    for line in listed.splitlines():
        parts = line.split("\t")
        if len(parts) == 2:
            counts[parts[0]] = int(parts[1])
    return counts


if __name__ == "__main__":
    run_with_monitor_and_feed(globals())
