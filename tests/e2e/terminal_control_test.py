#!/usr/bin/python3
"""alert-monitor in terminals that are not a roomy local pane.

The real binary runs in tmux fed by the scripted WebSocket server: in a pane
shorter than its box it draws the newest rows that fit, with the borders and
the footer, and nothing scrolls into the pane's history while rows stream in.
Without a job-control shell nothing stops it for good and nothing leaves a
second box (Alt+Up, SIGCONT, an outside SIGSTOP, Ctrl+Z); after an outside
SIGSTOP the box is drawn over the stale one unless text was written below it
while the monitor was stopped; in an interactive
shell Ctrl+Z hands the terminal back in cooked mode, and after bg and fg it
takes the terminal again and draws one whole box, fitted to a pane resized
meanwhile. A fatal signal still gives the terminal back.

Usage: terminal_control_test.py --build-dir BUILD [unittest options]
"""

import os
import signal
import subprocess
import tempfile
import time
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


def pane_tty(pane):
    return pane.tmux("display", "-p", "#{pane_tty}").stdout.strip()


def tty_settings(pane):
    return subprocess.run(["stty", "-a", "-F", pane_tty(pane)], capture_output=True, text=True,
                          timeout=ws.DEADLINE).stdout.split()


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class PaneChecks:
    """What the tests of this file look for in a pane (self.pane)."""

    def quit_in_order(self):
        self.pane.keys("q")
        done = self.pane.wait_for(lambda lines: "PANE_DONE" in lines and lines)
        self.assertTrue(done, "the program did not end")
        self.assertIn("EXIT_STATUS=0", done)

    def one_box(self, symbol):
        """The visible screen when it holds exactly one whole box showing
        `symbol` (one top border, one footer), else None."""
        lines = visible(self.pane)
        tops = [i for i, line in enumerate(lines) if line.startswith(TOP_START)]
        footers = [i for i, line in enumerate(lines) if "1 alerts (" in line]
        if len(tops) == 1 and len(footers) == 1 and any(symbol in line for line in lines):
            return lines
        return None

    def assert_running_with_one_box(self, pid, history):
        self.assertTrue(eventually(lambda: self.one_box("SUSP")), "\n".join(visible(self.pane)))
        self.assertIn("-icanon", tty_settings(self.pane))
        self.assertNotEqual(process_state(pid), "T")
        if history is not None:
            self.assertEqual(history_size(self.pane), history, "a second box scrolled into history")


