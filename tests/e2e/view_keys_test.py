#!/usr/bin/python3
"""The keys of the alert box, pressed in a real terminal.

The real binary runs in tmux fed by the scripted WebSocket server, one
scenario per key group: pause then resume while rows keep arriving (in a
pane narrower than the box); scroll to a row and open its detail (in a pane
shorter than the box); filter by tier and by symbol; the help. Every
scenario ends with a quit key and an orderly stop.

Usage: view_keys_test.py --build-dir BUILD [unittest options]
"""

import os
import re
import tempfile
import unittest

import ws_monitor_test as ws
from ws_monitor_test import Pane, Server, eventually, row, write_config

REVERSE = "\x1b[7m"


class ViewKeysTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="view-keys-e2e-")
        self.addCleanup(self.dir.cleanup)

    def start(self, steps, *, mode, lines=3, width=120, height=40):
        self.server = Server(self.dir.name, steps + [{"wait_text": "never"}])
        self.addCleanup(self.server.stop)
        write_config(self.dir.name, mode=mode, lines=lines)
        url = f"ws://127.0.0.1:{self.server.port}/alerts"
        self.pane = Pane(self.dir.name, ["-c", "monitor.toml", "--websocket-url", url],
                         width=width, height=height)
        self.addCleanup(self.pane.close)

    def screen(self, escapes=False):
        """The visible pane; with escapes, its attributes as SGR sequences."""
        args = ["capture-pane", "-p"] + (["-e"] if escapes else [])
        return [line.rstrip(" ") for line in self.pane.tmux(*args).stdout.split("\n")]

    def wait_screen(self, predicate, what, escapes=False):
        result = eventually(lambda: predicate(self.screen(escapes)))
        self.assertTrue(result, f"{what}; the screen:\n" + "\n".join(self.screen()))
        return result

    def footer(self, lines):
        return next((line for line in lines if line.startswith("└")), "")

    def rows_shown(self, lines, symbols):
        """The symbols of `symbols` that are on screen, top first."""
        shown = []
        for line in lines:
            line = re.sub(r"\x1b\[[0-9;]*m", "", line)
            for symbol in symbols:
                if f"  H {symbol} " in line:
                    shown.append(symbol)
        return shown

    def press(self, *keys):
        self.pane.keys(*keys)

    def stops_in_order(self):
        done = self.pane.wait_for(lambda lines: "PANE_DONE" in lines and lines)
        self.assertTrue(done, "the program did not end:\n" + "\n".join(self.pane.lines()))
        self.assertIn("EXIT_STATUS=0", done)
        self.assertIn("Alert Monitor stopped", done)

    def test_pause_holds_the_rows_in_place_then_resume_shows_the_newest(self):
        trigger = os.path.join(self.dir.name, "more")
        symbols = [f"P{i}" for i in range(5)]
        steps = [{"texts": [row(s, "A") for s in symbols[:3]]}, {"wait_file": trigger},
                 {"texts": [row(s, "A") for s in symbols[3:]]}]
        # Narrower than the 102-column box.
        self.start(steps, mode="compact", width=80)
        self.wait_screen(lambda l: self.rows_shown(l, symbols) == ["P2", "P1", "P0"],
                         "three rows")

        self.press("Space")
        self.wait_screen(lambda l: "3 alerts (PAUSED +0)" in self.footer(l), "paused")
        open(trigger, "w").close()
        lines = self.wait_screen(lambda l: "5 alerts (PAUSED +2)" in self.footer(l) and l,
                                 "two more held while paused")
        self.assertEqual(self.rows_shown(lines, symbols), ["P2", "P1", "P0"],
                         "the rows on screen stay where they are")

        self.press("Space")
        self.wait_screen(lambda l: self.rows_shown(l, symbols) == ["P4", "P3", "P2"]
                         and "5 alerts (compact)" in self.footer(l), "live again")
        self.press("q")
        self.stops_in_order()

    def test_scroll_to_a_row_and_open_its_detail_in_a_short_pane(self):
        symbols = [f"R{i}" for i in range(5)]
        steps = [{"texts": [row(s, "A", company_name=f"Company {s}") for s in symbols]}]
        # Standard mode, 3 rows: a 10-line box in a 9-line pane shows 2 rows.
        self.start(steps, mode="standard", height=9)
        self.wait_screen(lambda l: self.rows_shown(l, symbols) == ["R4", "R3"], "two rows")

        def highlighted(lines):
            return [s for s in symbols if any(f"{s} " in line and REVERSE in line
                                              for line in lines)]

        self.press("Down")
        self.wait_screen(lambda l: highlighted(l) == ["R4"], "the top row highlighted", True)
        self.press("j", "j")
        lines = self.wait_screen(lambda l: highlighted(l) == ["R2"] and l,
                                 "two rows further", True)
        self.assertEqual(self.rows_shown(lines, symbols), ["R3", "R2"], "scrolled by one")
        self.press("Home")
        self.wait_screen(lambda l: highlighted(l) == ["R0"]
                         and self.rows_shown(l, symbols) == ["R1", "R0"], "the oldest row",
                         True)

        self.press("Enter")
        lines = self.wait_screen(lambda l: any(line.startswith("│ R0  Company R0") for line in l)
                                 and l, "the detail of R0")
        self.assertTrue(any("Verdict   TAKE  tier A" in line for line in lines),
                        "\n".join(lines))
        self.press("BSpace")
        self.wait_screen(lambda l: self.rows_shown(l, symbols) == ["R1", "R0"]
                         and not any("Verdict" in line for line in l), "the rows again")

        # Escape returns to live, and quits only from there.
        self.press("Escape")
        self.wait_screen(lambda l: self.rows_shown(l, symbols) == ["R4", "R3"]
                         and "5 alerts (standard)" in self.footer(l), "live again")
        self.press("Escape")
        self.stops_in_order()

    def test_filters_by_tier_and_symbol_hide_rows_but_keep_them(self):
        held = [("AAA", "C"), ("ABB", "B"), ("ACC", "A"), ("XYZ", "A"), ("ABD", "C")]
        symbols = [s for s, _ in held]
        self.start([{"texts": [row(s, tier) for s, tier in held]}], mode="compact", lines=5)
        everything = ["ABD", "XYZ", "ACC", "ABB", "AAA"]
        self.wait_screen(lambda l: self.rows_shown(l, symbols) == everything, "five rows")

        for keys, shown, mode in [
            (["t"], ["XYZ", "ACC", "ABB"], "compact, min tier B"),
            (["t"], ["XYZ", "ACC"], "compact, min tier A"),
            (["t"], everything, "compact"),
            (["/", "a", "b"], everything, "compact, /AB_"),
            (["Enter"], ["ABD", "ABB"], "compact, symbol AB*"),
            (["/", "Enter"], everything, "compact"),
        ]:
            with self.subTest(mode=mode):
                self.press(*keys)
                self.wait_screen(lambda l: self.rows_shown(l, symbols) == shown
                                 and f"5 alerts ({mode})" in self.footer(l), mode)
        self.press("q")
        self.stops_in_order()

    def test_help_shows_the_keys_and_any_key_closes_it(self):
        self.start([{"text": row("HLP", "B")}], mode="compact")
        self.wait_screen(lambda l: self.rows_shown(l, ["HLP"]) == ["HLP"], "the row")
        self.press("?")
        lines = self.wait_screen(lambda l: any(line.startswith("│ Keys ") for line in l) and l,
                                 "the help")
        for key in ("space", "Home", "Enter", "symbol filter", "back to live"):
            self.assertTrue(any(key in line for line in lines), key)
        self.press("x")
        self.wait_screen(lambda l: self.rows_shown(l, ["HLP"]) == ["HLP"]
                         and not any(line.startswith("│ Keys ") for line in l), "help closed")
        # q quits with the help open.
        self.press("?")
        self.wait_screen(lambda l: any(line.startswith("│ Keys ") for line in l), "the help")
        self.press("q")
        self.stops_in_order()


if __name__ == "__main__":
    ws.main()
