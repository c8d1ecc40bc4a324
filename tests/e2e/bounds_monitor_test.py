#!/usr/bin/python3
"""alert-monitor against a WebSocket server that sends what no server should.

The real binary runs in a tmux pane fed by the scripted server of
tests/ws_server, as in ws_monitor_test.py, and the tests check that hostile
sizes stay bounded:

- a 6 MB message (an alert whose reasoning is two million empty strings) is
  refused: the program keeps running under 64 MB resident, reconnects, and
  shows the next valid row (a sanitizer build holds about 120 MB from the
  start, so there the message may add no more than 16 MB);
- 2,000 invalid 50 KB messages grow the log by less than 4 MB.

Usage: bounds_monitor_test.py --build-dir BUILD [unittest options]
"""

import os
import tempfile
import unittest
import uuid

import ws_monitor_test as base
from monitor_terminal import MonitorLog, is_sanitizer_build, memory_bytes

MIB = 1 << 20


def ScriptServer(directory, connections):
    """The scripted server with a step list per connection (the last one for
    every later connection)."""
    return base.Server(directory,
                       connections=[steps + [{"wait_text": "never"}] for steps in connections])


class BoundsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="bounds-e2e-")
        self.addCleanup(self.dir.cleanup)

    def start(self, connections):
        """Serves `connections` (a list of step lists, the last one for every
        later connection) and starts the monitor against it."""
        server = ScriptServer(self.dir.name, connections)
        self.addCleanup(server.stop)
        base.write_config(self.dir.name, mode="compact")
        url = f"ws://127.0.0.1:{server.port}/alerts"
        self.pane = base.Pane(self.dir.name, ["-c", "monitor.toml", "--websocket-url", url])
        self.addCleanup(self.pane.close)
        return server

    def wait_for_row(self, symbol):
        shown = self.pane.wait_for(
            lambda lines: any(line.startswith("│ (") and f" {symbol} " in line for line in lines))
        self.assertTrue(shown, "\n".join(self.pane.lines()))

    def test_six_megabyte_message_is_refused_and_the_next_row_shown(self):
        huge = base.row("HUGE", "A", reasoning=[""] * 2_000_000)
        self.assertGreater(len(huge), 6_000_000)
        trigger = os.path.join(self.dir.name, "send-huge")
        log = MonitorLog()
        self.start([[{"text": base.row("FIRST", "A")}, {"wait_file": trigger}, {"text": huge}],
                    [{"text": base.row("NEXT", "A")}]])
        self.wait_for_row("FIRST")
        pid = self.pane.pid()
        before = memory_bytes(pid, "VmRSS")
        open(trigger, "w").close()

        # Shown after the monitor's reconnect pause (5 seconds).
        self.wait_for_row("NEXT")
        peak = memory_bytes(pid, "VmHWM")
        if is_sanitizer_build(base.BINARY):
            self.assertLess(peak - before, 16 * MIB)
        else:
            self.assertLess(peak, 64 * MIB)
        self.assertNotIn("PANE_DONE", self.pane.lines(), "the program is still running")
        self.assertIn("Refused a WebSocket message larger than 1048576 bytes", log.text())

    def test_two_thousand_invalid_frames_grow_the_log_by_less_than_four_megabytes(self):
        # A marker tells this test's lines from those of other monitors that
        # share the log file.
        marker = "bounds-" + uuid.uuid4().hex
        invalid = marker + "x" * (50_000 - len(marker))
        log = MonitorLog()
        self.start([[{"repeat": {"text": invalid, "count": 2000}}, {"text": base.row("END", "A")}]])

        self.wait_for_row("END")
        ours = [line for line in log.text().splitlines(keepends=True) if marker in line]
        self.assertTrue(ours, "the invalid frames were logged")
        self.assertLess(sum(len(line.encode()) for line in ours), 4 * MIB)
        self.assertTrue(all(len(line.encode()) < 2048 for line in ours))


if __name__ == "__main__":
    # Finds the binary under --build-dir and runs the tests of this file.
    base.main()
