"""Builds presets and runs their tests: every preset, or only those named.

  scripts/test [--serial] [-R REGEX] [PRESET...]
  scripts/test --help

The presets:
  host         the program on a scripted platform, one child process per
               scenario; then static analysis, formatting and Valgrind
  host-asan    the program's tests on the scripted platform under
               AddressSanitizer and UBSan (the harness's Python tests, which
               no sanitizer reaches, run in host alone)
  win32        the shipped executable: headers, imports, icons,
               reproducibility and the release archive; and the program run
               on its rows of tests/platforms.txt, each in a display of its
               own: Wine 10 in its WoW64 mode, on X11 and on Wayland, Debian
               12's 32-bit Wine 8, and Mesa's own WGL under Wine 10
  win32-clang  the same executable built by Clang, with the same checks
  win64        the same checks, with the program run on its rows: Debian
               12's Wine 8, Mesa's own WGL under it, and Wine 10 on Wayland
               and as an ordinary user
--serial runs one test at a time, and -R REGEX only the tests whose names
match (ctest's -R), for debugging; either runs the workflow's steps one by
one, with the same counts as the workflow gives.

INT, TERM and HUP end the running preset's builds and tests, and everything
they started, then the command, with exit code 128 and the signal's number.

Goes on after a failing preset, names the failed ones at the end and closes
with one line: "ctest: N passed, N failed, N skipped", counted from the
records that ctest writes (see tests/outcome.py), after a line for each
reason that tests were skipped for. A test is skipped only where it cannot
apply: a Wine that needs what this kernel lacks (see scripts/kernel-can), or
a case that needs root when run as another user.
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import time

import audit
import cache
import cli
import facts
import kernel
import needs
import processes
from facts import Exit

USAGE = "scripts/test [--help] [--serial] [-R REGEX] [PRESET...]"


def parse(arguments):
    parser = cli.Parser(prog="scripts/test", usage=USAGE, description=__doc__,
                        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--serial", action="store_true", help="one test at a time")
    parser.add_argument("-R", metavar="REGEX", help="only the tests whose names match")
    parser.add_argument("presets", nargs="*", metavar="PRESET")
    parsed = parser.parse_args(arguments)
    for preset in parsed.presets:
        if preset not in facts.PRESETS:
            parser.error(f"no preset {preset}; presets: {' '.join(facts.PRESETS)}")
    return parsed


def steps(preset, ctest_arguments):
    """A preset's workflow: as one command, or, with ctest's arguments, step
    by step."""
    if not ctest_arguments:
        return [["cmake", "--workflow", "--preset", preset]]
    with open(os.path.join(facts.TREE, "CMakePresets.json"), encoding="utf-8") as f:
        workflow = next(workflow for workflow in json.load(f)["workflowPresets"]
                        if workflow["name"] == preset)
    commands = {"configure": ["cmake", "--preset"], "build": ["cmake", "--build", "--preset"],
                "test": ["ctest", "--preset"], "package": ["cpack", "--preset"]}
    return [commands[step["type"]] + [step["name"]]
            + (ctest_arguments if step["type"] == "test" else []) for step in workflow["steps"]]


def run_preset(preset, ctest_arguments, running):
    """Runs a preset's workflow, its output shown and kept in
    build/test-PRESET.log; whether it passed."""
    # Each test step writes a record of every test's outcome; an old one would
    # count tests that did not run this time.
    for record in glob.glob(os.path.join(glob.escape(facts.TREE), "build", glob.escape(preset),
                                         "junit-*.xml")):
        os.remove(record)
    with cache.log_file(os.path.join(facts.TREE, "build", f"test-{preset}.log")) as log:
        for command in steps(preset, ctest_arguments):
            process = running.start(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            for line in process.stdout:
                sys.stdout.buffer.write(line)
                sys.stdout.buffer.flush()
                log.write(line)
            if process.wait() != 0:
                return False
    return True


def main(arguments):
    parsed = parse(arguments)
    processes.catch_signals()
    # Everything that this command starts runs in a session of its own; a
    # signal ends each, then the command.
    with processes.Group() as running:
        return tested(parsed, running)


def tested(parsed, running):
    """The test command's steps, each started in running; its exit code."""
    try:
        # Set-up, first: it installs what the rest needs. A terminal's signal
        # reaches it too, and it lets apt finish.
        status = processes.setup(["--linter"], own_session=False)
        if status != 0:
            return status if status > Exit.SIGNALLED else Exit.CANNOT
        # A tree whose path CMake cannot build in, or whose programs Wine
        # cannot open, is refused before anything is built.
        if facts.tree_refusal(facts.TREE):
            print(f"test: {facts.tree_refusal(facts.TREE)}", file=sys.stderr)
            return Exit.CANNOT
        # The kernel is asked once: the tests and every run they start read
        # its answers from the setting that answers in its place.
        os.environ.update(kernel.Kernel().hand_on({}))
        # Every entry of the cache is checked against its whole record first:
        # one that does not match is made again below, or by the run that
        # needs it.
        said, held = audit.audit()
        for line in said:
            print(f"cache.py: {line}", file=sys.stderr)
        print(f"{held} entries of the cache match their records", flush=True)
        presets = parsed.presets or facts.PRESETS
        if not needs.make(needs.needs(presets, kernel.Kernel()), running):
            return Exit.CANNOT
        ctest_arguments = (["-j", "1"] if parsed.serial else []) + (["-R", parsed.R]
                                                                     if parsed.R else [])
        os.makedirs(os.path.join(facts.TREE, "build"), exist_ok=True)
        tally = []
        for preset in presets:
            print(f"=== {preset}", flush=True)
            started = time.monotonic()
            passed = run_preset(preset, ctest_arguments, running)
            print(f"=== {preset} took {time.monotonic() - started:.0f} s", flush=True)
            tally.append(preset if passed else f"{preset}:failed")
    except kernel.CannotTell as error:
        print(f"test: cannot tell what this kernel can: {error}", file=sys.stderr)
        return Exit.CANNOT
    except (cache.CannotUse, OSError) as error:
        print(f"test: {error}", file=sys.stderr)
        return Exit.CANNOT
    except processes.Interrupted as interrupted:
        print("test: ended by a signal", file=sys.stderr)
        return Exit.SIGNALLED + interrupted.number
    failed = [preset.split(":")[0] for preset in tally if preset.endswith(":failed")]
    if failed:
        print(f"FAILED presets: {' '.join(failed)}")
    # How many tests were skipped, and why, preset by preset; then the counts,
    # from the records, which the tests' own module reads.
    sys.path.insert(0, os.path.join(facts.TREE, "tests"))
    import outcome
    print("\n".join(outcome.tally(os.path.join(facts.TREE, "build"), tally)))
    return Exit.CANNOT if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