class TerminalControlTest(PaneChecks, unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="terminal-control-e2e-")
        self.addCleanup(self.dir.cleanup)

    def start(self, steps, args, *, height=40, lines=3, runner_args=()):
        self.server = Server(self.dir.name, steps + [{"wait_text": "never"}])
        self.addCleanup(self.server.stop)
        write_config(self.dir.name, mode="standard", lines=lines)
        url = f"ws://127.0.0.1:{self.server.port}/alerts"
        self.pane = Pane(self.dir.name, ["-c", "monitor.toml", "--websocket-url", url] + args,
                         height=height, runner_args=runner_args)
        self.addCleanup(self.pane.close)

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

    def test_signals_and_keys_that_must_leave_one_running_box(self):
        """Without a job-control shell (a tmux window's command): nothing may
        stop the monitor for good, and nothing may leave a second box."""

        def alt_up(pid):
            self.pane.tmux("send-keys", "-H", "1b", "1b", "5b", "41")  # ESC ESC [ A

        def cont(pid):
            os.kill(pid, signal.SIGCONT)

        def stop_and_cont(pid):
            os.kill(pid, signal.SIGSTOP)
            self.assertTrue(eventually(lambda: process_state(pid) == "T"))
            time.sleep(3)  # the stop itself, not a wait for a condition
            os.kill(pid, signal.SIGCONT)

        def stop_change_modes_and_cont(pid):
            """Someone had the terminal (its modes changed) but wrote
            nothing: the terminal says the cursor is where the box left it."""
            os.kill(pid, signal.SIGSTOP)
            self.assertTrue(eventually(lambda: process_state(pid) == "T"))
            subprocess.run(["stty", "-F", pane_tty(self.pane), "sane"], check=True,
                           timeout=ws.DEADLINE)
            os.kill(pid, signal.SIGCONT)

        def ctrl_z(pid):
            self.pane.keys("C-z")

        cases = [
            # name, action, SIGTSTP ignored by the parent, history unchanged
            ("Alt+Up in the live box", alt_up, False, True),
            ("SIGCONT to a running monitor", cont, False, True),
            ("SIGSTOP, 3 s, SIGCONT", stop_and_cont, False, True),
            ("SIGSTOP, modes changed, SIGCONT", stop_change_modes_and_cont, False, True),
            ("Ctrl+Z in an orphaned process group", ctrl_z, False, False),
            ("Ctrl+Z with SIGTSTP ignored by the parent", ctrl_z, True, True),
        ]
        for name, action, ignore_tstp, same_history in cases:
            with self.subTest(name):
                self.dir = tempfile.TemporaryDirectory(prefix="terminal-control-e2e-")
                self.addCleanup(self.dir.cleanup)
                self.start([{"text": row("SUSP", "A", company_name="Suspend Corp")}], [],
                           runner_args=["--ignore-tstp"] if ignore_tstp else [])
                self.assertTrue(eventually(lambda: self.one_box("SUSP")),
                                "\n".join(visible(self.pane)))
                pid = self.pane.pid()
                history = history_size(self.pane)
                action(pid)
                # Give a wrong reaction (a stop, a second box) time to show.
                time.sleep(1)
                self.assert_running_with_one_box(pid, history if same_history else None)
                self.quit_in_order()
                self.pane.close()
                self.server.stop()

    def test_text_written_during_an_outside_stop_stays_above_the_new_box(self):
        self.start([{"text": row("SUSP", "A")}], [])
        self.assertTrue(eventually(lambda: self.one_box("SUSP")))
        pid = self.pane.pid()
        os.kill(pid, signal.SIGSTOP)
        self.assertTrue(eventually(lambda: process_state(pid) == "T"))
        tty = pane_tty(self.pane)
        subprocess.run(["stty", "-F", tty, "sane"], check=True, timeout=ws.DEADLINE)
        with open(tty, "w") as terminal:
            terminal.write("\r\nWRITTEN WHILE STOPPED\r\n")
        os.kill(pid, signal.SIGCONT)

        def box_below_the_text():
            lines = visible(self.pane)
            text = [i for i, line in enumerate(lines) if "WRITTEN WHILE STOPPED" in line]
            tops = [i for i, line in enumerate(lines) if line.startswith(TOP_START)]
            return text and tops and tops[-1] > text[0] and lines
        self.assertTrue(eventually(box_below_the_text), "\n".join(visible(self.pane)))
        self.assertIn("-icanon", tty_settings(self.pane))
        time.sleep(0.5)  # a few redraws: in place, below the text
        self.assertTrue(box_below_the_text(), "\n".join(visible(self.pane)))
        self.quit_in_order()

    def test_a_fatal_signal_still_gives_the_terminal_back(self):
        self.start([{"text": row("SUSP", "A")}], [])
        self.assertTrue(eventually(lambda: self.one_box("SUSP")))
        self.assertIn("-icanon", tty_settings(self.pane))
        os.kill(self.pane.pid(), signal.SIGABRT)
        done = self.pane.wait_for(lambda lines: "PANE_DONE" in lines and lines)
        self.assertTrue(done, "the program did not end")
        # The runner's report starts where the monitor left the cursor.
        done = [line.strip() for line in done]
        self.assertIn(f"EXIT_STATUS={-signal.SIGABRT}", done)
        # pane_runner's stty -a, run after the monitor died.
        stty = " ".join(done[done.index(f"EXIT_STATUS={-signal.SIGABRT}"):]).split()
        for flag in ("icanon", "echo", "isig", "opost"):
            self.assertIn(flag, stty, f"{flag} not restored")
        self.assertEqual(self.pane.tmux("display", "-p", "#{wrap_flag}").stdout.strip(), "1",
                         "wrapping not switched back on")


