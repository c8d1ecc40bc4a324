#!/usr/bin/python3
"""alert-monitor --output jsonl as a script sees it, and a run without a
configuration file.

The real binary runs with standard input /dev/null and standard output a
pipe (or a file), fed by the scripted WebSocket server on 127.0.0.1. Each
alert at or above the tier filter arrives as one JSON line; the banner and
the legend stay on standard error. Closing the reading end of the pipe ends
the program with status 0 at the next alert; SIGTERM ends it as well.

The pipe run has no configuration file anywhere: the WebSocket URL comes
from the environment, and the banner says the built-in defaults are used.

Usage: pipe_output_test.py --build-dir BUILD [unittest options]
"""

import json
import os
import re
import selectors
import signal
import subprocess
import tempfile
import time
import unittest

import ws_monitor_test as ws
from monitor_terminal import MonitorLog, wait_until

DEADLINE = ws.DEADLINE
KEYS = ["time", "symbol", "alert_type", "tier", "price", "change_percent", "volume",
        "volume_ratio", "country", "float_shares", "short_percent", "news_headline",
        "news_keywords", "recommendation", "source", "late"]


def read_lines(stream, count):
    """The first `count` lines of a pipe, read within the deadline."""
    selector = selectors.DefaultSelector()
    selector.register(stream, selectors.EVENT_READ)
    data = b""
    end = time.monotonic() + DEADLINE
    while data.count(b"\n") < count:
        left = end - time.monotonic()
        if left <= 0 or not selector.select(left):
            raise AssertionError(f"timed out waiting for {count} lines: {data!r}")
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            raise AssertionError(f"the output ended after {data!r}")
        data += chunk
    return data.decode().split("\n")[:count]


class PipeOutputTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="pipe-output-e2e-")
        self.addCleanup(self.dir.cleanup)
        self.trigger = os.path.join(self.dir.name, "send-more")

    def start_server(self, steps):
        server = ws.Server(self.dir.name, steps + [{"wait_text": "never"}])
        self.addCleanup(server.stop)
        return f"ws://127.0.0.1:{server.port}/alerts"

    def run_monitor(self, args, env, stdout):
        process = subprocess.Popen([ws.BINARY, "--output", "jsonl", *args], cwd=self.dir.name,
                                   env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=subprocess.PIPE)

        def end():
            if process.poll() is None:
                process.kill()
                process.wait(timeout=DEADLINE)
            process.stderr.close()
        self.addCleanup(end)
        return process

    def clean_env(self, **extra):
        """No configuration file anywhere the program looks for one."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("ZORVANE_CONFIG", "WEBSOCKET_URL", "RABBITMQ_URL", "API_KEY", "TMUX")}
        home = os.path.join(self.dir.name, "home")
        os.makedirs(home, exist_ok=True)
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), LANG="C.UTF-8",
                   TZ=ws.TZ, NO_COLOR="1", **extra)
        return env

    def test_three_alerts_three_lines_then_a_closed_pipe_ends_with_status_zero(self):
        if os.path.exists("/etc/alert-monitor/alert-monitor.toml"):
            self.skipTest("this machine has a system configuration file")
        url = self.start_server([
            {"text": ws.row("AAA", "A", country="US", float_shares=12300000,
                            news_headline='Say "hi"\n\u001b[2J', breaking_news_keywords=["fda"],
                            has_breaking_news=True)},
            {"text": ws.row("LOW", "C")},
            {"text": ws.row("BBB", "B", code="L", alert_type="lod_break", price=3.25, move=-1.5)},
            {"text": ws.row("CCC", "B")},
            {"wait_file": self.trigger},
            {"text": ws.row("DDD", "A")},
        ])
        log = MonitorLog()
        monitor = self.run_monitor(["--tier", "B"], self.clean_env(WEBSOCKET_URL=url),
                                   subprocess.PIPE)

        lines = read_lines(monitor.stdout, 3)
        objects = [json.loads(line) for line in lines]
        for value in objects:
            self.assertEqual(list(value), KEYS)
        self.assertEqual([v["symbol"] for v in objects], ["AAA", "BBB", "CCC"])
        self.assertEqual(objects[0], {
            "time": "2024-03-01T14:30:05+00:00", "symbol": "AAA", "alert_type": "hod_break",
            "tier": "A", "price": 12.5, "change_percent": 4.17, "volume": 1234567,
            "volume_ratio": 2.5, "country": "US", "float_shares": 12300000,
            "short_percent": None, "news_headline": 'Say "hi"\n\u001b[2J',
            "news_keywords": ["fda"], "recommendation": "TAKE", "source": "websocket",
            "late": False})
        self.assertEqual((objects[1]["alert_type"], objects[1]["price"],
                          objects[1]["change_percent"], objects[1]["country"]),
                         ("lod_break", 3.25, -1.5, None))

        # The reader goes away; the next alert finds the pipe closed.
        monitor.stdout.close()
        open(self.trigger, "w").close()
        self.assertEqual(monitor.wait(timeout=DEADLINE), 0)
        # Without colours the legend keeps its attributes (bold, dim).
        stderr = re.sub("\x1b\\[[0-9;]*m", "", monitor.stderr.read().decode())
        self.assertTrue(stderr.startswith(
            f"Starting Alert Monitor\nConfig: (none, built-in defaults)\n"
            f"Connection: WebSocket ({url})\n\n"), stderr)
        for line in ws.LEGEND:
            self.assertIn(line + "\n", stderr)
        self.assertTrue(stderr.endswith("\nAlert Monitor stopped\n"), stderr)
        self.assertIn("Standard output closed by its reader, stopping", log.text())

    def test_a_file_gets_the_lines_and_sigterm_stops(self):
        url = self.start_server([{"text": ws.row("ONE", "C")}])
        out_path = os.path.join(self.dir.name, "alerts.jsonl")
        with open(out_path, "wb") as out:
            monitor = self.run_monitor(["--websocket-url", url], self.clean_env(), out)

        def lines():
            with open(out_path) as f:
                return f.read().splitlines()
        wait_until(lambda: lines(), "the line in the file", DEADLINE)
        monitor.send_signal(signal.SIGTERM)
        self.assertEqual(monitor.wait(timeout=DEADLINE), 0)
        self.assertEqual([json.loads(line)["symbol"] for line in lines()], ["ONE"])


if __name__ == "__main__":
    ws.main()
