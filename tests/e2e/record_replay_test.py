#!/usr/bin/python3
"""Record with the real alert-monitor, replay with alert-feed, compare the boxes.

A broker monitor records 200 evaluated alerts that `alert-feed publish` puts
on the broker (--record). The recording is then replayed twice:
`alert-feed publish --file` into the broker for a second broker monitor, and
`alert-feed serve --file` to a WebSocket monitor, which records what it gets
in turn. All three boxes must show the same rows and count the same 200
alerts; the recordings hold one line per message, are private (0600), and
`publish --file` refuses to put the WebSocket recording's server messages on
the broker, saying how many it skipped.

The broker part runs in a vhost of its own (made with rabbitmqctl and
deleted afterwards), so no other test's alerts reach these monitors.

Usage: record_replay_test.py --build-dir BUILD [unittest options]
"""

import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest
import uuid

from feed_process import FeedServer
from monitor_terminal import DEADLINE, MonitorLog, Terminal, run_with_monitor_and_feed, wait_until

FEED = None
MONITOR = None
EXCHANGE = "zorvane.alerts.evaluated"
COUNT = 200

DATA_LINE = re.compile(r"│ \(\d\d:\d\d:\d\d\)  [HLVTBS] .*│")
HELD = re.compile(r"(\d+) alerts \(")


def rabbitmqctl(*args):
    subprocess.run(["rabbitmqctl", "-q", *args], check=True, capture_output=True,
                   timeout=DEADLINE * 2)


def write_config(directory, name, connection):
    with open(os.path.join(directory, name), "w") as f:
        f.write(f"""[agent]
id = "record-e2e"

{connection}

[display]
display_lines = 12
display_mode = "compact"
audio_alerts = false
update_interval_ms = 100
""")


def rows(screen):
    return DATA_LINE.findall(screen)


class RecordReplayTest(unittest.TestCase):
    def setUp(self):
        # The feed builds WebSocket rows in its own time zone: the monitors'.
        os.environ["TZ"] = "Europe/Berlin"
        self.directory = tempfile.mkdtemp(prefix="record-replay-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        vhost = f"alert-monitor-record-{uuid.uuid4().hex[:8]}"
        rabbitmqctl("add_vhost", vhost)
        self.addCleanup(rabbitmqctl, "delete_vhost", vhost)
        rabbitmqctl("set_permissions", "-p", vhost, "guest", ".*", ".*", ".*")
        self.broker = f"amqp://guest:guest@127.0.0.1:5672/{vhost}"
        write_config(self.directory, "broker.toml",
                     f'[rabbitmq]\nurl = "{self.broker}"\nalerts_exchange = "{EXCHANGE}"')

    def publish(self, *args):
        done = subprocess.run([FEED, "publish", "--rabbitmq-url", self.broker,
                               "--exchange", EXCHANGE, *args],
                              capture_output=True, text=True, timeout=DEADLINE * 2)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done

    def monitor(self, config, *args):
        log = MonitorLog()
        terminal = Terminal(MONITOR, self.directory, "--config", config, *args)
        self.addCleanup(terminal.close)
        return log, terminal

    def broker_monitor(self, *args):
        log, terminal = self.monitor("broker.toml", *args)
        wait_until(lambda: "Connected to RabbitMQ, consuming from" in log.text(),
                   "the broker monitor to consume")
        return terminal

    def box_after(self, terminal, count):
        """The rows once the footer counts `count` alerts held."""
        screen = wait_until(lambda: (lambda s: f"{count} alerts (" in s and s)(terminal.screen()),
                            f"the footer to count {count} alerts")
        return rows(screen)

    def quit(self, terminal):
        self.assertEqual(terminal.quit(), 0, terminal.screen())

    def recording(self, name):
        path = os.path.join(self.directory, name)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_recording_replays_through_the_broker_and_websocket(self):
        # Record what the broker delivers.
        recorder = self.broker_monitor("--record", "broker.jsonl")
        self.assertIn("Recording: broker.jsonl", recorder.screen())
        self.publish("--rate", "0", "--count", str(COUNT), "--seed", "11")
        recorded_rows = self.box_after(recorder, COUNT)
        self.assertEqual(len(recorded_rows), 12, recorder.screen())
        self.quit(recorder)
        lines = self.recording("broker.jsonl")
        self.assertEqual(len(lines), COUNT)
        self.assertEqual({line["source"] for line in lines}, {"amqp"})
        self.assertTrue(all(isinstance(line["message"], dict) for line in lines))

        # The recording into the broker again, for a monitor that does not record.
        replayed = self.broker_monitor()
        self.publish("--rate", "1000", "--file", os.path.join(self.directory, "broker.jsonl"))
        self.assertEqual(self.box_after(replayed, COUNT), recorded_rows)
        self.quit(replayed)

        # The recording served over WebSocket, at its recorded pace.
        feed = FeedServer(FEED, "--file", os.path.join(self.directory, "broker.jsonl"),
                          "--ping-interval", "0", "--status-interval", "0")
        self.addCleanup(feed.stop)
        write_config(self.directory, "ws.toml",
                     f'[connection]\nwebsocket_url = "{feed.url()}"')
        _, viewer = self.monitor("ws.toml", "--record", "ws.jsonl")
        self.assertEqual(self.box_after(viewer, COUNT), recorded_rows)
        self.quit(viewer)
        ws_lines = self.recording("ws.jsonl")
        self.assertEqual(len(ws_lines), COUNT)
        self.assertEqual({(line["source"], line["message"]["type"]) for line in ws_lines},
                         {("websocket", "Alert")})

        # Server messages are no broker bodies: publish skips them, saying so.
        skipped = self.publish("--rate", "0", "--file", os.path.join(self.directory, "ws.jsonl"))
        self.assertIn("published 0 message(s)", skipped.stdout)
        self.assertIn(f"skipped {COUNT} WebSocket message(s) of the recording", skipped.stderr)


if __name__ == "__main__":
    run_with_monitor_and_feed(globals())