class ShellPane(Pane):
    """The monitor started from an interactive bash in a tmux pane, as a
    person runs it: a job of a job-control shell."""

    def __init__(self, directory, args):
        self.socket = f"alert-monitor-e2e-{os.getpid()}-{time.monotonic_ns()}"
        self.pid_file = os.path.join(directory, "pid")
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TZ=ws.TZ, NO_COLOR="1",
                   PS1="$ ")
        env.pop("TMUX", None)
        subprocess.run(["tmux", "-L", self.socket, "-u", "-f", "/dev/null", "new-session", "-d",
                        "-x", "120", "-y", "40", "-c", directory,
                        # Without readline, which sets modes of its own at
                        # the prompt: the terminal is then as the monitor left it.
                        "bash --norc --noprofile --noediting -i"],
                       env=env, check=True, timeout=ws.DEADLINE)
        command = [ws.PYTHON, ws.RUNNER, "--pid-file", self.pid_file, "--", ws.BINARY] + args
        self.keys(" ".join(ws._quote(part) for part in command), "Enter")

    def shell_pid(self):
        return int(self.tmux("display", "-p", "#{pane_pid}").stdout.strip())


class JobControlTest(PaneChecks, unittest.TestCase):
    """Ctrl+Z, bg and fg in an interactive shell."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="job-control-e2e-")
        self.addCleanup(self.dir.cleanup)

    def start_in_shell(self, lines=3):
        self.server = Server(self.dir.name, [{"text": row("SUSP", "A", company_name="Suspend Corp")},
                                             {"wait_text": "never"}])
        self.addCleanup(self.server.stop)
        write_config(self.dir.name, mode="standard", lines=lines)
        url = f"ws://127.0.0.1:{self.server.port}/alerts"
        self.pane = ShellPane(self.dir.name, ["-c", "monitor.toml", "--websocket-url", url])
        self.addCleanup(self.pane.close)
        self.assertTrue(eventually(lambda: self.one_box("SUSP")), "\n".join(visible(self.pane)))
        return self.pane.pid()

    def suspend(self, pid):
        self.pane.keys("C-z")
        self.assertTrue(eventually(lambda: process_state(pid) == "T"), "the process did not stop")
        self.assertTrue(eventually(lambda: any("Stopped" in l for l in visible(self.pane))),
                        "\n".join(visible(self.pane)))
        settings = tty_settings(self.pane)
        for flag in ("icanon", "echo", "isig"):
            self.assertIn(flag, settings, f"{flag} not back while stopped")

    def test_ctrl_z_bg_fg_gives_the_terminal_back_and_takes_it_again(self):
        pid = self.start_in_shell()
        self.suspend(pid)
        # The shell's standard input is the monitor's too: it must be
        # blocking again, or the shell's next `cat` fails with EAGAIN.
        with open(f"/proc/{self.pane.shell_pid()}/fdinfo/0") as f:
            flags = int(next(l for l in f if l.startswith("flags:")).split()[1], 8)
        self.assertEqual(flags & os.O_NONBLOCK, 0, "standard input left non-blocking")

        self.pane.keys("bg", "Enter")
        # In the background it cannot take the terminal: stopped again.
        self.assertTrue(eventually(lambda: process_state(pid) == "T"))
        self.pane.keys("fg", "Enter")
        self.assertTrue(eventually(lambda: "-icanon" in tty_settings(self.pane)),
                        "raw mode not taken again")
        self.assert_running_with_one_box(pid, None)
        self.quit_in_order()

    def test_a_resize_while_stopped_fits_the_box_after_fg(self):
        # A 24-line box (10 rows of two lines) in 40 rows, then 14 rows: only
        # a box fitted to the new height can be redrawn in place.
        pid = self.start_in_shell(lines=10)
        self.suspend(pid)
        self.pane.tmux("resize-window", "-y", "14")
        self.pane.keys("fg", "Enter")
        self.assertTrue(eventually(lambda: "-icanon" in tty_settings(self.pane)))
        # Moving the box in place must not scroll copies of it into view.
        box = eventually(lambda: self.one_box("SUSP"))
        self.assertTrue(box, "\n".join(visible(self.pane)))
        history = history_size(self.pane)
        time.sleep(1)  # a few redraws (every 200 ms)
        self.assertTrue(self.one_box("SUSP"), "\n".join(visible(self.pane)))
        self.assertEqual(history_size(self.pane), history, "redraws scrolled the pane")
        self.quit_in_order()


if __name__ == "__main__":
    ws.main()
