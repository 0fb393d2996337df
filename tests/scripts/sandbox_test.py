"""The sandbox in which wine-run runs every Windows program
(scripts/sandbox.py), tried without Wine: a probe in Python, started in the
sandbox of a run on the host's system, tries what a program sent by someone
else might, and says what it reached."""
import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import unittest
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import facts  # noqa: E402
import kernel  # noqa: E402
import sandbox  # noqa: E402
import winerun  # noqa: E402

# Each attempt by name, and whether it reached: a file written, a file read,
# a Unix socket connected to by path or in the abstract namespace, a TCP
# port at 127.0.0.1, the caller's variables (those of Mesa and GL are given),
# a process of the caller's.
PROBE = r'''
import json, os, socket, sys
task = json.loads(sys.argv[1])
def attempt(do):
    try:
        return bool(do())
    except OSError:
        return False
def write(path):
    with open(path, "w") as f:
        return f.write("got out\n")
def read(path):
    with open(path) as f:
        return f.read()
def unix(address):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(address)
        return True
def tcp(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5):
        return True
def signal(pid):
    os.kill(pid, 0)
    return True
reached = {
    "write in the caller's folder": attempt(lambda: write(task["outside"] + "/written")),
    "read the caller's file": attempt(lambda: read(task["secret"])),
    "make a folder at the top": attempt(lambda: os.mkdir("/made") or True),
    "a Unix socket by its path": attempt(lambda: unix(task["socket"])),
    "an abstract Unix socket": attempt(lambda: unix("\0" + task["abstract"])),
    "a TCP port at 127.0.0.1": attempt(lambda: tcp(task["port"])),
    "the caller's variable": "GLSHARECHECK_SECRET" in os.environ,
    "the caller's Mesa and GL variables": all(os.environ.get(name) == "1" for name in (
        "GALLIUM_DRIVER", "LIBGL_GLSHARECHECK", "MESA_GLSHARECHECK", "LP_GLSHARECHECK")),
    "a variable that only begins like one of them": "MESAGLSHARECHECK" in os.environ,
    "a process of the caller's": attempt(lambda: signal(task["pid"])),
    "write the file it was given": attempt(lambda: write(task["writable"])),
    "read the folder it was given": attempt(lambda: read(task["readable"] + "/given")),
    "write in its own /tmp": attempt(lambda: write("/tmp/own")),
}
print(json.dumps(reached))
'''


def snapshot(folder):
    """Every path in folder, with its file's text."""
    found = {}
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, folder)] = (
                None if os.path.isdir(path) else pathlib.Path(path).read_text("ascii"))
    return found


