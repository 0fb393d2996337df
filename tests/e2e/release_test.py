"""The release archive as the person on Windows meets it: a guide that Notepad
shows as it should, that quotes only what the program really prints, and the
ways it gives of seeing the result, run by Wine's own cmd.exe from the
unzipped release in a folder whose path has a space."""
import os
import re
import tempfile
import unittest

import packed
import wine

GUIDE = "README.txt"
DOUBLE_CLICK = packed.DOUBLE_CLICK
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
        cls.release = packed.Release()
        cls.members = cls.release.members()

    @classmethod
    def tearDownClass(cls):
        cls.release.close()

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
            folder = self.release.unpack(os.path.join(scratch, "glsharecheck release"))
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


if __name__ == "__main__":
    unittest.main()
