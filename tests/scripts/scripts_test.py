"""The project's commands as a newcomer meets them: what they answer to help,
to a wrong argument, to a folder without an OpenGL binding, and what setup
tells a user who is not root when packages are missing. None of them builds or
runs the program here: each answers before it would."""
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(ROOT, "scripts")
PRESETS = ["host", "host-asan", "win32", "win32-clang", "win64"]
NOBODY = 65534


def script(name, *args, env=None, timeout=20, user=None):
    command = [os.path.join(SCRIPTS, name), *args]
    if user is not None:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, **(env or {})))


class ScriptsTest(unittest.TestCase):

    def test_test_command_answers_help_at_once(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag):
                done = script("test", flag, timeout=5)
                self.assertEqual(done.returncode, 0, f"{flag}: exit code")
                for preset in PRESETS:
                    self.assertIn(preset, done.stdout, f"{flag}: names the preset {preset}")

    def test_commands_refuse_wrong_arguments(self):
        with tempfile.TemporaryDirectory() as empty:
            cases = [
                ("test: unknown preset", "test", ["win16"], 2, "usage: scripts/test"),
                ("test: a known preset beside an unknown one", "test", ["host", "nope"], 2,
                 "usage: scripts/test"),
                ("run: unknown option", "run", ["--win128"], 2, "usage: scripts/run"),
                ("run: both --opengl32 and --mesa", "run", ["--opengl32", empty, "--mesa"], 2,
                 "usage: scripts/run"),
                ("run: a folder that does not exist", "run",
                 ["--opengl32", os.path.join(empty, "missing")], 1, "is not a folder"),
                ("run: a folder without opengl32.dll", "run", ["--opengl32", empty], 1,
                 "holds no opengl32.dll"),
                ("wine-run: Wayland under Wine 8", "wine-run",
                 ["--wine", "wine64", "--display", "wayland", "program.exe"], 2, "usage: wine-run"),
                ("wine-run: unknown display", "wine-run", ["--display", "vnc", "program.exe"], 2,
                 "usage: wine-run"),
                ("mesa-wgl: unknown arch", "mesa-wgl", ["arm64"], 2, "usage: mesa-wgl"),
            ]
            for name, command, args, code, message in cases:
                with self.subTest(name):
                    done = script(command, *args)
                    self.assertEqual(done.returncode, code, f"{name}: exit code")
                    self.assertEqual(len(done.stderr.splitlines()), 1,
                                     f"{name}: one line on standard error: {done.stderr!r}")
                    self.assertIn(message, done.stderr, f"{name}: message")

    def test_setup_names_the_command_to_a_user_who_is_not_root(self):
        # dpkg-query that knows no package, and an apt-get that must not run.
        with tempfile.TemporaryDirectory() as stubs:
            os.chmod(stubs, 0o755)
            for name, body in [("dpkg-query", "exit 1"), ("apt-get", "touch \"$0.ran\"; exit 0"),
                               ("sudo", "touch \"$0.ran\"; exit 0")]:
                path = os.path.join(stubs, name)
                with open(path, "w", encoding="ascii") as f:
                    f.write(f"#!/bin/sh\n{body}\n")
                os.chmod(path, 0o755)
            os.chmod(stubs, 0o777)
            user = NOBODY if os.getuid() == 0 else None
            done = script("setup", env={"PATH": f"{stubs}:/usr/bin:/bin"}, user=user)
            self.assertEqual(done.returncode, 1, "exit code")
            lines = done.stderr.splitlines()
            self.assertEqual(len(lines), 1, f"one line: {done.stderr!r}")
            self.assertIn("sudo apt-get install -y --no-install-recommends", lines[0], "command")
            for package in ("mmdebstrap", "bubblewrap", "g++-mingw-w64-i686", "meson"):
                self.assertIn(f" {package}", lines[0], f"names {package}")
            for name in ("apt-get", "sudo"):
                self.assertFalse(os.path.exists(os.path.join(stubs, name + ".ran")),
                                 f"{name} was run")


if __name__ == "__main__":
    unittest.main()
