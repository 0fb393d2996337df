"""The project's commands in a real user's environment, with Wine: a user's own
Wine prefix left as it is, a DLL folder named relative to the caller's folder,
a TMPDIR outside /tmp, several runs at once, and a program that never ends."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import wine

RUN = os.path.join(wine.ROOT, "scripts", "run")
DEPTH_LINE = b"WinMain - ModelView stack depth is 32\r\n"
# scripts/run builds the program first, and may wait for another run's build.
RUN_TIMEOUT = 900


def scripts_run(*args, cwd=None, env=None):
    return subprocess.run([RUN, *args], cwd=cwd, env=dict(os.environ, **(env or {})),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)


def marker_prefix(folder):
    """A small tree shaped like a Wine prefix, as a user's own might be."""
    for name, text in [("system.reg", "WINE REGISTRY Version 2\n"),
                       ("user.reg", "WINE REGISTRY Version 2\n"),
                       ("drive_c/users/someone/marker.txt", "the user's own file\n")]:
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="ascii") as f:
            f.write(text)


def snapshot(folder):
    """Every file and folder below folder, with its size and modification time."""
    found = {}
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(top, name)
            status = os.lstat(path)
            found[os.path.relpath(path, folder)] = (status.st_size, status.st_mtime_ns)
    return found


def processes_with(variable):
    """The processes whose environment holds variable (NAME=VALUE)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if variable.encode() in f.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            continue
    return found


class CommandsTest(unittest.TestCase):

    def assertPrintedDepth(self, done, what):
        self.assertEqual(done.returncode, 0, f"{what}: exit code; {done.stderr[-1500:]!r}")
        self.assertEqual(done.stdout, DEPTH_LINE, f"{what}: output")

    def test_a_users_wineprefix_is_left_as_it_is(self):
        with tempfile.TemporaryDirectory() as scratch:
            prefix = os.path.join(scratch, "users-prefix")
            marker_prefix(prefix)
            before = snapshot(prefix)
            time.sleep(0.01)
            run = wine.run(env={"WINEPREFIX": prefix})
            self.assertEqual(run.output, DEPTH_LINE, "a Wine test: output")
            self.assertEqual(snapshot(prefix), before, "the prefix after a Wine test")
            self.assertPrintedDepth(scripts_run(env={"WINEPREFIX": prefix}), "scripts/run")
            self.assertEqual(snapshot(prefix), before, "the prefix after scripts/run")

    def test_run_takes_a_relative_dll_folder_from_the_callers_folder(self):
        # Mesa's own WGL for the 64-bit build, copied into a folder that the
        # caller names relative to where they are.
        dlls = subprocess.run([os.path.join(wine.ROOT, "scripts", "mesa-wgl"), "x86_64"],
                              check=True, capture_output=True, text=True).stdout.strip()
        with tempfile.TemporaryDirectory() as scratch:
            shutil.copytree(dlls, os.path.join(scratch, "my gl"))
            done = scripts_run("--win64", "--opengl32", "my gl", cwd=scratch)
            self.assertPrintedDepth(done, "relative folder")
            self.assertRegex(done.stderr, rb'opengl32\.dll" at \w+: native',
                             "the loader took opengl32.dll from beside the program")

    def test_tmpdir_outside_tmp(self):
        # A TMPDIR in the tree's build folder, which the WoW64 root does not
        # hold of its own, with a space in its path.
        folder = tempfile.mkdtemp(prefix="tmp dir ", dir=os.path.join(wine.ROOT, "build"))
        try:
            for display in ("x11", "wayland"):
                with self.subTest(display):
                    command = [wine.WINE_RUN, "--wine", "wow64", "--display", display,
                               wine.PROGRAM]
                    done = subprocess.run(command, env=dict(os.environ, TMPDIR=folder),
                                          stdin=subprocess.DEVNULL, capture_output=True,
                                          timeout=wine.platforms.call_limit())
                    wine.skip_when_kernel_cannot(done.returncode, done.stderr.decode())
                    self.assertPrintedDepth(done, f"TMPDIR outside /tmp, on {display}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_three_runs_at_once(self):
        # Beside the tests of this preset, which run too: each builds in a
        # folder of its own, one at a time, and runs a copy in a display of
        # its own.
        with ThreadPoolExecutor(3) as pool:
            runs = list(pool.map(lambda _: scripts_run(), range(3)))
        for i, done in enumerate(runs):
            self.assertIn(b"exit code: 0", done.stderr, f"run {i + 1}: {done.stderr[-1500:]!r}")
            self.assertEqual(done.stdout, DEPTH_LINE, f"run {i + 1}: output")

    def test_a_program_that_never_ends(self):
        # Wine's notepad waits for a user who never comes.
        prefix = wine.prefix()
        start = time.monotonic()
        with self.assertRaisesRegex(AssertionError, "ran longer than 5 s"):
            wine.run("notepad", limit=5)
        self.assertLess(time.monotonic() - start, 90, "seconds until the run was ended")
        # Nothing of the run is left: no Wine process, server or display.
        for _ in range(20):
            left = processes_with(f"WINEPREFIX={prefix}")
            if not left:
                break
            time.sleep(0.5)
        self.assertEqual(left, [], "processes left behind")


if __name__ == "__main__":
    unittest.main()
