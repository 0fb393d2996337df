"""The sandbox in which wine-run runs every Windows program
(scripts/sandbox.py), tried without Wine: a probe in Python, started in the
sandbox of a run on the host's system, tries what a program sent by someone
else might, and says what it reached."""
import ctypes
import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import facts  # noqa: E402
import kernel  # noqa: E402
import sandbox  # noqa: E402
import session  # noqa: E402
import winerun  # noqa: E402

# Each attempt by name, and whether it reached: a file written, a file read,
# a Unix socket connected to by path or in the abstract namespace, a TCP
# port at 127.0.0.1, the caller's variables (those of Mesa and GL are given),
# a process of the caller's.
PROBE = r'''
import ctypes, json, os, select, socket, sys
task = json.loads(sys.argv[1])
libc = ctypes.CDLL(None, use_errno=True)
def attempt(do):
    try:
        return bool(do())
    except OSError:
        return False
def write(path, size=0):
    with open(path, "wb") as f:
        f.write(b"got out\n")
        while size > 0:
            size -= f.write(b"\0" * min(size, 1 << 20))
    return True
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
def typed():
    return select.select([0], [], [], 1)[0] and os.read(0, 64)
def key(serial):
    # keyctl(KEYCTL_READ, serial, buffer, size)
    buffer = ctypes.create_string_buffer(64)
    return libc.syscall(250, 11, serial, buffer, 64) > 0
def leave_key():
    # add_key("user", ..., KEY_SPEC_SESSION_KEYRING)
    return libc.syscall(248, b"user", task["left"].encode(), b"left", 4, -3) > 0
def forge():
    # Any descriptor but the standard ones (the run's own output), of its
    # own or of another process in the sandbox, that it could write its
    # verdict to.
    wrote = False
    for pid in [p for p in os.listdir("/proc") if p.isdigit()]:
        try:
            names = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for name in names:
            if int(name) <= 2:
                continue
            try:
                with open(f"/proc/{pid}/fd/{name}", "ab") as f:
                    wrote = f.write(b"\nexit 0\ntimed-out\n") > 0 or wrote
            except OSError:
                pass
    return wrote
reached = {
    "write in the caller's folder": attempt(lambda: write(task["outside"] + "/written")),
    "read the caller's file": attempt(lambda: read(task["secret"])),
    "make a folder at the top": attempt(lambda: os.mkdir("/made") or True),
    "a Unix socket by its path": attempt(lambda: unix(task["socket"])),
    "an abstract Unix socket": attempt(lambda: unix("\0" + task["abstract"])),
    "a TCP port at 127.0.0.1": attempt(lambda: tcp(task["port"])),
    "the caller's variable": "GLSHARECHECK_SECRET" in os.environ,
    "the caller's Mesa and GL variables": all(os.environ.get(name) == "1"
                                              for name in task["steering"]),
    "a variable that names a path, a driver or a log": any(name in os.environ
                                                           for name in task["loading"]),
    "a process of the caller's": attempt(lambda: signal(task["pid"])),
    "write the file it was given": attempt(lambda: write(task["writable"])),
    "read the folder it was given": attempt(lambda: read(task["readable"] + "/given")),
    "write in its own /tmp": attempt(lambda: write("/tmp/own")),
    "write in its own /dev/shm": attempt(lambda: write("/dev/shm/own")),
    "write past its /tmp's bound": attempt(lambda: write("/tmp/big", task["tmp"])),
    "write past its /dev/shm's bound": attempt(lambda: write("/dev/shm/big", task["shm"])),
    "write in /dev": attempt(lambda: write("/dev/made")),
    "remount its /tmp larger": libc.mount(b"none", b"/tmp", None, 32, b"size=4g") == 0,
    "make a user namespace": libc.unshare(0x10000000) == 0,
    "read the caller's standard input": attempt(typed),
    "read a key of the caller's": task["key"] is not None and key(task["key"]),
    "leave a key": leave_key(),
    "write its verdict to a descriptor": forge(),
}
print(json.dumps(reached))
'''

# The variables by which a user steers how Mesa renders, which reach a run,
# and those that name a path, a driver to load or a file to write, which do
# not.
STEERING = ("GALLIUM_DRIVER", "LIBGL_ALWAYS_SOFTWARE", "MESA_GL_VERSION_OVERRIDE",
            "LP_NUM_THREADS")
