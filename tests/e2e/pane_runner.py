#!/usr/bin/python3
"""Runs a program in the foreground of this terminal and reports on it.

Usage: pane_runner.py --pid-file FILE [--status-file FILE] [--ignore-tstp]
                      -- PROGRAM [ARGS...]

Meant as the command of a tmux pane: the program inherits the terminal and
the process group (so it reads keys and can switch raw mode), its pid goes to
FILE, and when it ends the runner prints "EXIT_STATUS=<status>" (negative for
a signal), then the terminal settings (stty -a) and "PANE_DONE", and stays so
that the pane can still be captured. With --status-file the status also goes
to that file, and the runner outlives a hang-up of the terminal (closing the
pane) long enough to write it, passing the SIGHUP on to the program as a
shell does.
"""

import argparse
import os
import signal
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid-file", required=True)
    parser.add_argument("--status-file")
    parser.add_argument("--ignore-tstp", action="store_true",
                        help="start the program with SIGTSTP ignored, as some parents do")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    if args.status_file:
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
    def prepare_child():
        signal.signal(signal.SIGHUP, signal.SIG_DFL)
        if args.ignore_tstp:
            signal.signal(signal.SIGTSTP, signal.SIG_IGN)

    child = subprocess.Popen(command, preexec_fn=prepare_child)
    if args.status_file:
        # Like a login shell: pass the hang-up on to the program and stay to
        # record how it ended.
        signal.signal(signal.SIGHUP, lambda *_: child.send_signal(signal.SIGHUP))
    with open(args.pid_file + ".tmp", "w") as f:
        f.write(str(child.pid))
    # Renamed into place so that a reader never sees a partial pid.
    os.rename(args.pid_file + ".tmp", args.pid_file)
    status = child.wait()
    if args.status_file:
        with open(args.status_file + ".tmp", "w") as f:
            f.write(str(status))
        os.rename(args.status_file + ".tmp", args.status_file)
        signal.signal(signal.SIGHUP, signal.SIG_DFL)
    sys.stdout.write(f"EXIT_STATUS={status}\n")
    sys.stdout.flush()
    subprocess.run(["stty", "-a"])
    sys.stdout.write("PANE_DONE\n")
    sys.stdout.flush()
    time.sleep(3600)


if __name__ == "__main__":
    main()
