#!/usr/bin/python3
"""What alert-monitor writes at start-up, when the text it echoes is hostile.

The banner and the start-up error report echo the configuration path, URLs
and the words of a broker; the log records them too. None of that may reach
a terminal as control characters, and no password may appear at all, not
even one pasted without percent-encoding into a URL that is then refused.
One case asks the local RabbitMQ (127.0.0.1:5672, guest/guest) for a vhost
whose name holds terminal controls: the broker's refusal quotes the name.

Usage: startup_output_test.py --build-dir BUILD [unittest options]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

from monitor_terminal import DEADLINE, MonitorLog

BINARY = None
CONTROLS = [b"\x1b", b"\x07", b"\x9b", "\u202e".encode()]


class StartupOutputTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="startup-output-e2e-")
        self.addCleanup(self.dir.cleanup)
        self.config = os.path.join(self.dir.name, "monitor.toml")
        with open(self.config, "w") as f:
            f.write("[agent]\n[display]\n")

    def run_monitor(self, *args):
        """Runs the monitor off any terminal; returns (status, stderr, new log text)."""
        log = MonitorLog()
        env = dict(os.environ, NO_COLOR="1", LANG="C.UTF-8")
        for name in ("RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "ZORVANE_CONFIG"):
            env.pop(name, None)
        done = subprocess.run([BINARY, *args], stdin=subprocess.DEVNULL, capture_output=True,
                              env=env, timeout=DEADLINE)
        return done.returncode, done.stderr, log.text().encode()

    def assert_no_controls(self, *texts):
        """No control in the texts; the legend's own colours on stderr are left out."""
        for text in texts:
            legend = text.find(b"\x1b[1mAlert Monitor")
            if legend >= 0:
                text = text[:legend] + text[text.find(b"\n\n", text.find(b"NEWS = ")):]
            for control in CONTROLS:
                self.assertNotIn(control, text, text)

    def test_broker_refusal_quoting_a_hostile_vhost_is_escaped(self):
        # ESC ] 0 ; title BEL ESC [ 31m: would set the window title and turn
        # the terminal red.
        url = "amqp://guest:guest@127.0.0.1:5672/%1B%5D0%3Bowned%07%1B%5B31m"
        status, err, log = self.run_monitor("-c", self.config, "--rabbitmq-url", url)
        self.assertEqual(status, 1, err)
        self.assertIn(b"Error: Failed to create alert consumer", err)
        self.assertIn(b"\\x1b]0;owned\\x07\\x1b[31m", err, "the broker's words, made visible")
        self.assert_no_controls(err, log)

    def test_pasted_passwords_are_masked_although_the_url_is_refused(self):
        for url, secrets in [
            ("amqp://guest:pa/ss#w?rd@127.0.0.1:5672/", ["pa/ss", "w?rd"]),
            ("amqp://guest:p@ss/w@rd@127.0.0.1:5672/%2f", ["p@ss", "w@rd"]),
            ("amqp://guest:node-one@127.0.0.1:1/,amqp://guest:node-two@127.0.0.1:5672/",
             ["node-one", "node-two"]),
        ]:
            with self.subTest(url=url):
                status, err, log = self.run_monitor("-c", self.config, "--rabbitmq-url", url)
                self.assertNotEqual(status, 0, err)
                self.assertIn(b"Connection: RabbitMQ (amqp://guest:***@127.0.0.1:", err)
                for secret in secrets:
                    self.assertNotIn(secret.encode(), err)
                    self.assertNotIn(secret.encode(), log)

    def test_websocket_password_is_masked_and_config_path_escaped(self):
        path = os.path.join(self.dir.name, "\x1b[2J\u202emonitor.toml")
        with open(path, "w") as f:
            f.write("[agent]\n[display]\n")
        status, err, log = self.run_monitor(
            "-c", path, "--websocket-url", "ws://user:ws-pa/ss#x@127.0.0.1:1/alerts",
            "--api-key", "key-secret")
        # Off a terminal, start-up ends at raw mode.
        self.assertEqual(status, 1, err)
        self.assertIn(b"Connection: WebSocket (ws://user:***@127.0.0.1:1/alerts (with auth))", err)
        self.assertIn(b"Config: " + self.dir.name.encode() + b"/\\x1b[2J\\u{202e}monitor.toml", err)
        self.assert_no_controls(err, log)
        for secret in (b"ws-pa", b"ss#x", b"key-secret"):
            self.assertNotIn(secret, err)
            self.assertNotIn(secret, log)

    def test_missing_config_path_is_escaped_in_the_report(self):
        status, err, _ = self.run_monitor("-c", os.path.join(self.dir.name, "\x1b]0;t\x07.toml"))
        self.assertEqual(status, 1, err)
        self.assertIn(b"Error: Failed to load config from ", err)
        self.assert_no_controls(err)


def main():
    global BINARY
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.join(os.path.abspath(args.build_dir), "tools", "alert-monitor-tui",
                          "alert-monitor")
    if not os.access(BINARY, os.X_OK):
        sys.exit(f"no alert-monitor binary at {BINARY}")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
