#!/usr/bin/python3
"""The box keeps its shape on a real terminal, whatever the text and the size.

alert-monitor runs in a tmux pane fed by the scripted WebSocket server (the
fixtures of ws_monitor_test.py). tmux lays the cells out as a terminal does:
wide characters in two cells, combining marks in none. The tests check that
rows with wide, zero-width and bidirectional characters keep every border in
column 102; that a pane narrower than the box keeps exactly one box in place
while rows stream in; that a resized pane gets one box drawn afresh; and that
a line count beyond any terminal is refused before anything is drawn.

Usage: screen_geometry_test.py --build-dir BUILD [unittest options]
"""

import os
import subprocess
import tempfile
import unicodedata
import unittest

import ws_monitor_test as ws
from ws_monitor_test import DEADLINE, Pane, Server, eventually, news, row, write_config

TOP_START = "┌─ ALERTS "
FOOTER_START = "└"
BIDI = {chr(c) for c in [*range(0x202A, 0x202F), *range(0x2066, 0x206A), 0x200E, 0x200F]}


def cells(text):
    """Terminal cells of `text` by Python's own Unicode database."""
    total = 0
    for c in text:
        if unicodedata.category(c) in ("Mn", "Me", "Cf"):
            continue
        total += 2 if unicodedata.east_asian_width(c) in "WF" else 1
    return total


def visible(pane):
    """The visible screen of the pane, without its scrollback."""
    return [line.rstrip(" ") for line in pane.tmux("capture-pane", "-p").stdout.split("\n")]


def boxes(lines):
    return [i for i, line in enumerate(lines) if line.startswith(TOP_START)]


def footers(lines):
    return [i for i, line in enumerate(lines) if line.startswith(FOOTER_START)]


class ScreenGeometryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="screen-geometry-e2e-")
        self.addCleanup(self.dir.cleanup)

    def start(self, steps, *, width=120, height=40, lines=3):
        self.server = Server(self.dir.name, steps + [{"wait_text": "never"}])
        self.addCleanup(self.server.stop)
        write_config(self.dir.name, mode="standard", lines=lines)
        url = f"ws://127.0.0.1:{self.server.port}/alerts"
        self.pane = Pane(self.dir.name, ["-c", "monitor.toml", "--websocket-url", url],
                         width=width, height=height)
        self.addCleanup(self.pane.close)

    def quit_in_order(self):
        self.pane.keys("q")
        done = self.pane.wait_for(lambda lines: "PANE_DONE" in lines and lines)
        self.assertTrue(done, "the program did not end")
        self.assertIn("EXIT_STATUS=0", done)

    def test_wide_zero_width_and_bidi_characters_keep_every_border_in_column_102(self):
        headline = "漢" * 50  # 100 cells: cut to 39 characters and "..."
        self.start([
            {"text": row("中文", "A", country="\u202eUS", volume_display="1\u200b2M",
                         float_display="１２.３M", company_name="Cafe\u0301 ソニー\u2067",
                         sector="🚀", data_source="feed\u200f")},
            {"text": row("EMO", "B")},
            {"text": news("EMO", headline, ["🚀", "株式"])},
        ])
        shown = self.pane.wait_for(
            lambda lines: any(("漢" * 39 + "...") in line for line in lines) and lines)
        self.assertTrue(shown, "\n".join(self.pane.lines()))
        top = boxes(shown)
        self.assertEqual(len(top), 1, "\n".join(shown))
        box = shown[top[0]: top[0] + 9]
        self.assertTrue(box[-1].startswith(FOOTER_START), "\n".join(box))
        for line in box:
            self.assertEqual(cells(line), 102, line)
            self.assertIn(line[-1], "│┐┘", line)
            self.assertFalse(BIDI & set(line), "a bidirectional control reached the screen")
        body = "\n".join(box)
        self.assertIn("中文  ", body)
        self.assertIn("\ufffdUS", body)
        self.assertIn("1\ufffd2M", body)
        self.assertIn("🚀,株式", body)
        self.quit_in_order()

    def test_narrow_pane_keeps_one_box_in_place_while_rows_stream_in(self):
        steps = []
        for i in range(60):  # 20 rows a second for three seconds
            # Some values are never cut and overflow even a 102-column box.
            price = 1e300 if i % 10 == 0 else 12.5
            steps += [{"text": row(f"S{i}", "A", price=price, float_display="F" * (i % 40))},
                      {"sleep": 0.05}]
        self.start(steps, width=80, height=40)
        first = self.pane.wait_for(lambda lines: boxes(lines) and lines)
        self.assertTrue(first, "\n".join(self.pane.lines()))
        place = boxes(first)[0]

        done = self.pane.wait_for(
            lambda lines: any("60 alerts (standard)" in line for line in lines) and lines)
        self.assertTrue(done, "\n".join(self.pane.lines()))
        # The whole pane, scrollback included, holds one box where the first was.
        self.assertEqual(boxes(done), [place], "\n".join(done))
        self.assertEqual(footers(done), [place + 8], "\n".join(done))
        self.assertIn("S59", done[place + 2])
        self.quit_in_order()

    def test_resized_pane_gets_one_box_drawn_afresh(self):
        self.start([{"text": row("RSZ", "A", company_name="Resize Corp")}])
        self.assertTrue(self.pane.wait_for(lambda lines: any("RSZ" in l for l in lines)))

        def one_box_of_width(width):
            def check():
                lines = visible(self.pane)
                top = boxes(lines)
                if len(top) != 1 or len(footers(lines)) != 1:
                    return None
                box = lines[top[0]: top[0] + 9]
                if not box[-1].startswith(FOOTER_START) or "RSZ" not in box[2]:
                    return None
                if any(cells(line) != width for line in box):
                    return None
                return lines
            return eventually(check)

        for width in (70, 120):
            self.pane.tmux("resize-window", "-x", str(width), "-y", "40")
            lines = one_box_of_width(min(width, 102))
            self.assertTrue(lines, "\n".join(visible(self.pane)))
            # The legend is drawn again above the box.
            self.assertIn("Alert Monitor", lines)
        self.quit_in_order()

    def test_line_counts_beyond_any_terminal_are_refused_before_drawing(self):
        config = write_config(self.dir.name, mode="compact", lines=3)
        refused = subprocess.run([ws.BINARY, "-c", config, "-n", "1000000000"],
                                 capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn("at most 10000", refused.stderr)
        self.assertEqual(refused.stdout, "")

        config = write_config(self.dir.name, mode="compact", lines=1000000000)
        refused = subprocess.run([ws.BINARY, "-c", config], capture_output=True, text=True,
                                 timeout=DEADLINE)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("expected at most 10000 display lines for key `display.display_lines`",
                      refused.stderr)
        self.assertEqual(refused.stdout, "")


if __name__ == "__main__":
    # Finds the binary under --build-dir and runs the tests of this file.
    ws.main()
