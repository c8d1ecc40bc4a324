#!/usr/bin/env python3
"""The man pages against the programs: the options each page lists are the
options the program's --help lists, and the pages render with man and groff
without a warning.

Usage: man_pages_test.py --man-dir DIR --monitor PATH --feed PATH
"""
import argparse
import re
import shutil
import subprocess
import sys
import unittest

ARGS = None


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, timeout=60)


def roff_text(line):
    """The words of a roff line: no request name, font escapes or quotes."""
    line = re.sub(r"^\.[A-Z]+\s*", "", line)
    line = re.sub(r"\\f[A-Z]", "", line)
    return line.replace("\\-", "-").replace('"', " ")


def man_sections(path):
    """{section or subsection title: [lines]} of a man page source."""
    sections, current = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            heading = re.match(r"^\.S[HS]\s+(.*)$", line)
            if heading:
                current = heading.group(1).strip('"')
                sections[current] = []
            elif current is not None:
                sections[current].append(line)
    return sections


def man_options(lines):
    """{long option: (short option or None, value name or None)} of the
    .TP entries in `lines`."""
    options = {}
    for tag, line in zip(lines, lines[1:]):
        if tag != ".TP":
            continue
        words = roff_text(line).replace(",", " ").split()
        longs = [w for w in words if w.startswith("--")]
        if not longs:
            continue
        shorts = [w for w in words if re.fullmatch(r"-[A-Za-z]", w)]
        values = [w for w in words if re.fullmatch(r"[A-Z][A-Z_]*", w)]
        options[longs[0]] = (shorts[0] if shorts else None, values[0] if values else None)
    return options


class MonitorPage(unittest.TestCase):
    def test_options_are_those_of_help(self):
        result = run(ARGS.monitor, "--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        from_help = {}
        for line in result.stdout.splitlines():
            m = re.fullmatch(r"  (?:(-\w), |    )(--[\w-]+)(?: <(\w+)>)?", line)
            if m:
                from_help[m.group(2)] = (m.group(1), m.group(3))
        self.assertIn("--config", from_help, result.stdout)
        page = man_options(man_sections(f"{ARGS.man_dir}/alert-monitor.1")["OPTIONS"])
        self.assertEqual(page, from_help)


class FeedPage(unittest.TestCase):
    def help_options(self, *command):
        result = run(ARGS.feed, *command, "--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        return {m.group(1) for m in re.finditer(r"^\s+(?:-\w,)?(--[\w-]+)", result.stdout, re.M)}

    def test_each_commands_options_are_those_of_its_help(self):
        sections = man_sections(f"{ARGS.man_dir}/alert-feed.1")
        general = set(man_options(sections["OPTIONS"]))
        self.assertEqual(general, self.help_options())
        for command in ("serve", "publish"):
            with self.subTest(command=command):
                page = set(man_options(sections[command])) | {"--help"}
                self.assertEqual(page, self.help_options(command))


class Rendering(unittest.TestCase):
    def test_pages_render_without_warnings(self):
        for page in ("alert-monitor.1", "alert-feed.1"):
            path = f"{ARGS.man_dir}/{page}"
            with self.subTest(page=page):
                result = run("groff", "-ww", "-man", "-Tutf8", "-z", path)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                if shutil.which("man"):
                    result = run("man", "--warnings=w", "-l", path)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr, "")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--man-dir", required=True)
    parser.add_argument("--monitor", required=True)
    parser.add_argument("--feed", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
