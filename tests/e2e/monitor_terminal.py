"""Helpers of the end-to-end tests that run the real alert-monitor in tmux.

The monitor's log is the fixed file /tmp/alert-monitor.log, shared with any
other monitor on the machine: MonitorLog reads only what was appended after
it was made, and ctest runs no two tests that start the monitor at once (the
monitor_log resource lock), so what was appended is this test's own.
"""

import argparse
import os
import subprocess
import sys
import time
import unittest
import uuid

MONITOR_LOG = "/tmp/alert-monitor.log"
DEADLINE = 30.0


def wait_until(condition, what, timeout=DEADLINE):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def memory_bytes(pid, field):
    """VmRSS (resident now) or VmHWM (the most ever resident) of a process."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} for process {pid}")


def is_sanitizer_build(binary):
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def delete_monitor_queues(broker, queue):
    """Deletes a monitor's broker queue and its dead-letter queue."""
    import pika  # only the broker tests need it

    connection = pika.BlockingConnection(pika.URLParameters(broker))
    try:
        channel = connection.channel()
        channel.queue_delete(queue)
        channel.queue_delete(queue + ".dlq")
    finally:
        connection.close()


def monitor_pid(terminal):
    """The monitor: the only child of the pane's shell."""
    shell = int(terminal.tmux("display-message", "-p", "-t", "monitor", "#{pane_pid}").strip())

    def child():
        with open(f"/proc/{shell}/task/{shell}/children") as f:
            children = f.read().split()
        return children and int(children[0])

    return wait_until(child, "the monitor process")


class MonitorLog:
    """What the monitor appended to its shared log since this object was made."""

    def __init__(self):
        self.offset = os.path.getsize(MONITOR_LOG) if os.path.exists(MONITOR_LOG) else 0

    def text(self):
        if not os.path.exists(MONITOR_LOG):
            return ""
        with open(MONITOR_LOG, "rb") as f:
            f.seek(self.offset)
            return f.read().decode("utf-8", errors="replace")


class Terminal:
    """alert-monitor in a 120x40 tmux pane on a private tmux server."""

    def __init__(self, monitor, directory, *args):
        self.socket = f"monitor-e2e-{uuid.uuid4().hex[:8]}"
        # The pane's shell records the exit status: more dependable than
        # tmux's pane_dead, which some parent environments keep from updating.
        self.status_file = os.path.join(directory, "monitor.status")
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TZ="Europe/Berlin")
        command = " ".join([os.path.abspath(monitor), *args])
        subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", "new-session", "-d",
                        "-s", "monitor", "-x", "120", "-y", "40", "-c", directory,
                        f"{command}; echo $? > {self.status_file}; sleep 600"],
                       check=True, env=env)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True,
                              text=True, check=False).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "monitor")

    def exit_status(self):
        try:
            with open(self.status_file) as f:
                text = f.read().strip()
        except FileNotFoundError:
            return None
        return int(text) if text else None

    def quit(self):
        """Presses q and returns the exit status once the monitor has ended."""
        self.tmux("send-keys", "-t", "monitor", "q")
        try:
            return wait_until(lambda: self.exit_status() is not None and [self.exit_status()],
                              "the monitor to exit")[0]
        except AssertionError as timeout:
            raise AssertionError(f"{timeout}; the screen:\n{self.screen()}") from None

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


def run_with_monitor_and_feed(namespace):
    """Runs the calling module's tests against the programs of --build-dir:
    sets MONITOR and FEED in `namespace` (the module's globals) first."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    args, rest = parser.parse_known_args()
    build = os.path.abspath(args.build_dir)
    namespace["MONITOR"] = os.path.join(build, "tools", "alert-monitor-tui", "alert-monitor")
    namespace["FEED"] = os.path.join(build, "tools", "alert-feed", "alert-feed")
    for path in (namespace["MONITOR"], namespace["FEED"]):
        if not os.access(path, os.X_OK):
            sys.exit(f"no program at {path}")
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