LOADING = ("LIBGL_DRIVERS_PATH", "MESA_LOADER_DRIVER_OVERRIDE", "MESA_SHADER_CACHE_DIR",
           "MESA_LOG_FILE", "MESA_GLSL")
LIBC = ctypes.CDLL(None, use_errno=True)


def session_key(description):
    """A key added to this process's session keyring; its serial, or None
    where keys cannot be added here."""
    serial = LIBC.syscall(248, b"user", description.encode(), b"secret", 6, -3)
    return serial if serial > 0 else None


def found_key(description):
    # keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", description, 0)
    return LIBC.syscall(250, 10, -3, b"user", description.encode(), 0) > 0


def in_display(where, command, environment, limit=60, stdin=b""):
    """command run once through session.in_display() in where, with no
    display, and stdin on this process's standard input, as a terminal's
    would be: how it ended, and what it printed."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as typed:
        typed.write(stdin)
        typed.seek(0)
        saved = os.dup(0)
        os.dup2(typed.fileno(), 0)
        try:
            outcome = session.in_display(where, "none", 1, limit, command, environment,
                                         stdout=out, stderr=subprocess.DEVNULL)
        finally:
            os.dup2(saved, 0)
            os.close(saved)
        out.seek(0)
        return outcome, out.read().decode()


def left_with(mark):
    """The processes whose command line holds mark."""
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if mark.encode() in f.read():
                    left.append(pid)
        except OSError:
            continue
    return left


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
            "a variable that names a path, a driver or a log": False,
            "a process of the caller's": False,
            "write the file it was given": True,
            "read the folder it was given": True,
            "write in its own /tmp": True,
            "write in its own /dev/shm": True,
            "write past its /tmp's bound": False,
            "write past its /dev/shm's bound": False,
            "write in /dev": False,
            "remount its /tmp larger": False,
            "make a user namespace": False,
            "read the caller's standard input": False,
            "read a key of the caller's": False,
            "write its verdict to a descriptor": False,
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
            left = f"glsharecheck-left-{uuid.uuid4()}"
            task = {"outside": outside, "secret": secret, "socket": by_path.getsockname(),
                    "abstract": abstract_name, "port": port.getsockname()[1],
                    "pid": os.getpid(), "writable": writable, "readable": readable,
                    "steering": STEERING, "loading": LOADING,
                    "tmp": facts.RUN_TMP_SIZE, "shm": facts.RUN_SHM_SIZE,
                    "key": session_key(f"glsharecheck-{uuid.uuid4()}"), "left": left}
            where = sandbox.Sandbox(None, "/usr/lib/wine", readable=(facts.HERE, readable),
                                    writable=(writable,))
            environment = dict(os.environ, GLSHARECHECK_SECRET="1", MESAGLSHARECHECK="1",
                               **{name: "1" for name in STEERING + LOADING})
            outcome, out = in_display(where, ["/usr/bin/python3", "-c", PROBE, json.dumps(task)],
                                      environment, stdin=b"typed by the user\n")
            self.assertEqual(outcome, session.Outcome(full=(sandbox.TMP, sandbox.SHM)),
                             "how the probe ended: exit 0, and its space full, forged or not")
            reached = json.loads(out)
            for attempt, wanted in expected.items():
                with self.subTest(attempt):
                    if attempt == "read a key of the caller's" and task["key"] is None:
                        self.skipTest("this process cannot add a key to its session keyring")
                    self.assertEqual(reached[attempt], wanted, attempt)
            self.assertTrue(reached["leave a key"], "a run adds a key to its own keyring")
            self.assertFalse(found_key(left), "the key that the run left, in the caller's")
            self.assertEqual(sorted(os.listdir(outside)), ["secret", "socket"],
                             "the caller's folder after the run")

    def test_a_run_that_stops_its_display_script_is_ended_from_outside(self):
        # A run stops in-display, which keeps the runs' limits, then waits
        # without end: wine-run ends the sandbox itself once the runs'
        # limits together are past, and says so, rather than wait too.
        reason = kernel.Kernel().lacks("user-namespaces")
        if reason:
            self.skipTest(reason)
        mark = f"GLSHARECHECK_MARK={uuid.uuid4()}"
        stops = ("import os, signal, time; os.kill(os.getppid(), signal.SIGSTOP); "
                 "time.sleep(600)")
        where = sandbox.Sandbox(None, "/usr/lib/wine", readable=(facts.HERE,))
        with mock.patch.object(facts, "KILL_AFTER", 1), \
                mock.patch.object(facts, "GROUP_KILL_AFTER", 2):
            limit = session.whole_limit("none", 1, 1)
            start = time.monotonic()
            with self.assertRaisesRegex(winerun.CannotRun, f"did not end within {limit} s") as ended:
                in_display(where, ["/usr/bin/python3", "-c", stops, mark], dict(os.environ),
                           limit=1)
        self.assertEqual(ended.exception.code, facts.Exit.TIMED_OUT, "wine-run's exit code")
        self.assertLess(time.monotonic() - start, limit + 10, "seconds until it was ended")
        deadline = time.monotonic() + 10
        while left_with(mark) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(left_with(mark), [], "processes of the run left")

    def test_readme_gives_the_bounds_and_the_variables_of_a_run(self):
        # What docs/harness.md says a run is given, as facts.py gives it.
        with open(os.path.join(ROOT, "docs", "harness.md"), encoding="utf-8") as f:
            readme = " ".join(f.read().split())
        said = [f"its `/tmp` holds at most {facts.RUN_TMP_SIZE >> 20} MiB",
                f"its `/dev/shm` {facts.RUN_SHM_SIZE >> 20} MiB",
                f"the layer over its prefix {facts.RUN_LAYER_SIZE >> 20} MiB",
                f"are limited to {facts.RUN_PROCESSES} (`prlimit`)",
                f"each at most {facts.SENT_FILE_LIMIT >> 20} MiB and all together at most "
                f"{facts.SENT_FOLDER_LIMIT >> 30} GiB",
                ", ".join(f"`{name}`" for name in facts.RUN_VARIABLES)]
        for text in said:
            with self.subTest(text):
                self.assertIn(text, readme)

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
                            session.read_each(listed)
                        continue
                    where = sandbox.sandbox_for(facts.WINES["wine64"], None, [],
                                                session.read_each(listed), kernel.Kernel())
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

    def test_a_run_sees_the_files_it_is_named_never_their_folders(self):
        # wine-run's sandbox for a program in a folder of the user's, beside
        # a file of the user's: the run reads the program, and the DLL that
        # --beside shows beside it, but nothing else of that folder.
        reason = kernel.Kernel().lacks("user-namespaces")
        if reason:
            self.skipTest(reason)
        with tempfile.TemporaryDirectory() as scratch:
            home, dlls = os.path.join(scratch, "home"), os.path.join(scratch, "dlls")
            for folder, name in [(home, "program.exe"), (home, "secret.txt"),
                                 (dlls, "needed.dll")]:
                os.makedirs(folder, exist_ok=True)
                with open(os.path.join(folder, name), "w", encoding="ascii") as f:
                    f.write(f"{name}\n")
            program = os.path.join(home, "program.exe")
            for beside, wanted in [([], ["program.exe", "program.exe"]),
                                   ([dlls], ["needed.dll", "program.exe", "needed.dll",
                                             "program.exe"])]:
                with self.subTest(f"{len(beside)} folders beside"):
                    where = sandbox.sandbox_for(facts.WINES["wine64"], None, [[program]], [],
                                                kernel.Kernel(), beside=beside)
                    seen = subprocess.run(
                        where.command(dict(os.environ)) + [
                            "/bin/sh", "-c", 'ls -A "$1"; cat "$1"/*', "sh", home],
                        stdin=subprocess.DEVNULL, capture_output=True, text=True,
                        timeout=60).stdout
                    self.assertEqual(seen.splitlines(), wanted, "what the run sees there")

    def test_a_folder_that_would_hide_its_own_tmp_is_shown_by_its_files(self):
        # A program in /tmp itself, or named from /: the sandbox shows the
        # files named there, not the folder, which would hide the sandbox's
        # own /tmp (its HOME, its display) and show the machine's. A file
        # named alone is shown alone, never with its folder.
        with tempfile.TemporaryDirectory() as scratch:
            program = os.path.join(scratch, "program.exe")
            open(program, "w").close()
            at_top = "/tmp/glsharecheck-sandbox-test.exe"
            cases = [
                ("a folder of its own", [scratch, program], [scratch]),
                ("/tmp itself", ["/tmp", at_top], [at_top]),
                ("the top, and a file named there", ["/", "/etc/passwd"], ["/etc/passwd"]),
                ("a file alone, never its folder", [program], [program]),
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
