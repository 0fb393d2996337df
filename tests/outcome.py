"""How a Python test tells ctest what came of it, and how scripts/test counts
what came of every test.

    outcome.py run MODULE.CLASS.test_CASE      (in the test module's folder)
    tally(BUILD_DIR, ["PRESET[:failed]", ...])  (scripts/testrun.py)

run: runs one unittest case. It exits 0 when the case passed, 1 when it or any
of its subtests failed (or no test ran), and SKIPPED when it or any of its
subtests was skipped and nothing failed, after one line "skipped: REASON" for
each reason. ctest reads the exit code alone (the tests' SKIP_RETURN_CODE), so
whether a test counts as skipped never depends on how a reason is worded or
quoted.

tally: reads the JUnit records that ctest wrote for each test step of each
preset (BUILD-DIR/PRESET/junit-STEP.xml), prints for each reason that tests
were skipped for a line "skipped: N tests of PRESET; REASON", and closes with
"ctest: N passed, N failed, N skipped". A test counts as skipped only when
ctest skipped it by that exit code; one that ctest did not run for another
reason (a failed fixture, say) counts as failed, as ctest counts it. A preset
marked ":failed" (its workflow failed) whose records hold no failed test, or
none at all, counts as one failure more.
"""
import collections
import glob
import os
import signal
import sys
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "scripts"))
from facts import SKIPPED  # noqa: E402
REASON = "skipped: "
# How ctest's JUnit record says that a test was skipped by its exit code.
SKIPPED_BY_CODE = f"SKIP_RETURN_CODE={SKIPPED}"


def interrupted(number, _frame):
    raise KeyboardInterrupt(f"signal {number}")


def run(name):
    # TERM and HUP, as ctest's or a terminal's, unwind the case like INT, so
    # that it ends what it started on the way out.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupted)
    sys.path.insert(0, os.getcwd())
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful() or result.testsRun == 0:
        return 1
    if result.skipped:
        for reason in dict.fromkeys(reason for _, reason in result.skipped):
            print(REASON + reason)
        return SKIPPED
    return 0


def outcomes(record):
    """Each test of a JUnit record: its name, "passed", "failed" or "skipped",
    and the reasons it printed when skipped."""
    for case in ElementTree.parse(record).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if case.get("status") == "run":
            yield case.get("name"), "passed", []
        elif skipped is not None and skipped.get("message") == SKIPPED_BY_CODE:
            output = case.findtext("system-out") or ""
            reasons = [line[len(REASON):].strip() for line in output.splitlines()
                       if line.startswith(REASON)]
            yield case.get("name"), "skipped", reasons or ["no reason given"]
        else:
            yield case.get("name"), "failed", []


def tally(build, presets):
    counts = collections.Counter()
    reasons = collections.Counter()
    for argument in presets:
        preset, _, mark = argument.partition(":")
        failed_before = counts["failed"]
        records = glob.glob(os.path.join(glob.escape(os.path.join(build, preset)), "junit-*.xml"))
        for record in sorted(records):
            for _, outcome, why in outcomes(record):
                counts[outcome] += 1
                for reason in why:
                    reasons[preset, reason] += 1
        if mark == "failed" and counts["failed"] == failed_before:
            counts["failed"] += 1
    lines = [f"skipped: {count} tests of {preset}; {reason}"
             for (preset, reason), count in sorted(reasons.items())]
    lines.append(f"ctest: {counts['passed']} passed, {counts['failed']} failed, "
                 f"{counts['skipped']} skipped")
    return lines


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "run":
        sys.exit(run(sys.argv[2]))
    sys.exit(__doc__)