class SandboxTest(unittest.TestCase):

    def test_a_run_reaches_only_what_it_was_given(self):
        reason = kernel.Kernel().lacks("user-namespaces")
        if reason:
            self.skipTest(reason)
        expected = {
            "write in the caller's folder": False,
            "read the caller's file": False,
            "make a folder at the top": False,
            "a Unix socket by its path": False,
            "an abstract Unix socket": False,
            "a TCP port at 127.0.0.1": False,
            "the caller's variable": False,
            "the caller's Mesa and GL variables": True,
            "a variable that only begins like one of them": False,
            "a process of the caller's": False,
            "write the file it was given": True,
            "read the folder it was given": True,
            "write in its own /tmp": True,
        }
        with tempfile.TemporaryDirectory() as scratch, \
                socket.socket(socket.AF_UNIX) as by_path, \
                socket.socket(socket.AF_UNIX) as abstract, socket.socket() as port:
            outside, readable = os.path.join(scratch, "outside"), os.path.join(scratch, "given")
            for folder in (outside, readable):
                os.mkdir(folder)
            with open(os.path.join(readable, "given"), "w", encoding="ascii") as f:
                f.write("given\n")
            secret = os.path.join(outside, "secret")
            with open(secret, "w", encoding="ascii") as f:
                f.write("the caller's own\n")
            writable = os.path.join(scratch, "written")
            open(writable, "w").close()
            by_path.bind(os.path.join(outside, "socket"))
            abstract_name = f"glsharecheck-{uuid.uuid4()}"
            abstract.bind("\0" + abstract_name)
            port.bind(("127.0.0.1", 0))
            for listening in (by_path, abstract, port):
                listening.listen()
            task = {"outside": outside, "secret": secret, "socket": by_path.getsockname(),
                    "abstract": abstract_name, "port": port.getsockname()[1],
                    "pid": os.getpid(), "writable": writable, "readable": readable}
            where = sandbox.Sandbox(None, "/usr/lib/wine", readable=(readable,),
                                    writable=(writable,))
            done = subprocess.run(
                where.command(dict(os.environ, GLSHARECHECK_SECRET="1", GALLIUM_DRIVER="1",
                                   LIBGL_GLSHARECHECK="1", MESA_GLSHARECHECK="1",
                                   LP_GLSHARECHECK="1", MESAGLSHARECHECK="1"))
                + ["/usr/bin/python3", "-c", PROBE, json.dumps(task)],
                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, f"the probe: {done.stderr!r}")
            reached = json.loads(done.stdout)
            for attempt, wanted in expected.items():
                with self.subTest(attempt):
                    self.assertEqual(reached[attempt], wanted, attempt)
            self.assertEqual(sorted(os.listdir(outside)), ["secret", "socket"],
                             "the caller's folder after the run")

    def test_a_runs_folder_is_read_only_unless_it_writes_there(self):
        # wine-run's --each list: a run that says "writable" may write in its
        # folder, another may not, in one sandbox; a list whose "writable" is
        # not true or false is refused.
        reason = kernel.Kernel().lacks("user-namespaces")
        if reason:
            self.skipTest(reason)
        with tempfile.TemporaryDirectory() as scratch:
            folders = {name: os.path.join(scratch, name) for name in ("writes", "reads")}
            runs = [{"command": ["true"], "cwd": folder, "stdout": None,
                     "stderr": os.path.join(scratch, f"{name}.err"), "writable": name == "writes"}
                    for name, folder in folders.items()]
            for folder in folders.values():
                os.mkdir(folder)
            listed = os.path.join(scratch, "runs.json")
            for name, value in [("as listed", None), ("not a truth value", "yes")]:
                with self.subTest(name):
                    if value is not None:
                        runs[0]["writable"] = value
                    with open(listed, "w", encoding="utf-8") as f:
                        json.dump(runs, f)
                    if value is not None:
                        with self.assertRaisesRegex(winerun.CannotRun, "cannot read the runs"):
                            winerun.read_each(listed)
                        continue
                    where = winerun.sandbox_for(facts.WINES["wine64"], None, [],
                                                winerun.read_each(listed), kernel.Kernel())
                    subprocess.run(where.command(dict(os.environ)) + [
                        "/bin/sh", "-c", 'for folder; do : > "$folder/written"; done', "sh",
                        *folders.values()], stdin=subprocess.DEVNULL, capture_output=True,
                        timeout=60)
                    for folder, wanted in [("writes", ["written"]), ("reads", [])]:
                        self.assertEqual(os.listdir(folders[folder]), wanted, folder)

    def test_what_a_run_writes_in_its_prefix_is_its_own(self):
        # A scratch prefix, in a folder whose name holds what would part the
        # layer's mount options, seen by two runs at once, each through a
        # layer of its own. Each writes a file, changes one, removes a file
        # and a folder of what lies beneath and renames another; each sees
        # its own changes and none of the other's, and the prefix after them
        # is as it was made. One is given a user.reg of its own.
        reason = kernel.Kernel().lacks("user-namespaces")
        if reason:
            self.skipTest(reason)
        script = ('p=$1; echo "$2" > "$p/drive_c/$2.txt" && echo "$2" >> "$p/user.reg" && '
                  'rm "$p/drive_c/windows/a.dll" && rm -r "$p/drive_c/gone" && '
                  'mv "$p/drive_c/windows" "$p/drive_c/moved" && sleep 2 && '
                  'cd "$p" && find . | LC_ALL=C sort && cat user.reg')
        with tempfile.TemporaryDirectory() as scratch:
            prefix = os.path.join(scratch, "cache: a,b=c", "wineprefix-wine64")
            made = {"user.reg": "made\n", "drive_c/windows/a.dll": "dll\n",
                    "drive_c/windows/b.dll": "dll\n", "drive_c/gone/x": "x\n"}
            for name, text in made.items():
                os.makedirs(os.path.dirname(os.path.join(prefix, name)), exist_ok=True)
                with open(os.path.join(prefix, name), "w", encoding="ascii") as f:
                    f.write(text)
            user_reg = os.path.join(scratch, "user.reg")
            with open(user_reg, "w", encoding="ascii") as f:
                f.write("given\n")
            before = snapshot(prefix)
            runs = {}
            for name, given in [("first", ""), ("second", user_reg)]:
                where = sandbox.Sandbox(None, "/usr/lib/wine", readable=(scratch,),
                                        layer=prefix, user_reg=given)
                runs[name] = subprocess.Popen(
                    where.command(dict(os.environ)) + ["/bin/sh", "-c", script, "sh", prefix,
                                                       name],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True)
            for name, run in runs.items():
                out, err = run.communicate(timeout=60)
                self.assertEqual(run.returncode, 0, f"{name}: {err!r}")
                other = "second" if name == "first" else "first"
                seen = out.splitlines()
                self.assertIn(f"./drive_c/{name}.txt", seen, f"{name}: its own file")
                self.assertNotIn(f"./drive_c/{other}.txt", seen, f"{name}: the other's file")
                self.assertIn("./drive_c/moved/b.dll", seen, f"{name}: the renamed folder")
                for gone in ("./drive_c/windows", "./drive_c/moved/a.dll", "./drive_c/gone"):
                    self.assertNotIn(gone, seen, f"{name}: removed")
                self.assertEqual(seen[-2:], ["given" if name == "second" else "made", name],
                                 f"{name}: its user.reg")
            self.assertEqual(snapshot(prefix), before, "the prefix after the runs")

    def test_a_folder_that_would_hide_its_own_tmp_is_shown_by_its_files(self):
        # A program in /tmp itself, or named from /: the sandbox shows the
        # files named there, not the folder, which would hide the sandbox's
        # own /tmp (its HOME, its display) and show the machine's.
        with tempfile.TemporaryDirectory() as scratch:
            program = os.path.join(scratch, "program.exe")
            open(program, "w").close()
            at_top = "/tmp/glsharecheck-sandbox-test.exe"
            cases = [
                ("a folder of its own", [scratch, program], [scratch]),
                ("/tmp itself", ["/tmp", at_top], [at_top]),
                ("the top", ["/", "/etc/passwd"], []),
            ]
            try:
                open(at_top, "w").close()
                for name, paths, shown in cases:
                    with self.subTest(name):
                        self.assertEqual(sandbox.readable(paths), shown, name)
            finally:
                os.remove(at_top)

if __name__ == "__main__":
    unittest.main()
