#!/usr/bin/python3
"""alert-monitor through the faults of a trading day, as a person sees it.

The real binary runs in a tmux pane against scripted WebSocket servers
(tests/ws_server) on 127.0.0.1. Each fault is checked on screen: while the
source is down the footer says "disconnected" in place of the mode; once it
is back every row the server sent after recovery is drawn, and no row twice
(the footer count and the body agree). Faults: no server at the first
attempt, a "Status" message with connected false, the server killed
mid-stream, a TCP reset, a TLS certificate that does not verify. The footer
says why for a refused port and a wrong API key (HTTP 401), with the
countdown to the next attempt. Then the ways of stopping: SIGTERM, SIGHUP,
closing the terminal, and q while the server never reads what it is sent.

For each recovery the time from the end of the fault to the first row shown
again is printed (it includes the monitor's fixed 5-second reconnect pause).

Usage: ws_faults_test.py --build-dir BUILD [unittest options]
"""

import base64
import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import ws_monitor_test as base
from monitor_terminal import MonitorLog

# The word in the status text: the mode, "disconnected" or "connecting",
# whatever reason or countdown follows it.
FOOTER = re.compile(r"^└─* \d\d:\d\d:\d\d - (\d+) alerts \((\w+)\b.*\) - q ─*┘$")
LINES = 12  # rows drawn: more than any test sends, so every row stays visible


def ScriptedServer(directory, name, connections, port=0, tls=None):
    """One scripted_server.py process: a script per connection."""
    return base.Server(directory, connections=connections, name=name, port=port, tls=tls)


def rows(*symbols):
    return [{"text": base.row(symbol, "B")} for symbol in symbols]


HOLD = [{"wait_text": "never"}]


