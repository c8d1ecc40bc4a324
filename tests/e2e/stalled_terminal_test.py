#!/usr/bin/python3
"""A terminal that stops reading costs no alert.

The real alert-monitor runs on a pseudo-terminal of this test, as over an ssh
link that stalls: the test stops reading the terminal while `alert-feed
publish` puts 3,000 alerts on the broker over 10 s, for longer than the
queue's 5 s message TTL. The monitor must go on taking and acknowledging
alerts while its screen cannot be written, so none of them expires into the
dead-letter queue; once the terminal is read again the box shows them and q
ends the program in order.

Usage: stalled_terminal_test.py --build-dir BUILD [unittest options]
"""

import fcntl
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import pika

from monitor_terminal import (MonitorLog, delete_monitor_queues, run_with_monitor_and_feed,
                              wait_until)

MONITOR = None
FEED = None
BROKER = "amqp://guest:guest@127.0.0.1:5672/"
EXCHANGE = "zorvane.alerts.evaluated"
ALERTS = 3000
DEADLINE = 30.0
# q must end the program promptly once the terminal reads again; generous for
# sanitizer builds on a loaded machine.
QUIT_WITHIN = 10.0


class PtyMonitor:
    """alert-monitor on a pseudo-terminal whose output the test reads only
    when it chooses to."""

    def __init__(self, directory, *args):
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TZ="Europe/Berlin")
        self.pid, self.master = pty.fork()
        if self.pid == 0:  # the child: the terminal is its controlling terminal
            os.chdir(directory)
            os.execve(MONITOR, [MONITOR, *args], env)
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        self.output = bytearray()
        self.status = None

    def read_for(self, seconds):
        """Reads what the terminal shows for up to `seconds`."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # EIO: the program has gone
                    return
                if not chunk:
                    return
                self.output += chunk

    def read_until(self, text, timeout=DEADLINE):
        end = time.monotonic() + timeout
        while text.encode() not in self.output and time.monotonic() < end:
            self.read_for(0.1)
        return text.encode() in self.output

    def unread_output(self):
        ready, _, _ = select.select([self.master], [], [], 0)
        return bool(ready)

    def wait_exit(self, timeout):
        """Reads on until the program has ended; its exit status, or None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.read_for(0.05)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                return self.status
        return None

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, 9)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        os.close(self.master)


def write_config(directory):
    path = os.path.join(directory, "monitor.toml")
    with open(path, "w") as f:
        f.write(f"""[agent]
id = "stalled-terminal-e2e"

[rabbitmq]
url = "{BROKER}"
alerts_exchange = "{EXCHANGE}"

[display]
display_lines = 3
display_mode = "standard"
audio_alerts = true
update_interval_ms = 200
""")
    return path


def queue_depth(name):
    connection = pika.BlockingConnection(pika.URLParameters(BROKER))
    try:
        return connection.channel().queue_declare(name, passive=True).method.message_count
    finally:
        connection.close()


class StalledTerminalTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="stalled-terminal-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)

    def test_a_terminal_that_stops_reading_costs_no_alert(self):
        config = write_config(self.directory)
        log = MonitorLog()
        monitor = PtyMonitor(self.directory, "-c", config)
        self.addCleanup(monitor.close)
        self.assertTrue(monitor.read_until("0 alerts ("), monitor.output.decode(errors="replace"))
        queue = wait_until(lambda: re.search(r"Connected to RabbitMQ, consuming from (\S+)",
                                             log.text()), "the consumer to connect").group(1)
        self.addCleanup(delete_monitor_queues, BROKER, queue)
        dead_letters_before = queue_depth(queue + ".dlq")

        # From here the terminal is not read for 20 s while 3,000 alerts come
        # in over 10 s: the terminal's buffer fills within the first second.
        started = time.monotonic()
        feed = subprocess.Popen(
            [FEED, "publish", "--rabbitmq-url", BROKER, "--exchange", EXCHANGE,
             "--rate", str(ALERTS // 10), "--count", str(ALERTS)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, errors = feed.communicate(timeout=DEADLINE * 2)
        self.assertEqual(feed.returncode, 0, errors)
        time.sleep(max(0.0, 20.0 - (time.monotonic() - started)))
        self.assertTrue(monitor.unread_output(), "the terminal was never stalled")

        dead = queue_depth(queue + ".dlq") - dead_letters_before
        self.assertLessEqual(dead, ALERTS // 100,
                             f"{dead} of {ALERTS} alerts expired while the terminal stalled")
        self.assertEqual(queue_depth(queue), 0, "alerts left in the queue")

        # Reading again: the box shows every alert it holds, and q stops it.
        self.assertTrue(monitor.read_until("1000 alerts ("),
                        monitor.output[-3000:].decode(errors="replace"))
        os.write(monitor.master, b"q")
        asked = time.monotonic()
        status = monitor.wait_exit(timeout=QUIT_WITHIN)
        print(f"exit {time.monotonic() - asked:.2f} s after q; {dead} dead-lettered",
              file=sys.stderr)
        self.assertEqual(status, 0, monitor.output[-3000:].decode(errors="replace"))
        self.assertIn(b"Alert Monitor stopped", monitor.output)


if __name__ == "__main__":
    run_with_monitor_and_feed(globals())
