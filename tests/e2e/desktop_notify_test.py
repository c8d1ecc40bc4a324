#!/usr/bin/python3
"""Desktop notifications and the terminal title, in the program's raw output.

The real binary runs in tmux (so TMUX is set and every sequence must be
wrapped for passthrough) fed by the scripted WebSocket server; tmux's
pipe-pane hands over the bytes the program writes, before tmux interprets
them. A tier-B row and a tier-A row arrive once the pipe is in place: exactly
one notification, for the tier-A row; the title is pushed, names the last
tier-A alert, and is popped when the program stops.

Usage: desktop_notify_test.py --build-dir BUILD [unittest options]
"""

import os
import tempfile
import unittest

import ws_monitor_test as ws
from ws_monitor_test import Pane, Server, eventually, row, write_config

ESC = b"\x1b"


def for_tmux(sequence):
    return ESC + b"Ptmux;" + sequence.replace(ESC, ESC + ESC) + ESC + b"\\"


class DesktopNotifyTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="notify-e2e-")
        self.addCleanup(self.dir.cleanup)
        self.raw = os.path.join(self.dir.name, "raw-output")

    def raw_output(self):
        try:
            with open(self.raw, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def test_one_notification_for_the_tier_a_row_none_for_tier_b_and_the_title(self):
        trigger = os.path.join(self.dir.name, "send")
        self.server = Server(self.dir.name, [
            {"wait_file": trigger},
            {"text": row("BEE", "B")},
            {"text": row("AAPL", "A", price=187.2)},
            {"wait_text": "never"},
        ])
        self.addCleanup(self.server.stop)
        write_config(self.dir.name, mode="compact")  # no bell: audio_alerts = false
        url = f"ws://127.0.0.1:{self.server.port}/alerts"
        self.pane = Pane(self.dir.name, ["-c", "monitor.toml", "--websocket-url", url,
                                         "--notify", "osc9", "--title"])
        self.addCleanup(self.pane.close)
        piped = self.pane.tmux("pipe-pane", "-O", f"cat >> '{self.raw}'")
        self.assertEqual(piped.returncode, 0, piped.stderr)
        # The rows come only once every byte they cause is captured.
        open(trigger, "w").close()

        notification = for_tmux(ESC + b"]9;AAPL HOD break $187.20 (tier A)\x07")
        title = for_tmux(ESC + b"]2;alert-monitor: 2 alerts, last A: AAPL 15:30\x07")
        self.assertTrue(eventually(lambda: notification in self.raw_output()
                                   and title in self.raw_output()),
                        self.raw_output()[-2000:])

        self.pane.keys("q")
        done = self.pane.wait_for(lambda lines: "PANE_DONE" in lines and lines)
        self.assertTrue(done, "the program did not end:\n" + "\n".join(self.pane.lines()))
        self.assertIn("EXIT_STATUS=0", done)
        pop = for_tmux(ESC + b"[23;0t")
        self.assertTrue(eventually(lambda: pop in self.raw_output()))

        output = self.raw_output()
        self.assertEqual(output.count(b"]9;"), 1, "one notification, none for tier B")
        self.assertEqual(output.count(for_tmux(ESC + b"[22;0t")), 1, "the title pushed once")
        self.assertGreater(output.rindex(pop), output.rindex(title), "popped after the last title")


if __name__ == "__main__":
    ws.main()