def make_pki(directory):
    """A CA, a certificate from it for 127.0.0.1, and one from a CA nobody trusts."""
    def run(*command):
        subprocess.run(command, check=True, capture_output=True, cwd=directory,
                       timeout=base.DEADLINE)

    for ca in ("ca", "rogue-ca"):
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-days", "2", "-subj", f"/CN={ca}", "-keyout", f"{ca}.key", "-out", f"{ca}.pem")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    for name, ca in (("good", "ca"), ("rogue", "rogue-ca")):
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-subj", "/CN=127.0.0.1", "-keyout", f"{name}.key", "-out", f"{name}.csr")
        run("openssl", "x509", "-req", "-days", "2", "-in", f"{name}.csr", "-CA", f"{ca}.pem",
            "-CAkey", f"{ca}.key", "-CAcreateserial", "-extfile", "server.ext", "-out", f"{name}.pem")
    return {name: (os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key"))
            for name in ("good", "rogue")} | {"ca": os.path.join(directory, "ca.pem")}


def ws_frame(opcode, payload):
    """A final server frame (unmasked) with a payload under 64 KiB."""
    if len(payload) < 126:
        return bytes([0x80 | opcode, len(payload)]) + payload
    return bytes([0x80 | opcode, 126]) + len(payload).to_bytes(2, "big") + payload


class NeverReadingServer:
    """A WebSocket server that never reads after the upgrade: it sends one row,
    then WebSocket pings and application pings as fast as the monitor takes
    them. The monitor's answers pile up in a small receive buffer; once the
    monitor's own buffers are full too it stops reading, and the server's
    sends would block: then `jammed` is set."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.jammed = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.listener.accept()
        with conn:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                request += chunk
            key = re.search(rb"(?i)sec-websocket-key: *(\S+)", request).group(1)
            accept = base64.b64encode(
                hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            conn.sendall(ws_frame(0x1, base.row("NR", "B").encode()))
            pings = ws_frame(0x1, b'{"type":"Ping"}') + ws_frame(0x9, b"p" * 125)
            conn.setblocking(False)
            pending = b""
            while not self.stop.is_set():
                if not pending:
                    pending = pings * 64
                try:
                    pending = pending[conn.send(pending):]
                except BlockingIOError:
                    self.jammed.set()
                    time.sleep(0.05)
                except OSError:
                    return

    def close(self):
        self.stop.set()
        self.listener.close()


class WebSocketFaultsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="ws-faults-e2e-")
        self.addCleanup(self.dir.cleanup)

    # ------------------------------------------------------------ fixture

    def server(self, name, connections, **options):
        server = ScriptedServer(self.dir.name, name, connections, **options)
        self.addCleanup(server.kill)
        return server

    def monitor(self, url, env=None, status_file=None):
        base.write_config(self.dir.name, mode="compact", lines=LINES)
        self.pane = base.Pane(self.dir.name, ["-c", "monitor.toml", "--websocket-url", url],
                              env=env, status_file=status_file)
        self.addCleanup(self.pane.close)
        return self.pane

    def box(self):
        """(count, word, body symbols) of the box on screen, or None."""
        lines = self.pane.lines()
        if base.TOP not in lines:
            return None
        top = len(lines) - 1 - lines[::-1].index(base.TOP)
        for index in range(top + 2, len(lines)):
            match = FOOTER.match(lines[index])
            if match:
                rows = [line.split() for line in lines[top + 2:index] if line != base.PADDING]
                if any(len(fields) < 4 for fields in rows):
                    return None  # caught in the middle of a redraw
                return int(match.group(1)), match.group(2), [fields[3] for fields in rows]
        return None

    def wait_for_box(self, what, condition):
        def matching_box():
            box = self.box()
            return box if box and condition(*box) else None

        box = base.eventually(matching_box)
        self.assertTrue(box, f"{what}; the screen:\n" + "\n".join(self.pane.lines()))
        return box

    def wait_for_rows(self, symbols, word="compact"):
        """Every symbol drawn once, nothing else, the footer counting them."""
        expected = list(reversed(symbols))  # newest on top
        count, shown_word, body = self.wait_for_box(
            f"rows {symbols} ({word})",
            lambda count, w, body: w == word and body == expected)
        self.assertEqual(count, len(symbols))
        self.assertEqual(len(set(body)), len(body), "a row drawn twice")
        return time.monotonic()

    def wait_disconnected(self, count):
        self.wait_for_box(f"the footer to say disconnected with {count} alerts",
                          lambda n, word, body: n == count and word == "disconnected")

    @staticmethod
    def report(fault, seconds):
        print(f"\n  {fault}: first row shown again {seconds:.1f} s after the fault ended",
              file=sys.stderr)

    # -------------------------------------------------------------- tests

    def test_footer_says_disconnected_until_connected_and_after_status_false(self):
        status = lambda up: {"text": json.dumps({"type": "Status", "data": {"connected": up}})}
        down, up = (os.path.join(self.dir.name, name) for name in ("down", "up"))
        server = self.server("server", [
            [{"reject": 503}],
            rows("S1") + [{"wait_file": down}, status(False), {"wait_file": up}, status(True)]
            + rows("S2") + HOLD,
        ])
        self.monitor(f"ws://127.0.0.1:{server.port}/alerts")
        # The first attempt is refused: down before any connection.
        self.wait_disconnected(0)
        self.wait_for_rows(["S1"])

        open(down, "w").close()
        self.wait_disconnected(1)
        open(up, "w").close()
        self.wait_for_rows(["S1", "S2"])

        self.pane.keys("q")
        self.assert_orderly_stop()

    def test_recovers_from_a_killed_server_and_a_tcp_reset(self):
        first = self.server("first", [rows("K1", "K2") + HOLD])
        self.monitor(f"ws://127.0.0.1:{first.port}/alerts")
        self.wait_for_rows(["K1", "K2"])

        # Killed mid-stream; the same port comes back with a new server.
        first.kill()
        self.wait_disconnected(2)
        reset = os.path.join(self.dir.name, "reset")
        second = self.server("second", [
            rows("K3", "K4") + [{"wait_file": reset}, {"reset": True}],
            rows("K5", "K6") + HOLD,
        ], port=first.port)
        back = time.monotonic()
        self.report("server killed", self.wait_for_rows(["K1", "K2", "K3", "K4"]) - back)

        open(reset, "w").close()
        reset_at = time.monotonic()
        self.report("TCP reset",
                    self.wait_for_rows(["K1", "K2", "K3", "K4", "K5", "K6"]) - reset_at)
        self.assertEqual([r["conn"] for r in second.records() if r["event"] == "open"], [0, 1])

        self.pane.keys("q")
        self.assert_orderly_stop()

    def test_recovers_once_the_certificate_verifies(self):
        pki = make_pki(self.dir.name)
        log = MonitorLog()
        rogue = self.server("rogue", [rows("NEVER") + HOLD], tls=pki["rogue"])
        self.monitor(f"wss://127.0.0.1:{rogue.port}/alerts", env={"SSL_CERT_FILE": pki["ca"]})
        self.assertTrue(base.eventually(
            lambda: "WebSocket error: TLS handshake failed: certificate verify failed" in log.text()),
            log.text())
        self.wait_disconnected(0)
        self.assertFalse(any(r["event"] == "open" for r in rogue.records()))

        rogue.kill()
        good = self.server("good", [rows("T1", "T2") + HOLD], port=rogue.port, tls=pki["good"])
        back = time.monotonic()
        self.report("TLS failure", self.wait_for_rows(["T1", "T2"]) - back)
        self.assertEqual(len([r for r in good.records() if r["event"] == "open"]), 1)

        self.pane.keys("q")
        self.assert_orderly_stop()

    def wait_for_footer(self, pattern):
        """The footer's status text matching `pattern` (a regex), in yellow words."""
        found = self.pane.wait_for(
            lambda lines: any(re.search(pattern, line) and FOOTER.match(line) for line in lines))
        self.assertTrue(found, f"a footer matching {pattern!r}; the screen:\n"
                        + "\n".join(self.pane.lines()))

    def test_footer_says_why_for_a_refused_port_and_a_wrong_api_key(self):
        refused = ScriptedServer(self.dir.name, "gone", [HOLD])
        port = refused.port
        refused.kill()
        self.monitor(f"ws://127.0.0.1:{port}/alerts")
        self.wait_for_footer(r"\(disconnected: connection refused, retry in [1-5] s\)")
        # The countdown runs with the refresh tick.
        self.wait_for_footer(r"\(disconnected: connection refused, retry in [1-3] s\)")
        self.pane.keys("q")
        self.assert_orderly_stop()
        self.pane.close()

        unauthorized = self.server("unauthorized", [[{"reject": 401}]])
        self.monitor(f"ws://127.0.0.1:{unauthorized.port}/alerts")
        self.wait_for_footer(r"\(disconnected: 401 Unauthorized, retry in [1-5] s\)")
        self.pane.keys("q")
        self.assert_orderly_stop()

    def test_quit_does_not_wait_for_a_server_that_never_reads(self):
        server = NeverReadingServer()
        self.addCleanup(server.close)
        status_file = os.path.join(self.dir.name, "status")
        self.monitor(f"ws://127.0.0.1:{server.port}/alerts", status_file=status_file)
        self.wait_for_rows(["NR"])
        self.assertTrue(server.jammed.wait(base.DEADLINE), "the monitor never stopped reading")
        time.sleep(0.5)  # every buffer on the way full of pongs
        self.pane.keys("q")
        asked = time.monotonic()
        while not os.path.exists(status_file) and time.monotonic() - asked < base.DEADLINE:
            time.sleep(0.01)
        took = time.monotonic() - asked
        print(f"\n  q with a server that never reads: ended after {took:.2f} s", file=sys.stderr)
        self.assertTrue(os.path.exists(status_file), "the monitor did not end")
        self.assertLess(took, 1.0)
        self.assert_orderly_stop()

    def test_sigterm_and_sighup_stop_in_order(self):
        server = self.server("server", [rows("SIG") + HOLD])
        for number in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                self.monitor(f"ws://127.0.0.1:{server.port}/alerts")
                self.wait_for_rows(["SIG"])
                os.kill(self.pane.pid(), number)
                self.assert_orderly_stop()
                self.pane.close()
                os.remove(self.pane.pid_file)

    def test_closing_the_terminal_stops_in_order(self):
        server = self.server("server", [rows("HUP") + HOLD])
        status_file = os.path.join(self.dir.name, "status")
        log = MonitorLog()
        self.monitor(f"ws://127.0.0.1:{server.port}/alerts", status_file=status_file)
        self.wait_for_rows(["HUP"])
        self.pane.close()  # the terminal goes away: SIGHUP, then writes fail
        self.assertTrue(base.eventually(lambda: os.path.exists(status_file)),
                        "the monitor did not end after its terminal closed")
        with open(status_file) as f:
            self.assertEqual(f.read(), "0")
        self.assertIn("Shutdown signal received", log.text())
        # The consumer was stopped in order: it closed the connection.
        self.assertTrue(base.eventually(
            lambda: any(r["event"] == "close" for r in server.records())))

    # ------------------------------------------------------------ helpers

    def assert_orderly_stop(self):
        base.WebSocketMonitorTest.assert_orderly_stop(self)


if __name__ == "__main__":
    # Finds the binary under --build-dir and runs the tests of this file.
    base.main()
