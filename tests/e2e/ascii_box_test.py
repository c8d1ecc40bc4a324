#!/usr/bin/python3
"""alert-monitor in a locale whose character set is not UTF-8 (LC_ALL=C), in
a tmux pane: the legend and the box are plain ASCII, drawn with '+', '-' and
'|', non-ASCII text shows as '?', and every line of the box is 102 columns.

Usage: ascii_box_test.py --build-dir BUILD [unittest options]
"""

import tempfile
import unittest

import ws_monitor_test as ws

TOP = "+- ALERTS " + "-" * 91 + "+"


class AsciiBoxTest(unittest.TestCase):
    def test_c_locale_draws_an_ascii_box_of_102_columns(self):
        directory = tempfile.TemporaryDirectory(prefix="ascii-box-e2e-")
        self.addCleanup(directory.cleanup)
        server = ws.Server(directory.name, [
            {"text": ws.row("SG", "A", company_name="Soci\u00e9t\u00e9 G\u00e9n\u00e9rale",
                            sector="Banks \u2192 Europe", country="FR")},
            {"text": ws.row("JP", "B", news_headline="\u65e5\u672c \u201cnews\u201d",
                            has_breaking_news=True)},
            {"wait_text": "never"}])
        self.addCleanup(server.stop)
        ws.write_config(directory.name, mode="standard")
        url = f"ws://127.0.0.1:{server.port}/alerts"
        pane = ws.Pane(directory.name, ["-c", "monitor.toml", "--websocket-url", url],
                       env={"LC_ALL": "C", "LANG": "C"})
        self.addCleanup(pane.close)

        lines = pane.wait_for(lambda lines: any("???? ?news?" in line for line in lines) and lines)
        self.assertTrue(lines, "\n".join(pane.lines()))
        for line in ws.LEGEND:
            self.assertIn(line, lines)
        top = lines.index(TOP)
        box = lines[top:top + 2 + 2 * 3 + 1]  # top, header, 3 rows of 2 lines, bottom
        self.assertTrue(box[-1].startswith("+-") and box[-1].endswith("-+"), box[-1])
        for line in box:
            self.assertEqual(len(line), 102, line)
            self.assertTrue(all(" " <= c <= "~" for c in line), line)
            self.assertIn(line[0] + line[-1], ("||", "++"), line)
        self.assertTrue(any(line.startswith("| " + " " * 14 + ">> ???? ?news? ") for line in box),
                        box)
        self.assertTrue(any("Soci?t? G?n?rale | Banks ? Europe" in line for line in box), box)

        pane.keys("q")
        lines = pane.wait_for(lambda lines: "PANE_DONE" in lines and lines)
        self.assertIn("EXIT_STATUS=0", lines)


if __name__ == "__main__":
    ws.main()
