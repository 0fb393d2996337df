"""The release archive as the person on Windows meets it: a guide that Notepad
shows as it should, that quotes only what the program really prints, and the
ways it gives of seeing the result, run by Wine's own cmd.exe from the
unzipped release in a folder whose path has a space."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import wine

CPACK_CONFIG = os.path.join(os.environ["GLSHARECHECK_BINARY_DIR"], "CPackConfig.cmake")
PACKAGE = os.environ["GLSHARECHECK_PACKAGE"]
GUIDE = "README.txt"
DOUBLE_CLICK = "Show result.cmd"
TEXTS = [GUIDE, DOUBLE_CLICK, "LICENSE.txt"]
COLUMNS = 80

# What the program may print: its format strings, as the executable holds them
# (a line without a conversion may be stored without its "\n", for puts).
FORMAT = re.compile(rb"((?:WinMain|GLContext::\w+\(\)) - [ -~]*?)\n?\0")
# A line of the guide that quotes the program.
QUOTED = re.compile(r"^\s*((?:WinMain|GLContext::\w+\(\)) - .*?)\s*$")


def formats(program):
    """The program's lines as patterns: %i for a number, %s for any text."""
    with open(program, "rb") as f:
        data = f.read()
    patterns = {}
    for raw in FORMAT.findall(data):
        text = raw.decode("ascii")
        pattern = re.escape(text).replace("%i", r"-?\d+").replace("%s", r".+")
        patterns[text] = re.compile(pattern + r"\Z")
    return patterns


class ReleaseTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # The release as the build packs it, packed here afresh.
        cls.scratch = tempfile.TemporaryDirectory()
        subprocess.run(["cpack", "--config", CPACK_CONFIG, "-B", cls.scratch.name], check=True,
                       stdout=subprocess.DEVNULL)
        cls.archive = os.path.join(cls.scratch.name, PACKAGE + ".zip")
        with zipfile.ZipFile(cls.archive) as z:
            cls.members = {name: z.read(name) for name in z.namelist()}

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_texts_are_for_windows(self):
        for name in TEXTS:
            with self.subTest(name):
                data = self.members[name]
                self.assertTrue(data.isascii(), f"{name}: ASCII only")
                self.assertTrue(data.endswith(b"\r\n"), f"{name}: ends with a line end")
                bare = data.replace(b"\r\n", b"")
                self.assertNotIn(b"\n", bare, f"{name}: LF without CR")
                self.assertNotIn(b"\r", bare, f"{name}: CR without LF")
        long_lines = [line for line in self.members[GUIDE].split(b"\r\n")
                      if len(line) > COLUMNS]
        self.assertEqual(long_lines, [], f"{GUIDE}: lines over {COLUMNS} columns")
        with open(os.path.join(wine.ROOT, "LICENSE"), "rb") as f:
            self.assertEqual(self.members["LICENSE.txt"], f.read().replace(b"\n", b"\r\n"),
                             "LICENSE.txt: the license's text")

    def test_guide_quotes_only_what_the_program_prints(self):
        # The depth line as a real run prints it; the others as the
        # executable's format strings allow.
        patterns = formats(wine.PROGRAM)
        self.assertEqual(len(patterns), 3, f"the program's lines: {sorted(patterns)}")
        depth = wine.run().output.decode("ascii").rstrip("\r\n")
        quoted = [match[1] for match in map(QUOTED.match,
                                            self.members[GUIDE].decode("ascii").splitlines())
                  if match]
        for line in quoted:
            with self.subTest(line):
                matching = [text for text, pattern in patterns.items() if pattern.match(line)]
                self.assertEqual(len(matching), 1, f"the guide quotes {line!r}, which the "
                                 f"program cannot print: {sorted(patterns)}")
                if "%i" in matching[0]:
                    self.assertEqual(line, depth, "the depth line as a run prints it")
        for text, pattern in patterns.items():
            self.assertTrue(any(pattern.match(line) for line in quoted),
                            f"the guide never shows the line {text!r}")

    def test_forms_for_cmd_show_the_result(self):
        wine.require_kernel_for(wine.PROGRAM)
        with tempfile.TemporaryDirectory() as scratch:
            folder = os.path.join(scratch, "glsharecheck release")
            with zipfile.ZipFile(self.archive) as z:
                z.extractall(folder)
            # The release's folder is the run's to read only: the file goes
            # to TEMP, in the run's Wine prefix.
            with open(os.path.join(folder, "result.cmd"), "wb") as f:
                f.write(b'@echo off\r\nglsharecheck.exe > "%TEMP%\\result.txt"\r\n'
                        b'type "%TEMP%\\result.txt"\r\n')
            windows_folder = "Z:" + folder.replace("/", "\\")
            cases = [
                ("the command file to double-click, from another folder",
                 ["cmd", "/c", windows_folder + "\\" + DOUBLE_CLICK], scratch),
                ("a pipe into more", ["cmd", "/c", "glsharecheck.exe | more"], folder),
                ("a batch file that writes result.txt in TEMP and types it",
                 ["cmd", "/c", "result.cmd"], folder),
            ]
            # One after the other, in one Wine session.
            runs = wine.each([wine.Each(command, cwd=cwd) for _, command, cwd in cases])
            for (name, _, _), run in zip(cases, runs):
                with self.subTest(name):
                    self.assertRegex(run.output, rb"(?m)^WinMain - ModelView stack depth is "
                                     rb"\d+\r?$", f"{name}: printed {run.output!r}")
                    self.assertEqual(run.exit_code, 0, f"{name}: exit code")


    def assertChecks(self, check, folder, cases, env=None):
        """Runs the check (a command file in folder) by Wine's cmd.exe, in one
        session, on each case's folder: (name, folder, exit code, the start
        of the verdict, its last line); the runs."""
        runs = wine.each([wine.Each(["cmd", "/c", check, case[1]], cwd=folder)
                          for case in cases], env=env)
        for (name, _, code, verdict), run in zip(cases, runs):
            with self.subTest(name):
                lines = run.output.decode("utf-8", "replace").splitlines()
                self.assertTrue(lines and lines[-1].startswith(verdict),
                                f"{name}: printed {lines}")
                self.assertEqual(run.exit_code, code, f"{name}: exit code")
        return runs

    def test_the_check_of_a_release_passes_it_and_fails_another_line(self):
        # tests/windows/check-release.cmd, which the workflow runs on Windows,
        # run by Wine's cmd.exe the same way: it passes the unzipped release,
        # and fails a release whose program prints a depth below 32, or whose
        # command file to double-click shows nothing.
        wine.require_kernel_for(wine.PROGRAM)
        check = os.path.join(wine.ROOT, "tests", "windows", "check-release.cmd")
        with tempfile.TemporaryDirectory() as scratch:
            with zipfile.ZipFile(self.archive) as z:
                z.extractall(os.path.join(scratch, "release"))
            os.mkdir(os.path.join(scratch, "another"))
            shutil.copy(os.environ["GLSHARECHECK_ANOTHER_LINE"],
                        os.path.join(scratch, "another", "glsharecheck.exe"))
            shutil.copytree(os.path.join(scratch, "release"), os.path.join(scratch, "silent"))
            with open(os.path.join(scratch, "silent", DOUBLE_CLICK), "wb") as f:
                f.write(b"@echo off\r\npause\r\n")
            shutil.copy(check, scratch)
            cases = [("the release", "release", 0, "check: passed"),
                     ("a program that prints another depth", "another", 1,
                      "check: the depth 7 is below 32"),
                     ("a command file that shows nothing", "silent", 1,
                      f'check: "{DOUBLE_CLICK}" did not show the line')]
            self.assertChecks("check-release.cmd", scratch, cases)

    def test_the_mesa_check_names_the_opengl32_that_served(self):
        # tests/windows/check-mesa.cmd, which the workflow runs on Windows,
        # run by Wine's cmd.exe: the unzipped release with Mesa's WGL beside
        # the program passes, and shows Mesa's strings; the release alone,
        # where the system's opengl32.dll serves, fails. Wine is told to take
        # an opengl32.dll from the program's folder first, as Windows does.
        wine.require_kernel_for(wine.PROGRAM)
        arch = os.environ["GLSHARECHECK_MESA_ARCH"]
        builds = glob.glob(os.path.join(glob.escape(wine.cache.cache()), "mesa", "*", arch))
        if not builds:
            self.skipTest(f"no build of Mesa's WGL for {arch} in the cache: scripts/test makes "
                          "it for the presets whose platforms load it")
        mesa = subprocess.run([os.path.join(wine.ROOT, "scripts", "mesa-wgl"), arch],
                              check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        check = os.path.join(wine.ROOT, "tests", "windows", "check-mesa.cmd")
        with tempfile.TemporaryDirectory() as scratch:
            for folder in ("with mesa", "release"):
                with zipfile.ZipFile(self.archive) as z:
                    z.extractall(os.path.join(scratch, folder))
                for helper in ("GLSHARECHECK_SERVED_BY", "GLSHARECHECK_GL_STRINGS"):
                    shutil.copy(os.environ[helper], os.path.join(scratch, folder))
            for name in os.listdir(mesa):
                if name.lower().endswith(".dll"):
                    shutil.copy(os.path.join(mesa, name), os.path.join(scratch, "with mesa"))
            shutil.copy(check, scratch)
            cases = [("Mesa's WGL beside the program", "with mesa", 0, "check: passed"),
                     ("the release alone", "release", 1, "check: opengl32.dll came from ")]
            runs = self.assertChecks("check-mesa.cmd", scratch, cases,
                                     env={"WINEDLLOVERRIDES": "opengl32=n,b"})
            self.assertIn("GL_RENDERER: softpipe", runs[0].output.decode("utf-8", "replace"),
                          "Mesa's WGL, named by gl_strings")

if __name__ == "__main__":
    unittest.main()
