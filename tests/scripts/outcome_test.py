"""What ctest and scripts/test's closing line report for tests that pass, fail
and skip: a small project of cases registered the way the project registers
its own, run by ctest, then counted from ctest's record as scripts/test counts
it. Among the cases is a real Wine case with the kernel's answers set to each
kind that lacks what its Wine needs, so that a skip that would read as a pass
fails here on any machine, even one that can run everything."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import outcome  # noqa: E402

CASES = '''
import unittest


class FixtureTest(unittest.TestCase):

    def test_passes(self):
        pass

    def test_fails(self):
        self.fail("as it should")

    def test_skips_for_a_reason_with_an_apostrophe(self):
        self.skipTest("Wine's reason")

    def test_skips_for_a_reason_in_plain_words(self):
        self.skipTest("a plain reason")

    def test_skips_one_subtest_of_two(self):
        with self.subTest("runs"):
            pass
        with self.subTest("skips"):
            self.skipTest("a subtest's reason")

    def test_skips_every_subtest(self):
        for name in ("one", "two"):
            with self.subTest(name):
                self.skipTest("a subtest's reason")

    def test_fails_beside_a_skipped_subtest(self):
        with self.subTest("skips"):
            self.skipTest("a subtest's reason")
        with self.subTest("fails"):
            self.fail("as it should")
'''

PROJECT = '''cmake_minimum_required(VERSION 3.25)
project(fixture NONE)
enable_testing()
include("{root}/cmake/python-cases.cmake")
add_python_cases(fixture "{cases}" fixture_cases.FixtureTest CASES passes fails
  skips_for_a_reason_with_an_apostrophe skips_for_a_reason_in_plain_words
  skips_one_subtest_of_two skips_every_subtest fails_beside_a_skipped_subtest)
# A passing case that ctest does not run, since the fixture it needs failed.
add_test(NAME broken.fixture COMMAND false)
set_tests_properties(broken.fixture PROPERTIES FIXTURES_SETUP broken)
add_python_cases(broken "{cases}" fixture_cases.FixtureTest CASES passes
  PROPERTIES FIXTURES_REQUIRED broken)
# The program's good run, on each Wine, on kernels that lack what it needs.
foreach(kind_wine IN ITEMS none/wow64 none/wine32 run-32bit-code/wine32)
  string(REPLACE "/" ";" kind_wine ${{kind_wine}})
  list(GET kind_wine 0 kind)
  list(GET kind_wine 1 wine)
  add_python_cases(${{kind}}-${{wine}} "{root}/tests/e2e" wine_test.WineRunTest CASES good_run
    ENVIRONMENT GLSHARECHECK_KERNEL_CAN=${{kind}} GLSHARECHECK_WINE=${{wine}}
      "GLSHARECHECK_EXE={program}")
endforeach()
'''

# Each test of the project: what ctest's record must say of it.
EXPECTED = {
    "fixture.passes": "passed",
    "fixture.fails": "failed",
    "fixture.skips_for_a_reason_with_an_apostrophe": "skipped",
    "fixture.skips_for_a_reason_in_plain_words": "skipped",
    "fixture.skips_one_subtest_of_two": "skipped",
    "fixture.skips_every_subtest": "skipped",
    "fixture.fails_beside_a_skipped_subtest": "failed",
    "broken.fixture": "failed",
    "broken.passes": "failed",
    "none-wow64.good_run": "skipped",
    "none-wine32.good_run": "skipped",
    "run-32bit-code-wine32.good_run": "skipped",
}


def pe32_headers(path):
    """The headers of a 32-bit Windows program and nothing else, as far as
    wine-run reads them to tell which machine it is for."""
    dos = b"MZ" + bytes(58) + struct.pack("<I", 64)
    file_header = struct.pack("<HHIIIHH", 0x14C, 0, 0, 0, 0, 224, 0x0102)
    optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", 0x10B, 0, 0, 0, 0, 0, 0, 0, 0,
                           0x400000, 0x1000, 0x200, 4, 0, 0, 0, 4, 0, 0, 0x1000, 0x200, 0, 2,
                           0, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16) + bytes(16 * 8)
    with open(path, "wb") as f:
        f.write((dos + b"PE\0\0" + file_header + optional).ljust(0x200, b"\0"))


def kernel_says(ability):
    return subprocess.run([os.path.join(ROOT, "scripts", "kernel-can"), "--why", ability],
                          env=dict(os.environ, GLSHARECHECK_KERNEL_CAN="none"),
                          capture_output=True, text=True).stdout.strip()


class OutcomeTest(unittest.TestCase):

    def test_ctest_and_the_closing_line_tell_skips_from_passes(self):
        with tempfile.TemporaryDirectory() as scratch:
            cases = os.path.join(scratch, "cases")
            os.mkdir(cases)
            with open(os.path.join(cases, "fixture_cases.py"), "w", encoding="ascii") as f:
                f.write(CASES)
            program = os.path.join(scratch, "program.exe")
            pe32_headers(program)
            source = os.path.join(scratch, "source")
            os.mkdir(source)
            # The tree's path as its bytes, whether or not they are UTF-8.
            with open(os.path.join(source, "CMakeLists.txt"), "w", encoding="utf-8",
                      errors="surrogateescape") as f:
                f.write(PROJECT.format(root=ROOT, cases=cases, program=program))
            build = os.path.join(scratch, "build", "fixture")
            subprocess.run(["cmake", "-S", source, "-B", build], check=True,
                           capture_output=True)
            done = subprocess.run(["ctest", "--output-junit", "junit-fixture.xml"], cwd=build,
                                  capture_output=True, text=True, timeout=300)
            self.assertNotEqual(done.returncode, 0, "ctest's exit code, with tests failing")
            record = os.path.join(build, "junit-fixture.xml")
            found = {name: result for name, result, _ in outcome.outcomes(record)}
            self.assertEqual(found, EXPECTED, f"the record; ctest printed:\n{done.stdout}")
            for name, result in EXPECTED.items():
                with self.subTest(name):
                    self.assertEqual(f" - {name} (Skipped)" in done.stdout, result == "skipped",
                                     f"{name}: ctest lists it as skipped exactly when it is")

            lines = outcome.tally(os.path.join(scratch, "build"), ["fixture:failed"])
            wow64 = kernel_says("run-32bit-code")
            wine32 = kernel_says("start-32bit-programs")
            self.assertTrue(wow64 and wine32, "kernel-can gives its reasons")
            self.assertEqual(lines, [
                "skipped: 1 tests of fixture; Wine's reason",
                "skipped: 1 tests of fixture; a plain reason",
                "skipped: 2 tests of fixture; a subtest's reason",
                f"skipped: 2 tests of fixture; {wine32}",
                f"skipped: 1 tests of fixture; {wow64}",
                "ctest: 1 passed, 4 failed, 7 skipped",
            ], "the reasons, in their order, and the closing line")

    def test_a_failed_preset_counts_as_one_failure_when_no_test_failed(self):
        with tempfile.TemporaryDirectory() as build:
            os.mkdir(os.path.join(build, "passing"))
            with open(os.path.join(build, "passing", "junit-passing.xml"), "w",
                      encoding="ascii") as f:
                f.write('<testsuite><testcase name="a" status="run"/></testsuite>')
            cases = [
                ("a preset that passed", ["passing"], "ctest: 1 passed, 0 failed, 0 skipped"),
                ("a preset whose workflow failed after its tests passed", ["passing:failed"],
                 "ctest: 1 passed, 1 failed, 0 skipped"),
                ("a preset that failed before any test ran", ["unbuilt:failed"],
                 "ctest: 0 passed, 1 failed, 0 skipped"),
            ]
            for name, presets, closing in cases:
                with self.subTest(name):
                    self.assertEqual(outcome.tally(build, presets), [closing], name)


if __name__ == "__main__":
    unittest.main()
