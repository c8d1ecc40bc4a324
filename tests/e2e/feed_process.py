"""`alert-feed serve` as a child process of an end-to-end test."""

import os
import re
import signal
import subprocess
import tempfile
import time

DEADLINE = 30.0


class FeedServer:
    """One `alert-feed serve` process with its log in a temporary file."""

    def __init__(self, feed, *extra):
        self.log = tempfile.NamedTemporaryFile(prefix="feed-", suffix=".log", delete=False)
        self.process = subprocess.Popen(
            [feed, "serve", "--port", "0", *extra],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.process.stdout.readline()  # bounded: the feed prints it before serving
        match = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)\n", line)
        if not match:
            self.stop()
            raise AssertionError(f"unexpected first line {line!r}; log: {self.log_text()}")
        self.port = int(match.group(1))

    def url(self, query=""):
        return f"ws://127.0.0.1:{self.port}/api/ws/alerts{query}"

    def log_text(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_log(self, pattern, count=1):
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            if len(re.findall(pattern, self.log_text())) >= count:
                return
            time.sleep(0.05)
        raise AssertionError(f"{pattern!r} not logged {count} time(s):\n{self.log_text()}")

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=DEADLINE)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.process.stdout.close()
            self.log.close()
            os.unlink(self.log.name)
