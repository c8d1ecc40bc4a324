#!/usr/bin/python3
"""Resident memory of alert-monitor on the WebSocket source.

Runs the real binary in a tmux pane (120x40, UTF-8) against the scripted
python3-websockets server of tests/ws_server and reads VmRSS and VmHWM from
/proc/<pid>/status:

  1. after start-up, connected and idle (no message yet);
  2. after N rows (default 100,000) with max_alerts 1000, once the last row
     is on top of the box (every row has been through the display);
  3. the peak (VmHWM), which includes the rows queued in the unbounded
     alert-event channel while the display was behind the consumer.

As a reference measured in the same run, the same server feeds the same
rows to a bare python3-websockets client, whose VmRSS is printed alongside.

Usage: bench/ws_rss.py --build-dir build/release [--rows 100000]
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, "tests", "ws_server", "scripted_server.py")
RUNNER = os.path.join(ROOT, "tests", "e2e", "pane_runner.py")
PYTHON = "/usr/bin/python3"
PING = '{"type":"Ping"}'
PONG = '{"type":"Pong"}'


def row_text(symbol="AAA", tier="B"):
    return json.dumps({"type": "Alert", "data": {
        "timestamp": "2024-03-01T14:30:05Z", "symbol": symbol, "alert_type": "hod_break",
        "alert_type_code": "H", "alert_type_display": "HOD Break", "price": 12.5,
        "move_amount": 0.5, "move_percent": 4.17, "volume": 1234567, "volume_display": "1.2M",
        "volume_ratio": 2.5, "tier": tier, "tier_display": tier, "details": "new high of day",
        "country": "US", "float_display": "12.3M", "company_name": "Example Corporation",
        "sector": "Technology", "industry": "Software", "recommendation": "TAKE",
        "confidence_score": 0.8, "reasoning": ["volume", "trend"]}})


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def kib(text):
    return int(text.split()[0])


def wait(condition, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        result = condition()
        if result:
            return result
        time.sleep(0.1)
    sys.exit(f"timed out waiting for {what}")


def records(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]
    except FileNotFoundError:
        return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--timeout", type=float, default=900)
    args = parser.parse_args()
    binary = os.path.join(os.path.abspath(args.build_dir), "tools", "alert-monitor-tui", "alert-monitor")

    work = tempfile.mkdtemp(prefix="ws-rss-")
    trigger = os.path.join(work, "go")
    record = os.path.join(work, "record.jsonl")
    script = os.path.join(work, "script.json")
    with open(script, "w") as f:
        json.dump({"connections": [[
            {"wait_file": trigger},
            {"repeat": {"text": row_text(), "count": args.rows - 1}},
            {"text": row_text("ZZLAST")},
            {"text": PING}, {"wait_text": PONG},
        ], []]}, f)  # later connections (the reference client) just stay open
    with open(os.path.join(work, "monitor.toml"), "w") as f:
        f.write('[agent]\n[display]\nmax_alerts = 1000\ndisplay_lines = 5\n'
                'display_mode = "standard"\naudio_alerts = false\n')

    server = subprocess.Popen([PYTHON, SERVER, "--script", script, "--record", record],
                              stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline())
    socket = f"ws-rss-{os.getpid()}"
    pid_file = os.path.join(work, "pid")
    env = dict(os.environ, LANG="C.UTF-8", TZ="UTC", NO_COLOR="1")
    env.pop("TMUX", None)
    command = " ".join(f"'{part}'" for part in [
        PYTHON, RUNNER, "--pid-file", pid_file, "--", binary, "-c", "monitor.toml",
        "--websocket-url", f"ws://127.0.0.1:{port}/alerts", "--api-key", "bench"])
    subprocess.run(["tmux", "-L", socket, "-u", "-f", "/dev/null", "new-session", "-d", "-x", "120",
                    "-y", "40", "-c", work, command], env=env, check=True)

    def screen():
        return subprocess.run(["tmux", "-L", socket, "capture-pane", "-p"], capture_output=True,
                              text=True).stdout

    try:
        wait(lambda: os.path.exists(pid_file), 30, "the monitor to start")
        with open(pid_file) as f:
            pid = int(f.read())
        wait(lambda: any(r["event"] == "open" for r in records(record)), 30, "the connection")
        wait(lambda: re.search(r" 0 alerts \(standard\)", screen()), 30, "the first redraw")
        time.sleep(2)  # let start-up settle; this is a measurement, not a test
        idle = status(pid)

        started = time.monotonic()
        open(trigger, "w").close()
        wait(lambda: any(r["event"] == "text" and r["data"] == PONG for r in records(record)),
             args.timeout, "the rows to be consumed")
        consumed = time.monotonic() - started
        # The event loop drains the channel after the consumer: the last row
        # on top of the box means every row has been through the display.
        wait(lambda: "ZZLAST" in screen() and re.search(r" 1000 alerts \(standard\)", screen()),
             args.timeout, "the display to show the last row")
        elapsed = time.monotonic() - started
        time.sleep(2)
        loaded = status(pid)

        # Reference: a bare client of the same library the server uses.
        reference = subprocess.run([PYTHON, "-c", (
            "import asyncio, websockets\n"
            "async def main():\n"
            f"    async with websockets.connect('ws://127.0.0.1:{port}/ref') as ws:\n"
            "        await asyncio.sleep(1)\n"
            "        print(open('/proc/self/status').read())\n"
            "asyncio.run(main())\n")], capture_output=True, text=True, timeout=60).stdout
        reference_rss = kib(re.search(r"VmRSS:\s*(.*)", reference).group(1))
    finally:
        subprocess.run(["tmux", "-L", socket, "kill-server"])
        server.terminate()
        server.wait()

    print(f"rows sent:       {args.rows}: consumer done after {consumed:.1f} s, display after "
          f"{elapsed:.1f} s ({args.rows / elapsed:,.0f} rows/s through a 120x40 tmux pane)")
    print(f"idle, connected: VmRSS {kib(idle['VmRSS']) / 1024:6.2f} MiB   "
          f"(target < 8 MB)")
    print(f"after rows:      VmRSS {kib(loaded['VmRSS']) / 1024:6.2f} MiB   "
          f"VmHWM {kib(loaded['VmHWM']) / 1024:6.2f} MiB   (target < 16 MB)")
    print(f"reference (bare python3-websockets client): VmRSS {reference_rss / 1024:6.2f} MiB; "
          f"ratios {kib(idle['VmRSS']) / reference_rss:.2f} idle, "
          f"{kib(loaded['VmRSS']) / reference_rss:.2f} after rows")


if __name__ == "__main__":
    main()
