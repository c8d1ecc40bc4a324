"""Helpers shared by bench/broker_flow and bench/ws_flow.

CPU time and peak memory of a process from /proc, the monitor in a tmux pane
of its own server (so the server's CPU is the terminal's cost alone), and a
table printer.
"""

import bisect
import os
import re
import shutil
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
LOG = "/tmp/alert-monitor.log"
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system CPU of every thread of `pid`, live or ended."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; fields[0] is field 3 (state).
    return (int(fields[11]) + int(fields[12])) / TICKS


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def wait(condition, timeout, what, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        result = condition()
        if result:
            return result
        time.sleep(step)
    raise SystemExit(f"timed out waiting for {what}")


class LogTail:
    """What the monitor appends to its log from now on."""

    def __init__(self):
        self.offset = os.path.getsize(LOG) if os.path.exists(LOG) else 0

    def text(self):
        try:
            with open(LOG, errors="replace") as f:
                f.seek(self.offset)
                return f.read()
        except FileNotFoundError:
            return ""


class MonitorPane:
    """alert-monitor in a 120x40 tmux pane of a tmux server of its own."""

    def __init__(self, binary, config_text, *args):
        self.work = tempfile.mkdtemp(prefix="flow-")
        with open(os.path.join(self.work, "monitor.toml"), "w") as f:
            f.write(config_text)
        self.socket = f"flow-{os.getpid()}-{int(time.monotonic() * 1000)}"
        pid_file = os.path.join(self.work, "pid")
        runner = os.path.join(ROOT, "tests", "e2e", "pane_runner.py")
        env = dict(os.environ, LANG="C.UTF-8", TZ="UTC", NO_COLOR="1")
        env.pop("TMUX", None)
        command = " ".join(f"'{part}'" for part in [
            PYTHON, runner, "--pid-file", pid_file, "--", binary, "-c", "monitor.toml", *args])
        subprocess.run(["tmux", "-L", self.socket, "-u", "-f", "/dev/null", "new-session", "-d",
                        "-x", "120", "-y", "40", "-c", self.work, command], env=env, check=True)
        self.pid = int(wait(lambda: os.path.exists(pid_file) and open(pid_file).read(), 30,
                            "the monitor to start"))
        self.server_pid = int(self.tmux("display-message", "-p", "#{pid}").strip())

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True,
                              text=True).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p")

    def cpu(self):
        return cpu_seconds(self.pid), cpu_seconds(self.server_pid)

    def quit(self):
        self.tmux("send-keys", "q")
        wait(lambda: "EXIT_STATUS=" in self.screen(), 30, "the monitor to quit", 0.1)

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)


def perf_record(pid, seconds, output):
    """Starts `perf record -g` on `pid` for `seconds`; returns the process."""
    return subprocess.Popen(["perf", "record", "-g", "-q", "-o", output, "-p", str(pid), "--",
                             "sleep", str(seconds)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def perf_summary(data, binary, lines=25):
    """Where the time of a perf.data file went: self time per shared object,
    then the hottest functions. Addresses inside `binary` are named from its
    symbol table here (the packaged perf cannot read this binary's ELF)."""
    def report(*sort):
        text = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio",
                               "--sort", ",".join(sort)], capture_output=True, text=True).stdout
        return [line for line in text.splitlines() if re.match(r"\s+\d+\.\d+%", line)]

    symbols = []
    nm = subprocess.run(["nm", "-n", "-C", binary], capture_output=True, text=True).stdout
    for line in nm.splitlines():
        match = re.match(r"([0-9a-f]+) [tTwW] (.*)", line)
        if match:
            symbols.append((int(match[1], 16), match[2]))
    starts = [address for address, _ in symbols]

    def name_of(address):
        i = bisect.bisect_right(starts, address) - 1
        return symbols[i][1] if i >= 0 else hex(address)

    totals = {}
    name = os.path.basename(binary)
    for line in report("dso", "sym"):
        match = re.match(r"\s+(\d+\.\d+)%\s+(\S+)\s+\[(.)\]\s+(.*)", line)
        if not match:
            continue
        percent, dso, _, symbol = float(match[1]), match[2], match[3], match[4].strip()
        if dso == name and symbol.startswith("0x"):
            symbol = name_of(int(symbol, 16))
        key = (dso, symbol[:110])
        totals[key] = totals.get(key, 0.0) + percent
    hottest = sorted(totals.items(), key=lambda item: -item[1])[:lines]
    by_dso = "\n".join(report("dso")[:10])
    functions = "\n".join(f"{percent:6.2f}%  {dso:22} {symbol}" for (dso, symbol), percent in hottest)
    return f"by shared object:\n{by_dso}\nhottest functions:\n{functions}"


def ratio(value, reference):
    return value / reference if reference else float("nan")


def print_table(title, header, rows):
    print(f"\n{title}")
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    line = "| " + " | ".join(str(h).ljust(w) for h, w in zip(header, widths)) + " |"
    print(line)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |")
