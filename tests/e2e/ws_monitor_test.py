#!/usr/bin/python3
"""alert-monitor against a WebSocket alert server, as a person sees it.

The real binary runs in a tmux pane (120x40, UTF-8, fixed TZ) fed by the
scripted python3-websockets server of tests/ws_server. The tests read the pane
and check the banner, the legend, the rows drawn to the column (compact and
standard), the tier filter, the footer count and merged news; then that q and
an interrupt signal from outside both stop the program in order: exit status
0, "Alert Monitor stopped", the box erased and the terminal back in cooked
mode.

Usage: ws_monitor_test.py --build-dir BUILD [unittest options]
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "ws_server", "scripted_server.py")
RUNNER = os.path.join(HERE, "pane_runner.py")
PYTHON = "/usr/bin/python3"
BINARY = None

DEADLINE = 30.0  # seconds; generous for sanitizer builds on a shared machine
TZ = "Europe/Berlin"


def eventually(condition, timeout=DEADLINE):
    """Polls condition() until it returns something true or the time is up."""
    end = time.monotonic() + timeout
    while True:
        result = condition()
        if result or time.monotonic() >= end:
            return result
        time.sleep(0.1)


# ------------------------------------------------------------------ messages

def row(symbol, tier, *, code="H", alert_type="hod_break", price=12.5, move=4.17,
        volume_display="1.2M", ratio=2.5, **optional):
    data = {
        "timestamp": "2024-03-01T14:30:05Z", "symbol": symbol, "alert_type": alert_type,
        "alert_type_code": code, "alert_type_display": "HOD Break", "price": price,
        "move_amount": 0.5, "move_percent": move, "volume": 1234567,
        "volume_display": volume_display, "volume_ratio": ratio, "tier": tier,
        "tier_display": tier, "details": "new high", "recommendation": "TAKE",
        "confidence_score": 0.8, "reasoning": ["volume"],
    }
    data.update(optional)
    return json.dumps({"type": "Alert", "data": data})


def news(symbol, headline, keywords):
    return json.dumps({"type": "NewsContext", "data": {
        "symbol": symbol, "timestamp": "2024-03-01T14:31:00Z", "has_breaking_news": True,
        "articles": [{"provider": "wire", "article_id": "a1", "headline": headline,
                      "article_time": "2024-03-01T14:29:00Z", "matched_keywords": keywords}],
        "lookback_minutes": 60, "keywords": keywords, "news_sentiment": 0.9}})


# ------------------------------------------------------------ expected lines

def data_line(symbol, tier, *, code="H", time_text="15:30:05", price=12.5, move=4.17,
              volume_display="1.2M", ratio=2.5, country=None, float_display=None,
              split=None, bar=None, keywords=None):
    ratio_text = ">999" if ratio >= 999.95 else f"{ratio:.1f}"
    volume = f"{volume_display:>6}({ratio_text:>5}x)"
    news_column = " " * 12
    if keywords:
        joined = ",".join(keywords)
        news_column = f"{joined:<12}" if len(joined.encode()) <= 12 else joined[:9] + "..."
    text = (f"({time_text})  {code} {symbol:<6} {'$' + format(price, '.2f'):>8} "
            f"{format(move, '+.2f') + '%':>8} {volume:>14} {country or '---':>3} "
            f"{float_display or '--':>11} {split or '     '} {tier} {bar or '--------'} {news_column}")
    return "│ " + text + "│"


def second_line(text):
    return "│ " + " " * 14 + text + "│"


def company_line(name="--", sector="--", source="--"):
    return second_line(f"{name + ' | ' + sector + ' | ' + source:<85}")


def news_line(headline):
    return second_line(f">> {headline:<82}")


TOP = "┌─ ALERTS " + "─" * 91 + "┐"
HEADER = ("│ (ALRT)      T " + f"{'SYMBOL':<6} {'PRICE':>8} {'MOVE%':>8} {'VOLUME':>14} {'CTY':>3} "
          f"{'FLOAT':>11} {'RS':>5} T {'BARTIME':>8} {'NEWS':<12}" + "│")
PADDING = "│" + " " * 100 + "│"

LEGEND = [
    "Alert Monitor",
    "Monitoring: zorvane.alerts.evaluated",
    "",
    "Alert Types:",
    "  H HOD Break  L LOD Break  V Vol Accel  T Top Rev  B Bot Rev",
    "",
    "Quality Tiers:",
    "  A High  B Medium  C Low",
    "",
    "Columns:",
    "  RS = Reverse Split Date (if recent)",
    "  NEWS = Breaking News Keywords",
]


def footer_pattern(count, mode):
    return re.compile(r"^└(─*) \d\d:\d\d:\d\d - %d alerts \(%s\) - q (─*)┘$" % (count, mode))


# ------------------------------------------------------------------- fixture

class Server:
    """The scripted WebSocket server on 127.0.0.1: one script for every
    connection (`steps`), or a script per connection (`connections`); a fixed
    port and a TLS certificate when asked."""

    def __init__(self, directory, steps=None, *, connections=None, name="script", port=0,
                 tls=None):
        script = os.path.join(directory, name + ".json")
        self.record = os.path.join(directory, name + ".jsonl")
        with open(script, "w") as f:
            json.dump({"connections": connections if connections is not None else [steps]}, f)
        command = [PYTHON, SERVER, "--script", script, "--record", self.record,
                   "--port", str(port)]
        if tls:
            command += ["--tls", *tls]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def records(self):
        try:
            with open(self.record) as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=DEADLINE)
        self.process.stdout.close()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=DEADLINE)
        self.process.stdout.close()


class Pane:
    """alert-monitor in a tmux pane of its own tmux server."""

    def __init__(self, directory, args, width=120, height=40, env=None, status_file=None,
                 runner_args=()):
        self.socket = f"alert-monitor-e2e-{os.getpid()}-{time.monotonic_ns()}"
        self.pid_file = os.path.join(directory, "pid")
        # The caller's variables win, a locale among them.
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TZ=TZ, NO_COLOR="1") | (env or {})
        env.pop("TMUX", None)
        runner = [PYTHON, RUNNER, "--pid-file", self.pid_file]
        if status_file:
            runner += ["--status-file", status_file]
        command = runner + list(runner_args) + ["--", BINARY] + args
        subprocess.run(["tmux", "-L", self.socket, "-u", "-f", "/dev/null", "new-session", "-d",
                        "-x", str(width), "-y", str(height), "-c", directory,
                        " ".join(_quote(part) for part in command)],
                       env=env, check=True, timeout=DEADLINE)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket] + list(args), capture_output=True,
                              text=True, timeout=DEADLINE)

    def lines(self):
        """The pane with its scrollback, one entry per row, trailing blanks removed."""
        out = self.tmux("capture-pane", "-p", "-S", "-").stdout
        return [line.rstrip(" ") for line in out.split("\n")]

    def wait_for(self, predicate):
        result = eventually(lambda: predicate(self.lines()))
        return result

    def pid(self):
        eventually(lambda: os.path.exists(self.pid_file))
        with open(self.pid_file) as f:
            return int(f.read())

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def close(self):
        self.tmux("kill-server")


def _quote(text):
    return "'" + text.replace("'", "'\"'\"'") + "'"


def write_config(directory, *, mode, lines=3, min_tier="C"):
    path = os.path.join(directory, "monitor.toml")
    with open(path, "w") as f:
        f.write(f"""[agent]
