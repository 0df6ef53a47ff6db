#!/usr/bin/env python3
"""Every block of program output quoted in the documentation is what the program prints now.

A quoted block is a fenced block right after a line `<!-- output of: COMMAND -->` in README.md or
docs/*.md. COMMAND's first word names a program given on the command line as NAME=PATH (the build's
own); the rest are its arguments. The README must quote at least one (its --help block), so that a
marker lost in an edit does not pass unseen.

Usage: quoted_output_test.py SOURCE_DIR NAME=PATH...
"""
import difflib
import glob
import os
import re
import shlex
import subprocess
import sys

MARKER = re.compile(r"^<!-- output of: (.+?) -->$")


def quoted_blocks(path):
    """(line number, command, quoted text) for each marked block of one file."""
    lines = open(path, encoding="utf-8").read().split("\n")
    blocks = []
    for i, line in enumerate(lines):
        m = MARKER.match(line)
        if not m:
            continue
        if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
            blocks.append((i + 1, m.group(1), None))
            continue
        end = next((j for j in range(i + 2, len(lines)) if lines[j].startswith("```")), None)
        blocks.append((i + 1, m.group(1), None if end is None else "\n".join(lines[i + 2:end])))
    return blocks


def main():
    source = sys.argv[1]
    programs = dict(arg.split("=", 1) for arg in sys.argv[2:])
    files = [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "docs", "*.md")))
    failures = []
    readme_blocks = 0
    for path in files:
        name = os.path.relpath(path, source)
        for line, command, quoted in quoted_blocks(path):
            where = f"{name}:{line}"
            if path.endswith("README.md"):
                readme_blocks += 1
            if quoted is None:
                failures.append(f"{where}: the marker is not followed by a closed fenced block")
                continue
            words = shlex.split(command)
            if words[0] not in programs:
                failures.append(f"{where}: no program {words[0]!r} given to the test")
                continue
            run = subprocess.run([programs[words[0]]] + words[1:], capture_output=True, text=True,
                                 timeout=30, stdin=subprocess.DEVNULL)
            printed = run.stdout.rstrip("\n")
            if printed != quoted:
                diff = "\n".join(difflib.unified_diff(quoted.split("\n"), printed.split("\n"),
                                                      f"{where} (quoted)", f"{command} (printed)", lineterm=""))
                failures.append(f"{where}: the quoted output of {command!r} differs from the program's:\n{diff}")
            else:
                print(f"{where}: {command}: as quoted")
    if readme_blocks == 0:
        failures.append("README.md quotes no program output (its --help block lost its marker?)")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
