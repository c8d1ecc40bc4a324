#!/usr/bin/python3
"""alert-monitor in terminals that are not a roomy local pane.

The real binary runs in tmux fed by the scripted WebSocket server: in a pane
shorter than its box it draws the newest rows that fit, with the borders and
the footer, and nothing scrolls into the pane's history while rows stream in;
stopped by SIGTSTP or Ctrl+Z it hands the terminal back in cooked mode, and
continued it takes the terminal again and draws one whole box.

Usage: terminal_control_test.py --build-dir BUILD [unittest options]
"""

import os
import signal
import subprocess
import tempfile
import unittest

import ws_monitor_test as ws
from ws_monitor_test import Pane, Server, eventually, row, write_config

TOP_START = "┌─ ALERTS "
FOOTER_START = "└"


def visible(pane):
    """The visible screen of the pane, without its scrollback."""
    return [line.rstrip(" ") for line in pane.tmux("capture-pane", "-p").stdout.split("\n")]


def history_size(pane):
    return int(pane.tmux("display", "-p", "#{history_size}").stdout.strip())


def tty_settings(pane):
    tty = pane.tmux("display", "-p", "#{pane_tty}").stdout.strip()
    return subprocess.run(["stty", "-a", "-F", tty], capture_output=True, text=True,
                          timeout=ws.DEADLINE).stdout.split()


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class TerminalControlTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="terminal-control-e2e-")
        self.addCleanup(self.dir.cleanup)

    def start(self, steps, args, *, height=40, lines=3):
        self.server = Server(self.dir.name, steps + [{"wait_text": "never"}])
        self.addCleanup(self.server.stop)
        write_config(self.dir.name, mode="standard", lines=lines)
        url = f"ws://127.0.0.1:{self.server.port}/alerts"
        self.pane = Pane(self.dir.name, ["-c", "monitor.toml", "--websocket-url", url] + args,
                         height=height)
        self.addCleanup(self.pane.close)

    def quit_in_order(self):
        self.pane.keys("q")
        done = self.pane.wait_for(lambda lines: "PANE_DONE" in lines and lines)
        self.assertTrue(done, "the program did not end")
        self.assertIn("EXIT_STATUS=0", done)

    def test_a_short_pane_shows_the_newest_rows_and_scrolls_nothing_away(self):
        steps = [{"text": row("FIRST", "B")}, {"sleep": 1.0}]
        for i in range(40):  # 20 rows a second for two seconds
            steps += [{"text": row(f"S{i}", "A")}, {"sleep": 0.05}]
        # A 24-line box (10 rows in standard mode) in a 20-row pane.
        self.start(steps, ["--standard", "--lines", "10"], height=20)
        first = eventually(lambda: any("FIRST" in line for line in visible(self.pane)))
        self.assertTrue(first, "\n".join(self.pane.lines()))
        history = history_size(self.pane)

        def whole_box_with_newest():
            lines = visible(self.pane)
            tops = [i for i, line in enumerate(lines) if line.startswith(TOP_START)]
            footers = [i for i, line in enumerate(lines) if "41 alerts (standard)" in line]
            if len(tops) != 1 or len(footers) != 1:
                return None
            return lines[tops[0]:footers[0] + 1]

        box = eventually(whole_box_with_newest)
        self.assertTrue(box, "\n".join(visible(self.pane)))
        self.assertIn("S39", box[2], "\n".join(box))  # the newest row, under the header
        self.assertTrue(box[-1].startswith(FOOTER_START), "\n".join(box))
        self.assertEqual(len(box), 17, "7 rows of 2 lines fit, with borders and header")
        self.assertEqual(history_size(self.pane), history, "frames scrolled lines away")
        self.quit_in_order()

    def test_suspend_hands_the_terminal_back_and_continue_takes_it_again(self):
        self.start([{"text": row("SUSP", "A", company_name="Suspend Corp")}], [])
        self.assertTrue(self.pane.wait_for(lambda lines: any("SUSP" in l for l in lines)))
        pid = self.pane.pid()

        for how in ("SIGTSTP", "Ctrl+Z"):
            with self.subTest(how=how):
                if how == "SIGTSTP":
                    os.kill(pid, signal.SIGTSTP)
                else:
                    self.pane.keys("C-z")
                stopped = eventually(lambda: process_state(pid) == "T")
                self.assertTrue(stopped, "the process did not stop")
                settings = tty_settings(self.pane)
                for flag in ("icanon", "echo", "isig"):
                    self.assertIn(flag, settings, f"{flag} not back while stopped")

                os.kill(pid, signal.SIGCONT)
                self.assertTrue(eventually(lambda: "-icanon" in tty_settings(self.pane)),
                                "raw mode not taken again")

                def one_whole_box():
                    lines = visible(self.pane)
                    tops = [i for i, line in enumerate(lines) if line.startswith(TOP_START)]
                    return (len(tops) == 1 and any("SUSP" in line for line in lines)
                            and any("1 alerts (" in line for line in lines) and lines)

                self.assertTrue(eventually(one_whole_box), "\n".join(visible(self.pane)))
        self.quit_in_order()


if __name__ == "__main__":
    ws.main()