id = "e2e"

[display]
display_lines = {lines}
display_mode = "{mode}"
min_tier = "{min_tier}"
audio_alerts = false
update_interval_ms = 200
""")
    return path


class WebSocketMonitorTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="ws-monitor-e2e-")
        self.addCleanup(self.dir.cleanup)

    def start(self, steps, args, mode):
        self.server = Server(self.dir.name, steps + [{"wait_text": "never"}])
        self.addCleanup(self.server.stop)
        write_config(self.dir.name, mode=mode)
        self.url = f"ws://127.0.0.1:{self.server.port}/alerts"
        self.pane = Pane(self.dir.name, ["-c", "monitor.toml", "--websocket-url", self.url] + args)
        self.addCleanup(self.pane.close)

    def assert_box(self, lines, body, count, mode):
        """The box in `lines`: borders, header, exactly `body` and the footer."""
        top = lines.index(TOP)
        self.assertEqual(lines[top - 1], "", "blank line above the box")
        self.assertEqual(lines[top + 1], HEADER)
        self.assertEqual(lines[top + 2: top + 2 + len(body)], body)
        footer = lines[top + 2 + len(body)]
        match = footer_pattern(count, mode).match(footer)
        self.assertIsNotNone(match, footer)
        self.assertEqual(len(footer), 102)
        self.assertLessEqual(abs(len(match.group(1)) - len(match.group(2))), 1)

    def assert_orderly_stop(self):
        lines = self.pane.wait_for(lambda lines: "PANE_DONE" in lines and lines)
        self.assertTrue(lines, "the program did not end")
        self.assertIn("EXIT_STATUS=0", lines)
        self.assertIn("Alert Monitor stopped", lines)
        stopped = lines.index("Alert Monitor stopped")
        self.assertEqual(lines[stopped - 1], "")
        self.assertNotIn(TOP, lines, "the box is erased")
        settings = " ".join(lines[lines.index("EXIT_STATUS=0"):])
        for flag in ("icanon", "echo", "isig", "icrnl", "opost"):
            self.assertRegex(settings, r"(^|\s)%s(\s|$)" % flag, "cooked mode: " + flag)

    def test_compact_rows_tier_filter_news_and_quit_key(self):
        self.start([
            {"text": row("AAA", "A", country="US", float_display="12.3M(4.5%)",
                         bar_timestamp="2024-03-01T14:29:00Z",
                         reverse_split_date="2024-02-20T00:00:00Z")},
            {"text": row("LOW", "C", code="L", alert_type="lod_break")},
            {"text": row("BBBB", "B", code="V", alert_type="volume_acceleration", price=1234.5,
                         move=-12.345, volume_display="950K", ratio=1000.0)},
            {"text": news("AAA", "FDA approves", ["fda", "merger"])},
        ], ["--api-key", "e2e-secret", "--tier", "B"], "compact")

        expected_body = [
            data_line("BBBB", "B", code="V", price=1234.5, move=-12.345, volume_display="950K",
                      ratio=1000.0),
            data_line("AAA", "A", country="US", float_display="12.3M(4.5%)", split="02/20",
                      bar="15:29:00", keywords=["fda", "merger"]),
            PADDING,
        ]
        lines = self.pane.wait_for(lambda lines: expected_body[1] in lines and lines)
        self.assertTrue(lines, "\n".join(self.pane.lines()))

        self.assertEqual(lines[:4], ["Starting Alert Monitor", "Config: monitor.toml",
                                     f"Connection: WebSocket ({self.url} (with auth))", ""])
        self.assertEqual(lines[4:4 + len(LEGEND)], LEGEND)
        self.assert_box(lines, expected_body, 2, "compact")
        self.assertFalse(any("e2e-secret" in line for line in lines))
        self.assertEqual(self.server.records()[0]["path"], "/alerts?api_key=e2e-secret")

        self.pane.keys("q")
        self.assert_orderly_stop()

    def test_standard_mode_company_and_news_lines_and_interrupt_signal(self):
        self.start([
            {"text": row("CO", "A", company_name="Example Corporation", sector="Technology",
                         industry="Software", data_source="feed")},
            {"text": row("NWS", "B")},
            {"text": row("BARE", "C")},
            {"text": news("NWS", "Chip maker wins contract", ["contract"])},
        ], ["--standard"], "compact")

        expected_body = [
            data_line("BARE", "C"), company_line(),
            data_line("NWS", "B", keywords=["contract"]), news_line("Chip maker wins contract"),
            data_line("CO", "A"), company_line("Example Corporation", "Technology/Software", "feed"),
        ]
        lines = self.pane.wait_for(lambda lines: expected_body[3] in lines and lines)
        self.assertTrue(lines, "\n".join(self.pane.lines()))
        # Without an API key the whole URL is shown.
        self.assertIn(f"Connection: WebSocket ({self.url})", lines)
        self.assert_box(lines, expected_body, 3, "standard")

        os.kill(self.pane.pid(), signal.SIGINT)
        self.assert_orderly_stop()
        # The server saw the monitor close the connection.
        self.assertTrue(eventually(lambda: any(r["event"] == "close" for r in self.server.records())))


def main():
    global BINARY
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.join(os.path.abspath(args.build_dir), "tools", "alert-monitor-tui", "alert-monitor")
    if not os.access(BINARY, os.X_OK):
        sys.exit(f"no alert-monitor binary at {BINARY}")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
