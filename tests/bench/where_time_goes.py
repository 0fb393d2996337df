#!/usr/bin/python3
"""A benchmark, not a test: where the test command's time goes. Runs
scripts/test (with any arguments given, presets or --serial) with
GLSHARECHECK_TIMINGS set, then prints three tables from what it wrote
(scripts/timings.py) and from ctest's records: each preset's wall time, the
tests that took longest, and, within the Wine runs, the display's start, the
first run of a Wine session (which starts the session's services), the later
runs, the Wine server's end, the prefix's check and each lock's waits.

    tests/bench/where_time_goes.py [--report-only] [scripts/test's arguments]

--report-only reads what the last run left in build/ and runs nothing."""
import collections
import glob
import os
import re
import statistics
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(TREE, "build")
TIMINGS = os.path.join(BUILD, "timings.tsv")
OUTPUT = os.path.join(BUILD, "where-time-goes.log")
MOST = 25


def run(arguments):
    os.makedirs(BUILD, exist_ok=True)
    if os.path.exists(TIMINGS):
        os.remove(TIMINGS)
    with open(OUTPUT, "w", encoding="utf-8") as log:
        return subprocess.run([os.path.join(TREE, "scripts", "test"), *arguments],
                              env=dict(os.environ, GLSHARECHECK_TIMINGS=TIMINGS),
                              stdout=log, stderr=subprocess.STDOUT).returncode


def table(title, heads, rows):
    print(f"\n{title}\n")
    print("| " + " | ".join(heads) + " |")
    print("|" + "---|" * len(heads))
    for row in rows:
        print("| " + " | ".join(str(cell) for cell in row) + " |")


def presets():
    """Each preset's wall time, as scripts/test said it."""
    try:
        with open(OUTPUT, encoding="utf-8") as f:
            said = f.read()
    except OSError:
        return []
    return re.findall(r"^=== (\S+) took (\d+) s$", said, re.MULTILINE)


def tests():
    found = []
    for record in glob.glob(os.path.join(glob.escape(BUILD), "*", "junit-*.xml")):
        preset = os.path.basename(os.path.dirname(record))
        for case in ElementTree.parse(record).getroot().iter("testcase"):
            found.append((float(case.get("time") or 0), preset, case.get("name"),
                          case.get("status")))
    return sorted(found, reverse=True)


def steps():
    kinds = collections.defaultdict(list)
    try:
        with open(TIMINGS, encoding="utf-8") as f:
            lines = [line.rstrip("\n").split("\t") for line in f]
    except OSError:
        return []
    for kind, seconds, what in (line for line in lines if len(line) == 3):
        if kind == "run":
            kind = "first run of a session" if what.startswith("1 of") else "later run"
        elif kind == "lock-wait":
            kind = f"wait for {os.path.basename(what)}"
        kinds[kind].append(float(seconds))
    return [(kind, len(values), f"{sum(values):.1f}", f"{statistics.median(values):.2f}",
             f"{max(values):.2f}") for kind, values in sorted(
                 kinds.items(), key=lambda item: -sum(item[1]))]


def main(arguments):
    code = 0
    if arguments[:1] == ["--report-only"]:
        arguments = arguments[1:]
    else:
        code = run(arguments)
    table("Presets", ["preset", "wall s"], presets())
    found = tests()
    table(f"The {MOST} longest tests (of {len(found)}; all add up to "
          f"{sum(t[0] for t in found):.0f} s)", ["s", "preset", "test", "status"],
          [(f"{t[0]:.1f}", t[1], t[2], t[3]) for t in found[:MOST]])
    table("Within the Wine runs", ["step", "count", "total s", "median s", "most s"], steps())
    return code


if __name__ == "__main__":
    if sys.argv[1:2] in (["--help"], ["-h"]):
        print(__doc__)
        sys.exit(0)
    sys.exit(main(sys.argv[1:]))
