"""Helpers shared by bench/broker_flow and bench/ws_flow.

CPU time and peak memory of a process from /proc, the monitor in a tmux pane
of its own server (so the server's CPU is the terminal's cost alone), and a
table printer. For the latency loads: the pane's output stamped chunk by
chunk as it reaches the terminal (PaneOutput), and a TCP relay in front of
the broker or the feed that stamps each alert as it reaches the monitor's
socket (StampingRelay). Both stamp in processes of their own with
time.monotonic() (one clock for every process), so nothing this script does
meanwhile delays a stamp.
"""

import bisect
import math
import multiprocessing
import os
import re
import selectors
import shutil
import socket
import statistics
import struct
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


STAMP = struct.Struct("<dI")  # time.monotonic(), length of the chunk that follows


def _stamp_chunks(fifo, path):
    """Reads `fifo` until its writer closes it; appends every chunk to `path`
    after the time it was read."""
    with open(fifo, "rb", buffering=0) as source, open(path, "ab", buffering=0) as out:
        while True:
            chunk = source.read(1 << 16)
            now = time.monotonic()
            if not chunk:
                return
            out.write(STAMP.pack(now, len(chunk)) + chunk)


class PaneOutput:
    """What the monitor writes to its pane from now on, each chunk with the
    time tmux passed it on (`tmux pipe-pane` into a FIFO read by a process of
    its own). frame_time(n) is when the first footer counting at least n
    alerts reached the terminal."""

    FOOTER = re.compile(rb" - (\d+) alerts \(")

    def __init__(self, pane):
        fifo = os.path.join(pane.work, "output.fifo")
        self.path = os.path.join(pane.work, "output.stamped")
        os.mkfifo(fifo)
        open(self.path, "wb").close()
        self.reader = multiprocessing.Process(target=_stamp_chunks, args=(fifo, self.path),
                                              daemon=True)
        self.reader.start()
        pane.tmux("pipe-pane", "-o", f"cat > '{fifo}'")
        self.offset = 0     # of the stamped file, read up to here
        self.data = bytearray()
        self.ends = []      # end offset in data of each chunk
        self.times = []     # its stamp
        self.scanned = 0    # footers found in data before this offset
        self.footers = []   # (count, time), in order of output

    def _read(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            new = f.read()
        at = 0
        while at + STAMP.size <= len(new):
            stamp, length = STAMP.unpack_from(new, at)
            if at + STAMP.size + length > len(new):
                break
            self.data += new[at + STAMP.size:at + STAMP.size + length]
            self.ends.append(len(self.data))
            self.times.append(stamp)
            at += STAMP.size + length
        self.offset += at
        last = None
        for match in self.FOOTER.finditer(self.data, self.scanned):
            # The chunk that holds the footer's last byte completed it.
            chunk = bisect.bisect_right(self.ends, match.end() - 1)
            self.footers.append((int(match[1]), self.times[chunk]))
            last = match.end()
        self.scanned = last if last is not None else max(self.scanned, len(self.data) - 64)

    def frame_time(self, count):
        """Stamp of the first footer counting `count` alerts or more, or None."""
        self._read()
        return next((t for n, t in self.footers if n >= count), None)

    def wait_frame(self, count, timeout=10):
        return wait(lambda: self.frame_time(count), timeout, f"a footer counting {count} alerts",
                    0.005)

    def close(self):
        self.reader.terminate()


class _AmqpArrivals:
    """Finds, in the stream from the broker, the end of each delivered
    message: a basic.deliver method frame, its content header, and body
    frames up to the body size the header gives."""

    def __init__(self):
        self.buffer = bytearray()
        self.delivering = False
        self.remaining = None

    def feed(self, data):
        self.buffer += data
        arrived = 0
        while len(self.buffer) >= 7:
            kind, _, size = struct.unpack_from(">BHI", self.buffer)
            if len(self.buffer) < 8 + size:
                break
            payload = bytes(self.buffer[7:7 + size])
            del self.buffer[:8 + size]
            if kind == 1:
                self.delivering = struct.unpack_from(">HH", payload) == (60, 60)
            elif kind == 2 and self.delivering:
                self.remaining = struct.unpack_from(">Q", payload, 4)[0]
                if self.remaining == 0:
                    arrived += 1
                    self.delivering = False
            elif kind == 3 and self.delivering:
                self.remaining -= size
                if self.remaining <= 0:
                    arrived += 1
                    self.delivering = False
        return arrived


class _WebSocketArrivals:
    """Finds, in the stream from the feed, each complete "Alert" text frame
    (after the HTTP upgrade response; frames from a server are not masked)."""

    def __init__(self):
        self.buffer = bytearray()
        self.upgraded = False

    def feed(self, data):
        self.buffer += data
        if not self.upgraded:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return 0
            del self.buffer[:end + 4]
            self.upgraded = True
        arrived = 0
        while len(self.buffer) >= 2:
            length, at = self.buffer[1] & 0x7F, 2
            if length == 126:
                if len(self.buffer) < 4:
                    break
                length, at = struct.unpack_from(">H", self.buffer, 2)[0], 4
            elif length == 127:
                if len(self.buffer) < 10:
                    break
                length, at = struct.unpack_from(">Q", self.buffer, 2)[0], 10
            if len(self.buffer) < at + length:
                break
            opcode = self.buffer[0] & 0x0F
            if opcode == 1 and self.buffer[at:at + 20].replace(b" ", b"").startswith(
                    b'{"type":"Alert"'):
                arrived += 1
            del self.buffer[:at + length]
        return arrived


def _relay(listener, upstream, protocol, path):
    """Forwards every connection accepted on `listener` to `upstream`; appends
    to `path` the stamp of each alert that completes on its way to the
    monitor (read, stamped, then forwarded)."""
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    peers = {}
    with open(path, "ab", buffering=0) as out:
        while True:
            for key, _ in selector.select():
                if key.fileobj is listener:
                    client, _ = listener.accept()
                    server = socket.create_connection(upstream)
                    for s in (client, server):
                        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    parser = _AmqpArrivals() if protocol == "amqp" else _WebSocketArrivals()
                    peers[client] = (server, None)
                    peers[server] = (client, parser)
                    selector.register(client, selectors.EVENT_READ)
                    selector.register(server, selectors.EVENT_READ)
                    continue
                source = key.fileobj
                if source not in peers:
                    continue
                try:
                    data = source.recv(1 << 16)
                except OSError:
                    data = b""
                now = time.monotonic()
                target, parser = peers[source]
                if not data:
                    for s in (source, target):
                        selector.unregister(s)
                        peers.pop(s, None)
                        s.close()
                    continue
                target.sendall(data)
                if parser:
                    arrived = parser.feed(data)
                    if arrived:
                        out.write(struct.pack("<d", now) * arrived)


class StampingRelay:
    """A TCP relay on 127.0.0.1:`port` in front of `upstream` (host, port),
    run by a process of its own. arrivals() lists, in order, when each alert
    from upstream had fully reached the relay: the moment it reaches the
    monitor's socket, give or take the relay's own forwarding (tens of
    microseconds). `protocol` is "amqp" (deliveries) or "ws" ("Alert"
    messages)."""

    def __init__(self, upstream, protocol):
        listener = socket.create_server(("127.0.0.1", 0))
        self.port = listener.getsockname()[1]
        handle, self.path = tempfile.mkstemp(prefix="relay-")
        os.close(handle)
        self.process = multiprocessing.Process(target=_relay,
                                               args=(listener, upstream, protocol, self.path),
                                               daemon=True)
        self.process.start()
        listener.close()

    def arrivals(self):
        with open(self.path, "rb") as f:
            data = f.read()
        return [t for (t,) in struct.iter_unpack("<d", data[:len(data) // 8 * 8])]

    def close(self):
        self.process.terminate()
        self.process.join()
        os.unlink(self.path)


def latency_row(name, samples_ms):
    """A table row: name, samples, median, p90 (nearest rank), max, in ms."""
    ordered = sorted(samples_ms)
    p90 = ordered[max(0, math.ceil(0.9 * len(ordered)) - 1)]
    return [name, len(ordered), f"{statistics.median(ordered):.2f}", f"{p90:.2f}",
            f"{ordered[-1]:.2f}"]


LATENCY_HEADER = ["measure", "samples", "median ms", "p90 ms", "max ms"]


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


def spread(values, fmt="{:.2f}", suffix=""):
    """The median of `values` and their range, as "median (low-high)"; the
    median of an even count is the mean of the middle two."""
    values = sorted(values)
    n = len(values)
    middle = values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2
    text = fmt.format(middle) + suffix
    if n > 1:
        text += f" ({fmt.format(values[0])}-{fmt.format(values[-1])}{suffix})"
    return text
