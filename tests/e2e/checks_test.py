"""The checks that the GitHub workflow runs on Windows (tests/windows/check-*.cmd,
with served_by.exe and gl_strings.exe), run here by Wine's cmd.exe the same
way, on a row of tests/platforms.txt: the release check on the rows of Wine's
own WGL, the Mesa check on the rows of Mesa's. Each must pass the release
unzipped as a user would, and fail a release that is wrong in the way that
it checks."""
import os
import shutil
import tempfile
import unittest

import packed
import wine
from wine import facts

CHECKS = os.path.join(wine.ROOT, "tests", "windows")


def other_mesa():
    """The folder of Mesa's WGL for the machine that the row's is not for,
    where the cache holds a build of it (the test command makes one for each
    preset whose rows load it); or None."""
    arch, = {arch for arch in facts.MESA_ARCHES.values() if arch != wine.OPENGL32_ARCH}
    return wine.mesa(arch, build=False)


class ChecksTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.release = packed.Release()

    @classmethod
    def tearDownClass(cls):
        cls.release.close()

    def setUp(self):
        wine.require_kernel_for(wine.PROGRAM)
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name

    def assertChecks(self, check, cases, env=None):
        """Runs the check (tests/windows/CHECK, copied into the scratch folder)
        by Wine's cmd.exe, in one session, on each case's folder of the
        scratch folder. A case: its name, its folder, the exit code and the
        start of the verdict (the last line) expected, and the folder whose
        opengl32.dll must serve it natively ("" for Wine's own). The runs."""
        shutil.copy(os.path.join(CHECKS, check), self.scratch)
        runs = wine.each([wine.Each(["cmd", "/c", check, folder], cwd=self.scratch,
                                    opengl32=served and os.path.join(self.scratch, served))
                          for _, folder, _, _, served in cases], env=env)
        for (name, _, code, verdict, _), run in zip(cases, runs):
            with self.subTest(name):
                lines = run.output.decode("utf-8", "replace").splitlines()
                self.assertTrue(lines and lines[-1].startswith(verdict),
                                f"{name}: printed {lines}")
                self.assertEqual(run.exit_code, code, f"{name}: exit code")
        return runs

    def test_the_check_of_a_release_passes_it_and_fails_another_line(self):
        # check-release.cmd passes the unzipped release, showing which OpenGL
        # serves a program (gl_strings.exe beside the check, as the workflow
        # keeps them), and fails a release whose program prints a depth below
        # 32, or whose command file to double-click shows nothing.
        self.assertIsNone(wine.OPENGL32_DIR, "the release check runs on Wine's own WGL")
        shutil.copy(os.environ["GLSHARECHECK_GL_STRINGS"], self.scratch)
        self.release.unpack(os.path.join(self.scratch, "release"))
        os.mkdir(os.path.join(self.scratch, "another"))
        shutil.copy(os.environ["GLSHARECHECK_ANOTHER_LINE"],
                    os.path.join(self.scratch, "another", "glsharecheck.exe"))
        self.release.unpack(os.path.join(self.scratch, "silent"))
        with open(os.path.join(self.scratch, "silent", packed.DOUBLE_CLICK), "wb") as f:
            f.write(b"@echo off\r\npause\r\n")
        cases = [("the release", "release", 0, "check: passed", ""),
                 ("a program that prints another depth", "another", 1,
                  "check: the depth 7 is below 32", ""),
                 ("a command file that shows nothing", "silent", 1,
                  f'check: "{packed.DOUBLE_CLICK}" did not show the line', "")]
        runs = self.assertChecks("check-release.cmd", cases)
        self.assertRegex(runs[0].output, rb"(?m)^GL_RENDERER: \S",
                         "gl_strings.exe names the OpenGL that served the release")

    def test_the_mesa_check_names_the_opengl32_that_served(self):
        # check-mesa.cmd passes the unzipped release with Mesa's WGL beside
        # the program, whose strings it shows; it fails the release alone,
        # where the system's opengl32.dll serves, and the release beside
        # Mesa's DLLs for the other machine (the other of the workflow's two
        # folders of them), which the loader passes over for the system's.
        # Wine is told to take an opengl32.dll from the program's folder
        # first, as Windows does; its loader log must agree with what
        # served_by.exe saw.
        self.assertIsNotNone(wine.OPENGL32_DIR, "the Mesa check runs on Mesa's WGL")
        cases = [("Mesa's WGL beside the program", "with mesa", 0, "check: passed", "with mesa"),
                 ("the release alone", "release", 1, "check: opengl32.dll came from ", "")]
        beside = {"with mesa": wine.OPENGL32_DIR, "release": None}
        other = other_mesa()
        if other:
            cases.append(("Mesa's WGL for the other machine beside the program", "other mesa",
                          1, "check: opengl32.dll came from ", ""))
            beside["other mesa"] = other
        for folder, dlls in beside.items():
            self.release.unpack(os.path.join(self.scratch, folder))
            for helper in ("GLSHARECHECK_SERVED_BY", "GLSHARECHECK_GL_STRINGS"):
                shutil.copy(os.environ[helper], os.path.join(self.scratch, folder))
            for name in os.listdir(dlls) if dlls else ():
                if name.lower().endswith(".dll"):
                    shutil.copy(os.path.join(dlls, name), os.path.join(self.scratch, folder))
        runs = self.assertChecks("check-mesa.cmd", cases, env={"WINEDLLOVERRIDES": "opengl32=n,b"})
        self.assertRegex(runs[0].output, rb"(?m)^GL_RENDERER: softpipe",
                         "Mesa's WGL, named by gl_strings.exe")
        if not other:
            with self.subTest("Mesa's WGL for the other machine beside the program"):
                self.skipTest("the cache holds no build of Mesa's WGL for the other machine: "
                              "the test command makes one for each preset whose rows load it")


if __name__ == "__main__":
    unittest.main()
