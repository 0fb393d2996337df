"""The project's commands as a newcomer meets them: what they answer to help,
to a wrong argument, to a folder without an OpenGL binding, and what setup
tells a user who is not root when packages are missing. None of them builds or
runs the program here: each answers before it would."""
import contextlib
import dataclasses
import glob
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(ROOT, "scripts")
sys.path.insert(0, SCRIPTS)
import cache  # noqa: E402
import decide  # noqa: E402
import facts  # noqa: E402
import kernel  # noqa: E402
import locks  # noqa: E402
import prefixes  # noqa: E402
import prepared  # noqa: E402
import processes  # noqa: E402
import qemu  # noqa: E402
import readme_table  # noqa: E402
import relayfrom  # noqa: E402
import sandbox  # noqa: E402
import sent  # noqa: E402
NOBODY = 65534


def script(name, *args, env=None, timeout=20, user=None):
    command = [os.path.join(SCRIPTS, name), *args]
    if user is not None:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, **(env or {})))


class ScriptsTest(unittest.TestCase):

    def test_every_command_answers_help_at_once(self):
        # Every executable of scripts/, with a cache of its own that must stay
        # empty and a PATH on which apt, Wine and bwrap would say they ran.
        commands = sorted(name for name in os.listdir(SCRIPTS)
                          if os.path.isfile(os.path.join(SCRIPTS, name)) and
                          os.access(os.path.join(SCRIPTS, name), os.X_OK))
        self.assertIn("wine-run", commands)
        with tempfile.TemporaryDirectory() as scratch:
            stubs = os.path.join(scratch, "stubs")
            os.mkdir(stubs)
            for name in ("apt-get", "wine", "wine64", "bwrap", "mmdebstrap", "Xvfb", "cmake"):
                with open(os.path.join(stubs, name), "w", encoding="utf-8") as f:
                    f.write(f'#!/bin/sh\ntouch "{scratch}/ran-{name}"\n')
                os.chmod(os.path.join(stubs, name), 0o755)
            cache = os.path.join(scratch, "cache")
            environment = {"PATH": f"{stubs}:{os.environ['PATH']}", "XDG_CACHE_HOME": cache}
            for command in commands:
                for flag in ("--help", "-h"):
                    name = f"{command} {flag}"
                    with self.subTest(name):
                        done = script(command, flag, timeout=5, env=environment)
                        self.assertEqual(done.returncode, 0, f"{name}: exit code: {done.stderr!r}")
                        self.assertGreater(len(done.stdout.splitlines()), 1, f"{name}: a text")
                        self.assertEqual(done.stderr, "", f"{name}: standard error")
                        self.assertFalse(os.path.exists(cache), f"{name}: made the cache")
                        ran = glob.glob(os.path.join(glob.escape(scratch), "ran-*"))
                        self.assertEqual(ran, [], f"{name}: started a command")
            done = script("test", "--help", timeout=5)
            for preset in facts.PRESETS:
                self.assertIn(preset, done.stdout, f"test --help: names the preset {preset}")
            done = script("test", "no-such-preset", timeout=5)
            self.assertTrue(done.stderr.rstrip("\n").endswith(
                "presets: " + " ".join(facts.PRESETS)), f"test's presets: {done.stderr!r}")

    def test_commands_refuse_wrong_arguments(self):
        with tempfile.TemporaryDirectory() as empty, \
                tempfile.NamedTemporaryFile("w", suffix=".json") as no_folder:
            no_folder.write('[{"command": ["a.exe"], "stdout": null, "stderr": "a.err"}]')
            no_folder.flush()
            no_folder = no_folder.name
            # Each wrong argument: the usage line, and exit code 2.
            usage_errors = [
                ("test", ["win16"], "an unknown preset"),
                ("test", ["host", "nope"], "a known preset beside an unknown one"),
                ("run", ["--win128"], "an unknown option"),
                ("run", ["--opengl32", empty, "--mesa"], "both --opengl32 and --mesa"),
                ("run", ["--wine32", "--wayland"], "--wine32 on Wayland"),
                ("run", ["--wine32", "--win64"], "Wine 8's 32-bit side for the 64-bit build"),
                ("run", ["--opengl32"], "--opengl32 without a folder"),
                ("wine-run", ["--fast", "program.exe"], "an unknown option"),
                ("wine-run", ["--wine", "wine64", "--display", "wayland", "program.exe"],
                 "Wayland under Wine 8"),
                ("wine-run", ["--wine", "wine32", "--display", "wayland", "program.exe"],
                 "Wayland under Wine 8's 32-bit side"),
                ("wine-run", ["--display", "vnc", "program.exe"], "an unknown display"),
                ("wine-run", ["--wine", "/opt/wine/bin/wine", "--display", "wayland",
                              "program.exe"], "Wayland under a Wine that the user brings"),
                ("wine-run", ["--wine", "wine7", "program.exe"], "a Wine that is neither one "
                 "of the project's nor a path"),
                ("run", ["--wine32", "--wine", "/opt/wine"], "--wine32 with --wine"),
                ("run", ["--all", "--renderer"], "--renderer with --all, whose rows name it"),
                ("wine-run", ["--wine"], "--wine without a value"),
                ("wine-run", ["--display"], "--display without a value"),
                ("wine-run", ["--times"], "--times without a value"),
                ("wine-run", ["--timeout", "soon", "program.exe"], "--timeout that is no number"),
                ("wine-run", ["--wine", "wine64"], "no program"),
                ("wine-run", ["--relay-from", 'a.exe;"b', "program.exe"],
                 "--relay-from with what is no file name"),
                ("wine-run", ["--each", "runs.json", "program.exe"], "--each with a program"),
                ("wine-run", ["--each", "runs.json", "--times", "2"], "--each with --times"),
                ("setup", ["--all"], "an argument"),
                ("gather-for-windows", ["release", "checks"], "two folders, not three"),
                ("lint-workflows", ["--fetch", "ci.yml"], "--fetch with a workflow"),
                ("wow64-root", ["--now"], "an unknown option"),
                ("in-display", ["--display", "x11"], "no command"),
                ("emulate", ["rule", "qemu", "0", "0"], "no command"),
                ("in-display", ["--display", "none", "--times", "1", "--", "true"],
                 "values missing"),
                ("mesa-wgl", ["arm64"], "an unknown arch"),
                ("kernel-can", ["fly"], "an unknown ability"),
                ("kernel-can", [], "no ability and no question"),
                ("kernel-can", ["--list", "user-namespaces"], "an ability beside --list"),
                ("facts.py", ["json"], "an unknown form"),
            ]
            cases = [(f"{command}: {what}", command, args, 2,
                      f"usage: {'scripts/' if command in ('run', 'test') else ''}{command}")
                     for command, args, what in usage_errors]
            cases += [
                ("run: a folder that does not exist", "run",
                 ["--opengl32", os.path.join(empty, "missing")], 1, "is not a folder"),
                ("run: a folder without opengl32.dll", "run", ["--opengl32", empty], 1,
                 "holds no opengl32.dll"),
                ("gather-for-windows: a release folder without its zip", "gather-for-windows",
                 [empty, empty, os.path.join(empty, "upload")], 1, "no one release zip in"),
                ("wine-run: a list of runs that is no list", "wine-run",
                 ["--wine", "wine64", "--each", os.path.join(SCRIPTS, "facts.py")],
                 facts.Exit.CANNOT_RUN, "cannot read the runs in"),
                ("wine-run: a run without its folder", "wine-run",
                 ["--wine", "wine64", "--each", no_folder], facts.Exit.CANNOT_RUN,
                 "is no run with a command, cwd, stdout and stderr"),
            ]
            for name, command, args, code, message in cases:
                with self.subTest(name):
                    done = script(command, *args)
                    self.assertEqual(done.returncode, code, f"{name}: exit code")
                    self.assertEqual(len(done.stderr.splitlines()), 1,
                                     f"{name}: one line on standard error: {done.stderr!r}")
                    self.assertIn(message, done.stderr, f"{name}: message")

    def test_in_display_tells_each_end_of_a_run_apart(self):
        # Each way a run can end, with a limit of 1 s and TERM given 1 s
        # more: the exit code that a shell would see, which cannot tell them
        # apart, and the status line, which must.
        cases = [
            ("exits 0", ["true"], 0, "exit 0"),
            ("exits 124, timeout's own code", ["sh", "-c", "exit 124"], 124, "exit 124"),
            ("exits 137", ["sh", "-c", "exit 137"], 137, "exit 137"),
            ("killed, as by the kernel's OOM killer", ["sh", "-c", "kill -KILL $$"], 137,
             "signal 9"),
            ("outlives its limit", ["sleep", "30"], 124, "timed-out"),
            ("ignores TERM past its limit", ["sh", "-c", "trap '' TERM; sleep 30"], 124,
             "timed-out"),
        ]
        for name, command, code, line in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                start = time.monotonic()
                done = script("in-display", *in_display(scratch, "1"), *command,
                              env={"WINEPREFIX": scratch})
                self.assertLess(time.monotonic() - start, 10, f"{name}: seconds")
                self.assertEqual(done.returncode, code, f"{name}: exit code: {done.stderr!r}")
                with open(os.path.join(scratch, "status"), encoding="ascii") as f:
                    self.assertEqual(f.read(), line + "\n", f"{name}: status")
        # A signal to in-display reaches the run, and ends in-display with the
        # signal's code once the run has ended, with no status line: the run
        # did not end by itself.
        with tempfile.TemporaryDirectory() as scratch:
            with subprocess.Popen([os.path.join(SCRIPTS, "in-display"), *in_display(scratch, "60"),
                                   "sh", "-c", 'echo $$ > "$1"; exec sleep 60', "sh",
                                   os.path.join(scratch, "pid")],
                                  env=dict(os.environ, WINEPREFIX=scratch)) \
                    as process:
                # The shell makes the file before it writes its number: until
                # the line is whole, a TERM could end the shell before it told.
                while not read_if_whole(os.path.join(scratch, "pid")):
                    time.sleep(0.05)
                process.send_signal(signal.SIGTERM)
                self.assertEqual(process.wait(10), facts.Exit.SIGNALLED + signal.SIGTERM,
                                 "in-display's exit code on TERM")
            run = read_if_whole(os.path.join(scratch, "pid"))
            self.assertFalse(os.path.exists(f"/proc/{run}"), "the run outlived in-display")
            self.assertEqual(os.path.getsize(os.path.join(scratch, "status")), 0,
                             "a status line for a signalled run")

    def test_kernel_probe_tells_a_refusal_from_a_failure(self):
        # unshare's errors by which a kernel refuses user namespaces are a
        # no; any other failure of unshare, or no unshare at all, cannot
        # tell, so that a run of code that someone sent is never taken for
        # one that cannot have a sandbox on a kernel that would give one.
        cases = [
            ("unshare works", "exit 0", 0),
            ("refused", "echo 'unshare: unshare failed: Operation not permitted' >&2; exit 1", 1),
            ("the user's limit is 0",
             "echo 'unshare: unshare failed: No space left on device' >&2; exit 1", 1),
            ("a mapping refused", "echo 'unshare: write failed /proc/self/uid_map: "
             "Operation not permitted' >&2; exit 1", 1),
            ("unshare itself broken", "echo 'unshare: error while loading shared libraries: "
             "libsmartcols.so.1' >&2; exit 127", 3),
            ("killed", "kill -9 $$", 3),
            ("no unshare", None, 3),
        ]
        with tempfile.TemporaryDirectory() as stubs:
            for name, body, code in cases:
                with self.subTest(name):
                    unshare = os.path.join(stubs, "unshare")
                    if os.path.exists(unshare):
                        os.remove(unshare)
                    if body is not None:
                        with open(unshare, "w", encoding="utf-8") as f:
                            f.write(f"#!/bin/sh\n{body}\n")
                        os.chmod(unshare, 0o755)
                    done = script("kernel-probe", "user-namespaces", env={"PATH": stubs})
                    self.assertEqual(done.returncode, code, f"{name}: {done.stderr!r}")
                    self.assertEqual(len(done.stderr.splitlines()), 1 if code == 3 else 0,
                                     f"{name}: one line when it cannot tell: {done.stderr!r}")

    def test_kernel_can_answers_as_set(self):
        # The kernel's answers, set for a run: listed abilities are yes, all
        # others no, with the reason on standard output when asked why; a
        # setting that names no ability is no answer at all.
        cases = [
            ("none", "run-32bit-code", 1, "which Wine 10's WoW64 mode needs"),
            ("none", "start-32bit-programs", 1, "which Debian 12's 32-bit Wine needs"),
            ("run-32bit-code", "run-32bit-code", 0, ""),
            ("run-32bit-code", "start-32bit-programs", 1, "does not start 32-bit Linux programs"),
            ("start-32bit-programs,run-32bit-code", "run-32bit-code", 0, ""),
            ("", "run-32bit-code", 3, ""),
            ("32bit", "run-32bit-code", 3, ""),
            ("none,run-32bit-code", "run-32bit-code", 3, ""),
            ("emulate-32bit-programs", "user-namespaces", 0, ""),
            ("run-32bit-code,no-user-namespaces", "user-namespaces", 1,
             "this kernel refuses user namespaces"),
            ("none,no-user-namespaces", "emulate-32bit-programs", 1,
             "this kernel refuses user namespaces"),
            ("none", "emulate-32bit-programs", 1, "no binfmt_misc of its own"),
            ("run-32bit-code,start-32bit-programs,no-user-namespaces",
             "emulate-32bit-programs", 1, "this kernel refuses user namespaces"),
            ("run-32bit-code,no-user-namespaces", "start-32bit-programs", 1,
             "does not start 32-bit Linux programs"),
            ("no-user-namespaces,fly", "run-32bit-code", 3, ""),
        ]
        for setting, ability, code, reason in cases:
            name = f"{setting!r}, {ability}"
            with self.subTest(name):
                done = script("kernel-can", "--why", ability,
                              env={"GLSHARECHECK_KERNEL_CAN": setting})
                self.assertEqual(done.returncode, code, f"{name}: exit code: {done.stderr!r}")
                self.assertIn(reason, done.stdout, f"{name}: the reason")
                self.assertEqual(len(done.stdout.splitlines()), 1 if code == 1 else 0,
                                 f"{name}: a reason for a no only: {done.stdout!r}")
                self.assertEqual(len(done.stderr.splitlines()), 1 if code == 3 else 0,
                                 f"{name}: one line when it cannot tell: {done.stderr!r}")
                if code == 1:
                    quiet = script("kernel-can", ability, env={"GLSHARECHECK_KERNEL_CAN": setting})
                    self.assertEqual((quiet.returncode, quiet.stdout), (1, ""),
                                     f"{name}: no reason unless asked why")

    def test_run_takes_a_dll_folder_from_the_callers_folder_and_checks_its_machine(self):
        # A DLL of the other machine under the name opengl32.dll, in a folder
        # named relative to the caller's folder: refused before anything is
        # built or run, naming the folder where the caller has it. Which build
        # run takes depends on the kernel, whose answers each case sets.
        dlls = {machine: glob.glob(f"/usr/lib/gcc/{machine}-w64-mingw32/*/{name}")
                for machine, name in [("i686", "libgcc_s_dw2-1.dll"),
                                      ("x86_64", "libgcc_s_seh-1.dll")]}
        cases = [
            ("the shipped build, on a kernel that runs 32-bit code", [], "run-32bit-code",
             "x86_64", "is pei-x86-64, not pei-i386"),
            ("the 64-bit build in its place, on a kernel that runs none", [], "none", "i686",
             "is pei-i386, not pei-x86-64"),
            ("the 64-bit build, asked for", ["--win64"], "run-32bit-code", "i686",
             "is pei-i386, not pei-x86-64"),
            ("the shipped build under Debian 12's 32-bit Wine, on a kernel where qemu-i386 "
             "starts it", [], "emulate-32bit-programs", "x86_64", "is pei-x86-64, not pei-i386"),
        ]
        # Without Debian 12's 32-bit Wine, setup would install it for the last.
        wine32 = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "wine32:i386"],
                                capture_output=True, text=True).stdout == "install ok installed"
        for name, args, setting, machine, message in cases:
            with self.subTest(name):
                if not dlls[machine]:
                    self.skipTest(f"no {machine} MinGW-w64 DLL to stand for opengl32.dll")
                if "emulate" in setting and not wine32:
                    self.skipTest("Debian 12's 32-bit Wine is not installed on this machine")
                with tempfile.TemporaryDirectory() as scratch:
                    os.mkdir(os.path.join(scratch, "dlls"))
                    shutil.copy(dlls[machine][0], os.path.join(scratch, "dlls", "opengl32.dll"))
                    done = subprocess.run(
                        [os.path.join(SCRIPTS, "run"), *args, "--opengl32", "dlls"],
                        cwd=scratch, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                        timeout=600, env=dict(os.environ, GLSHARECHECK_KERNEL_CAN=setting))
                self.assertEqual(done.returncode, 1, f"{name}: exit code: {done.stderr!r}")
                last = done.stderr.splitlines()[-1]
                self.assertIn(os.path.join(os.path.realpath(scratch), "dlls", "opengl32.dll"),
                              last, f"{name}: names the DLL in the caller's folder")
                self.assertIn(message, last, f"{name}: names both machines")

    def test_run_takes_only_the_regular_files_of_a_sent_folder(self):
        # A folder that someone sent, with one planted entry among its
        # *.dll: refused in one line that names it, before anything is built
        # or copied, and at once, however large or endless what it names is.
        # A link, a FIFO or an oversized file would otherwise be read into
        # the run's folder, which the DLL reads.
        def link_to(target):
            return lambda path: os.symlink(target, path)

        def sparse(size):
            def make(path):
                with open(path, "wb") as f:
                    f.truncate(size)
            return make

        def socket_at(path):
            bound = socket.socket(socket.AF_UNIX)
            bound.bind(path)
            self.addCleanup(bound.close)

        with tempfile.TemporaryDirectory() as scratch:
            secret = os.path.join(scratch, "home", "secret.txt")
            os.makedirs(os.path.dirname(secret))
            with open(secret, "w", encoding="ascii") as f:
                f.write("the user's own\n")
            too_large = facts.SENT_FOLDER_LIMIT // 5 + 1
            cases = [
                ("a link to a file of the user's", "secret.dll", link_to(secret),
                 "is a symbolic link"),
                ("a link to /dev/zero", "zero.dll", link_to("/dev/zero"), "is a symbolic link"),
                ("opengl32.dll itself a link", "opengl32.dll", link_to(secret),
                 "is a symbolic link"),
                ("a FIFO", "fifo.dll", os.mkfifo, "is a FIFO"),
                ("a folder", "folder.dll", os.mkdir, "is a folder"),
                ("a socket", "socket.dll", socket_at, "is a socket"),
                ("one file over its limit", "huge.dll", sparse(facts.SENT_FILE_LIMIT + 1),
                 "is larger than 256 MiB"),
                ("a folder over its limit in all", [f"part{i}.dll" for i in range(5)],
                 sparse(too_large), "larger than 1024 MiB together"),
            ]
            stubs = os.path.join(scratch, "stubs")
            os.mkdir(stubs)
            for name in ("cmake", "wine", "bwrap"):
                with open(os.path.join(stubs, name), "w", encoding="utf-8") as f:
                    f.write(f'#!/bin/sh\ntouch "{scratch}/ran-{name}"\n')
                os.chmod(os.path.join(stubs, name), 0o755)
            for index, (name, planted, make, message) in enumerate(cases):
                with self.subTest(name):
                    folder = os.path.join(scratch, f"sent {index}")
                    os.mkdir(folder)
                    if planted != "opengl32.dll":
                        with open(os.path.join(folder, "opengl32.dll"), "wb") as f:
                            f.write(b"MZ")
                    for entry in [planted] if isinstance(planted, str) else planted:
                        make(os.path.join(folder, entry))
                    done = script("run", "--opengl32", folder, timeout=20,
                                  env={"PATH": f"{stubs}:{os.environ['PATH']}",
                                       "XDG_CACHE_HOME": os.path.join(scratch, "cache")})
                    self.assertEqual(done.returncode, 1, f"{name}: exit code: {done.stderr!r}")
                    lines = done.stderr.splitlines()
                    self.assertEqual(len(lines), 1, f"{name}: one line: {lines}")
                    self.assertIn(message, lines[0], name)
                    if isinstance(planted, str):
                        self.assertIn(os.path.join(folder, planted), lines[0],
                                      f"{name}: names the entry")
                    self.assertEqual(glob.glob(os.path.join(glob.escape(scratch), "ran-*")), [],
                                     f"{name}: started a build or a run")
                    self.assertNotIn(b"the user's own", b"".join(
                        pathlib.Path(path).read_bytes()
                        for path in glob.glob(os.path.join(glob.escape(ROOT), "build", "run",
                                                           "*", "copy-*", "*"))),
                        f"{name}: a copy holds the user's file")

    def test_a_sent_folder_is_copied_as_it_was_checked(self):
        # What sent.copy() puts beside the program: the *.dll files alone,
        # byte for byte; an entry made a link after the folder was first
        # checked is refused at the copy, which checks it again, and a copy
        # that meets it leaves what it copied for the caller to remove.
        with tempfile.TemporaryDirectory() as scratch:
            folder, target = os.path.join(scratch, "sent"), os.path.join(scratch, "copy")
            os.mkdir(folder)
            os.mkdir(target)
            files = {"opengl32.dll": b"MZ opengl32", "Needed.DLL": b"MZ needed",
                     "readme.txt": b"not a DLL"}
            for name, content in files.items():
                pathlib.Path(folder, name).write_bytes(content)
            self.assertEqual(sent.check(folder), ["Needed.DLL", "opengl32.dll"])
            self.assertEqual(sent.copy(folder, target), ["Needed.DLL", "opengl32.dll"])
            self.assertEqual({name: pathlib.Path(target, name).read_bytes()
                              for name in os.listdir(target)},
                             {name: content for name, content in files.items()
                              if name != "readme.txt"}, "the copy")
            again = os.path.join(scratch, "again")
            os.mkdir(again)
            os.remove(os.path.join(folder, "Needed.DLL"))
            os.symlink("/etc/passwd", os.path.join(folder, "Needed.DLL"))
            with self.assertRaisesRegex(sent.Refused, "Needed.DLL is a symbolic link"):
                sent.copy(folder, again)
            self.assertEqual(os.listdir(again), [], "copied before the refusal")

    def test_the_commands_refuse_a_path_that_cmake_or_windows_cannot_hold(self):
        # A tree whose path holds a line break, a ";" or a '"': run and test
        # each say so in one line that names CMake, before anything is built;
        # one whose path holds what Windows cannot (Wine could then not open
        # the program), in one line that names Windows.
        commands = [("run", ["run", "--win64"]), ("test", ["test", "host"])]
        for name, folder, names in [("a line break", "a\nb", "CMake cannot hold"),
                                    ("a semicolon", "a;b", "CMake cannot hold"),
                                    ("a double quote", 'a"b', "CMake cannot hold"),
                                    ("a star", "a*b", "Windows cannot hold"),
                                    ("a question mark", "a?b", "Windows cannot hold")]:
            for command, args in commands:
                with self.subTest(f"{name}, {command}"), \
                        tempfile.TemporaryDirectory() as scratch:
                    tree = os.path.join(scratch, folder, "glsharecheck")
                    shutil.copytree(SCRIPTS, os.path.join(tree, "scripts"))
                    shutil.copy(os.path.join(ROOT, "CMakePresets.json"), tree)
                    done = subprocess.run([os.path.join(tree, "scripts", args[0]), *args[1:]],
                                          stdin=subprocess.DEVNULL, capture_output=True,
                                          text=True, timeout=120,
                                          env=dict(os.environ, GLSHARECHECK_KERNEL_CAN="none"))
                    self.assertEqual(done.returncode, 1, f"{name}: exit code: {done.stderr!r}")
                    self.assertEqual(len(done.stderr.splitlines()), 1, f"{name}: {done.stderr!r}")
                    self.assertIn(names, done.stderr, name)
                    self.assertFalse(os.path.exists(os.path.join(tree, "build")),
                                     f"{name}: built")
        # wine-run, given a program that Wine could not open by its path,
        # says so rather than run it and report Wine's failure as the
        # program's exit code.
        with self.subTest("wine-run"), tempfile.TemporaryDirectory() as scratch:
            program = os.path.join(scratch, "a*b", "program.exe")
            os.mkdir(os.path.dirname(program))
            shutil.copy(os.path.join(SCRIPTS, "facts.py"), program)
            done = subprocess.run([os.path.join(SCRIPTS, "wine-run"), "--wine", "wine64",
                                   program], stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=60)
            self.assertEqual(done.returncode, facts.Exit.CANNOT_RUN, f"{done.stderr!r}")
            self.assertEqual(len(done.stderr.splitlines()), 1, f"one line: {done.stderr!r}")
            self.assertIn("Windows cannot hold", done.stderr)

    def test_emulation_starts_32bit_programs_through_qemu(self):
        # A 32-bit Linux program started as wine-run starts Debian 12's
        # 32-bit Wine where the kernel does not start it: kernel-probe's, in
        # memory. qemu-i386 must be what runs it (its trace of the program's
        # exit shows), even on a kernel that could start it itself, and
        # nothing of the run may be left: no mount, no folder, no change to
        # the machine's binfmt_misc. So too from a cache whose path holds
        # what a binfmt_misc rule cannot (a ':' parts its fields, a line
        # break ends it).
        reason = kernel.Kernel({}).lacks("emulate-32bit-programs")
        if reason:
            self.skipTest(reason)
        mounts_before = binfmt_mounts()
        with tempfile.TemporaryDirectory() as scratch:
            temporary = os.path.join(scratch, "tmp")
            os.mkdir(temporary)
            users = qemu.qemu_i386()
            odd = os.path.join(scratch, "a:b\nc,d", "glsharecheck")
            os.makedirs(odd, mode=0o700)
            shutil.copytree(os.path.dirname(os.path.dirname(users)), os.path.join(odd, "qemu"))
            for name, folder in [("the user's cache", cache.cache()),
                                 ("a cache whose path holds ':', ',' and a line break", odd)]:
                with self.subTest(name), mock.patch.dict(os.environ, {
                        cache.CACHE_SETTING: folder, facts.QEMU_KEPT_SETTING: "1"}):
                    held = []
                    try:
                        emulated = prepared.emulation(decide.EMULATED, held)
                        around = sandbox.Sandbox(None, "/usr/lib/wine", **emulated).around()
                        done = subprocess.run(around + [kernel.PROBE, "start-32bit-programs"],
                                              stdin=subprocess.DEVNULL, capture_output=True,
                                              text=True, timeout=120,
                                              pass_fds=emulated["descriptors"],
                                              env=dict(os.environ, QEMU_STRACE="1",
                                                       TMPDIR=temporary))
                    finally:
                        for each in held:
                            each.close()
                    self.assertEqual(done.returncode, 0, f"{name}: exit code: {done.stderr!r}")
                    self.assertRegex(done.stderr, r"(?m)^\d+ exit\(\d+\)",
                                     f"{name}: qemu-i386's trace of the program")
                    self.assertEqual(os.listdir(temporary), [], f"{name}: folders left behind")
        self.assertEqual(binfmt_mounts(), mounts_before, "binfmt_misc mounts after the run")

    def test_setup_names_the_command_to_a_user_who_is_not_root(self):
        # A copy of the scripts that anyone can read, whatever folder the tree
        # is in, with the kernel's answer given by a stub; a dpkg-query
        # that knows no package, a dpkg with no foreign architecture, and an
        # apt-get and a sudo that must not run.
        i386 = ("wine32:i386", "libgl1:i386", "libglx-mesa0:i386", "libgl1-mesa-dri:i386")
        cases = [
            ("a kernel that starts 32-bit programs", "start-32bit-programs", True),
            ("a kernel that has qemu-i386 start them", "emulate-32bit-programs", True),
            ("a kernel that does neither", "run-32bit-code", False),
        ]
        for name, setting, wants_i386 in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                os.chmod(scratch, 0o755)
                done = run_setup(scratch, setting)
                self.assertEqual(done.returncode, 1, f"{name}: exit code")
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, f"{name}: one line: {done.stderr!r}")
                line = lines[0]
                self.assertIn("run: sudo ", line, f"{name}: the command to run")
                self.assertNotIn("as root", line, f"{name}: says to run it with sudo only")
                self.assertIn("sudo apt-get install -y --no-install-recommends", line,
                              f"{name}: command")
                for package in ("mmdebstrap", "bubblewrap", "g++-mingw-w64-i686", "meson",
                                "wine64"):
                    self.assertIn(f" {package}", line, f"{name}: names {package}")
                self.assertEqual("sudo dpkg --add-architecture i386 && " in line, wants_i386,
                                 f"{name}: the i386 architecture")
                for package in i386:
                    self.assertEqual(f" {package}" in line, wants_i386, f"{name}: {package}")
                for stub in ("apt-get", "sudo"):
                    self.assertFalse(os.path.exists(os.path.join(scratch, "stubs", stub + ".ran")),
                                     f"{name}: {stub} was run")

    def test_the_commands_start_on_a_machine_without_python(self):
        # A new Debian 12 has no Python: with /usr/bin/python3* hidden (in a
        # mount namespace; the scripts name the interpreter by its whole
        # path, so PATH would prove nothing) and a stand-in apt, help and a
        # wrong argument are answered at once, and anything else is first
        # an install with python3 among the packages; as an ordinary user,
        # the one sudo line names them, the 32-bit Wine included where this
        # kernel runs it.
        reason = kernel.Kernel({}).lacks("user-namespaces")
        if reason:
            self.skipTest(reason)
        wine32, _ = decide.runs_at_all(facts.WINES["wine32"], kernel.Kernel({}))
        hidden = [path for path in glob.glob("/usr/bin/python3*") if not os.path.islink(path)]
        with tempfile.TemporaryDirectory() as scratch:
            os.chmod(scratch, 0o755)
            stubs = os.path.join(scratch, "stubs")
            os.mkdir(stubs)
            asked = os.path.join(scratch, "apt-get asked")
            for name, body in [("dpkg-query", "exit 1"), ("dpkg", "exit 0"),
                               ("apt-get", f'echo "$*" >> "{asked}"; [ "$1" = update ]')]:
                with open(os.path.join(stubs, name), "w", encoding="utf-8") as f:
                    f.write(f"#!/bin/sh\n{body}\n")
                os.chmod(os.path.join(stubs, name), 0o755)
            # Hides the first N paths of its arguments under /dev/null, then runs the rest.
            hide = ('n=$1; shift; while [ "$n" -gt 0 ]; do mount --bind /dev/null "$1" || exit; '
                    'shift; n=$((n - 1)); done; exec "$@"')
            as_nobody = ["unshare", "--user", f"--map-user={NOBODY}", f"--map-group={NOBODY}"]
            # Each case: its name, the command, whether as an ordinary user,
            # the exit code, and whether it installs first.
            cases = [
                ("run --help", ["run", "--help"], False, 0, False),
                ("run with a wrong option", ["run", "--fast"], False, 2, False),
                ("run with --opengl32 and no folder", ["run", "--opengl32"], False, 2, False),
                ("test --help", ["test", "--help"], False, 0, False),
                ("test with a wrong preset", ["test", "fast"], False, 2, False),
                ("setup --help", ["setup", "--help"], False, 0, False),
                ("setup with a wrong option", ["setup", "--fast"], False, 2, False),
                ("run", ["run"], False, 1, True),
                ("run --win64 --opengl32 DIR", ["run", "--win64", "--opengl32", "dlls"], False,
                 1, True),
                # Every preset, as the test command's first lines read them.
                *[(f"test {preset}", ["test", preset], False, 1, True)
                  for preset in facts.PRESETS],
                ("setup", ["setup"], False, 1, True),
                ("run, as an ordinary user", ["run"], True, 1, False),
                ("test, as an ordinary user", ["test"], True, 1, False),
            ]
            for name, command, ordinary, code, installs in cases:
                with self.subTest(name):
                    if os.path.exists(asked):
                        os.remove(asked)
                    done = subprocess.run(
                        ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", hide,
                         "sh", str(len(hidden)), *hidden, *(as_nobody if ordinary else []),
                         os.path.join(SCRIPTS, command[0]), *command[1:]],
                        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
                        env=dict(os.environ, PATH=f"{stubs}:/usr/bin:/bin",
                                 XDG_CACHE_HOME=os.path.join(scratch, "cache")))
                    self.assertEqual(done.returncode, code, f"{name}: exit code: {done.stderr!r}")
                    self.assertNotIn("Traceback", done.stderr, name)
                    if code != 1:
                        self.assertFalse(os.path.exists(asked), f"{name}: apt-get was asked")
                        continue
                    if installs:
                        with open(asked, encoding="utf-8") as f:
                            calls = f.read().splitlines()
                        self.assertEqual(calls[0].split()[0], "update",
                                         f"{name}: apt-get's first call")
                        installed = calls[1].split() if len(calls) > 1 else []
                    else:
                        self.assertFalse(os.path.exists(asked), f"{name}: apt-get was asked")
                        self.assertIn("sudo apt-get install", done.stderr, name)
                        installed = done.stderr.split("sudo apt-get install", 1)[1].split()
                    self.assertIn("python3", installed, f"{name}: {installed}")
                    self.assertEqual("wine32:i386" in installed, wine32,
                                     f"{name}: the 32-bit Wine, where the kernel runs it")

    def test_setup_stops_when_the_kernel_cannot_be_asked(self):
        with tempfile.TemporaryDirectory() as scratch:
            os.chmod(scratch, 0o755)
            done = run_setup(scratch, "not-an-ability")
            self.assertEqual(done.returncode, 1, "exit code")
            self.assertNotIn("apt-get", done.stderr, "no command offered")

    def test_a_signal_during_setup_ends_the_test_command(self):
        # INT to scripts/test's process group, as a terminal's Ctrl-C, while
        # set-up asks dpkg what is installed, and, as root, while apt
        # installs: scripts/test exits 130, having let apt finish. A copy of
        # the scripts and the presets, with stubs for dpkg and apt that say when they are
        # reached, so that nothing is installed and no preset is built.
        cases = [("asking dpkg", "asking", False), ("apt installing", "installing", True)]
        for name, stage, apt_reached in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                if apt_reached and os.getuid() != 0:
                    self.skipTest("only root's set-up starts apt")
                tree = os.path.join(scratch, "tree")
                shutil.copytree(SCRIPTS, os.path.join(tree, "scripts"))
                shutil.copy(os.path.join(ROOT, "CMakePresets.json"), tree)
                stubs = os.path.join(scratch, "stubs")
                os.mkdir(stubs)
                marks = os.path.join(scratch, "mark")
                # dpkg-query marks that it was reached from the process that
                # then waits, so that the signal cannot come between the two
                # (a shell that gets it before it starts sleep waits on).
                for stub, body in [
                        ("dpkg-query", 'exec perl -e \'open(my $f, ">", $ARGV[0]); close $f; '
                                       + ("" if apt_reached else "sleep 60")
                                       + f'\' "{marks}-asking"'),
                        ("dpkg", 'case $1 in --print-architecture) echo amd64 ;; esac'),
                        ("apt-get", f'touch "{marks}-installing"; sleep 3; '
                                    f'touch "{marks}-installed"')]:
                    with open(os.path.join(stubs, stub), "w", encoding="ascii") as f:
                        f.write(f"#!/bin/sh\n{body}\n")
                    os.chmod(os.path.join(stubs, stub), 0o755)
                environment = dict(os.environ, PATH=f"{stubs}:/usr/bin:/bin",
                                   GLSHARECHECK_KERNEL_CAN="none",
                                   XDG_CACHE_HOME=os.path.join(scratch, "cache"))
                with subprocess.Popen([os.path.join(tree, "scripts", "test"), "host"],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, env=environment,
                                      start_new_session=True) as process:
                    try:
                        deadline = time.monotonic() + 30
                        while not os.path.exists(f"{marks}-{stage}"):
                            self.assertLess(time.monotonic(), deadline, f"{name}: not reached")
                            time.sleep(0.05)
                        os.killpg(process.pid, signal.SIGINT)
                        said = process.communicate(timeout=30)[0].decode()
                    finally:
                        processes.end_group(process)
                self.assertEqual(process.returncode, 130, f"{name}: exit code: {said!r}")
                self.assertEqual(os.path.exists(f"{marks}-installed"), apt_reached,
                                 f"{name}: apt was let finish, and only apt")

    def test_kernel_can_answers_alike_with_a_noexec_tmpdir(self):
        # TMPDIR on a noexec mount, in a mount namespace of the test's own:
        # the probes put nothing there that must run, so every answer is the
        # same as with the caller's TMPDIR.
        def answers(prefix):
            done = subprocess.run(prefix + [os.path.join(SCRIPTS, "kernel-can"), "--list"],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=60, env=without_setting())
            self.assertEqual(done.returncode, 0, f"kernel-can: {done.stderr!r}")
            return done.stdout.split()
        if kernel.Kernel({}).lacks("user-namespaces") and os.getuid() != 0:
            self.skipTest(kernel.Kernel({}).lacks("user-namespaces"))
        namespace = ["unshare", "--mount", "--propagation", "private"]
        if os.getuid() != 0:
            namespace[1:1] = ["--user", "--map-root-user"]
        noexec = namespace + ["sh", "-c", 'folder=$1 && shift && mount -t tmpfs -o noexec,nosuid '
                              'tmpfs "$folder" && TMPDIR=$folder exec "$@"', "sh"]
        with tempfile.TemporaryDirectory() as scratch:
            proof = subprocess.run(noexec + [scratch, "sh", "-c", 'cp /bin/true "$TMPDIR/t" && '
                                             'exec "$TMPDIR/t"'], capture_output=True)
            self.assertNotEqual(proof.returncode, 0, "a program in the noexec TMPDIR ran")
            self.assertEqual(answers(noexec + [scratch]), answers([]), "the answers")

    def test_the_decision_of_what_runs_where(self):
        # Every option on every kind of machine, as README.md's table gives
        # it, and what must run on a kernel that only emulates 32-bit
        # programs.
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        self.assertIn(readme_table.table(), readme, "README.md's table of what runs where")
        emulating = kernel.Kernel({facts.KERNEL_SETTING: "emulate-32bit-programs"})
        cases = [
            ("plain", decide.Request(), ("win32", "wine32", "x11", decide.EMULATED)),
            ("--wine32", decide.Request(wine32=True), ("win32", "wine32", "x11",
                                                       decide.EMULATED)),
            ("--win64", decide.Request(win64=True), ("win64", "wine64", "x11", decide.NATIVE)),
            ("--wayland", decide.Request(wayland=True), ("win64", "wow64", "wayland",
                                                         decide.NATIVE)),
            ("--mesa", decide.Request(mesa=True), ("win32", "wine32", "x11", decide.EMULATED)),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                plan = decide.decide(request, emulating)
                self.assertIsInstance(plan, decide.Plan, name)
                self.assertEqual((plan.build, plan.wine, plan.display, plan.mode), expected, name)
                self.assertEqual(plan.mesa_arch, "i686" if request.mesa else None, name)
                self.assertEqual(any("qemu-i386 emulates" in note for note in plan.notes),
                                 plan.mode == decide.EMULATED, f"{name}: says it emulates")
        # A fallback keeps what was asked: Wayland stays Wayland, a DLL's
        # machine stays the build's, or nothing runs.
        for title, value in readme_table.KINDS:
            answers = kernel.Kernel({facts.KERNEL_SETTING: value})
            with self.subTest(title):
                for request in [request for _, request in readme_table.OPTIONS]:
                    plan = decide.decide(request, answers)
                    if isinstance(plan, decide.Refusal):
                        self.assertRegex(plan.reason, "^this kernel " + (
                            "|is pei-i386, not pei-x86-64" if request.opengl32 else ""))
                        continue
                    self.assertEqual(plan.display == "wayland", request.wayland, title)
                    self.assertIn(plan.display, facts.WINES[plan.wine].displays, title)
                    if request.win64 or request.wine32:
                        self.assertEqual(plan.build, "win64" if request.win64 else "win32")
                dll = decide.decide(decide.Request(opengl32="/dlls",
                                                   opengl32_machine=facts.I386), answers)
                unsandboxed = decide.decide(decide.Request(opengl32="/dlls",
                                                           opengl32_machine=facts.I386,
                                                           no_sandbox=True), answers)
                plain = decide.decide(decide.Request(), answers)
                sandboxed = not answers.lacks("user-namespaces")
                self.assertEqual(isinstance(unsandboxed, decide.Plan),
                                 isinstance(plain, decide.Plan) and plain.build == "win32",
                                 f"{title}: a 32-bit DLL runs only with the 32-bit build")
                self.assertEqual(isinstance(dll, decide.Plan),
                                 isinstance(unsandboxed, decide.Plan) and sandboxed,
                                 f"{title}: sent code runs only in a sandbox, unless asked")
                if isinstance(unsandboxed, decide.Plan):
                    self.assertEqual(decide.SENT_NOTE.format("/dlls") in unsandboxed.notes,
                                     not sandboxed, f"{title}: says what --no-sandbox gives up")
                    if sandboxed:
                        # But that a sandbox is no longer required: the run
                        # is the same.
                        self.assertEqual((dll.sandbox_required, unsandboxed.sandbox_required),
                                         (True, False), f"{title}: a sandbox required")
                        self.assertEqual(dataclasses.replace(unsandboxed, sandbox_required=True),
                                         dll, f"{title}: --no-sandbox changes nothing where "
                                         "there is a sandbox")
                    else:
                        self.assertEqual(dll, decide.Refusal(decide.SENT_REFUSAL.format("/dlls")),
                                         f"{title}: refused without --no-sandbox")
                if isinstance(unsandboxed, decide.Refusal) and isinstance(plain, decide.Plan):
                    self.assertIn("is pei-i386, not pei-x86-64", unsandboxed.reason, title)

    def test_the_relay_logs_modules_are_set_for_the_run_alone(self):
        # A prefix's user.reg as Wine writes it, an empty line before each
        # key: with Wine's own setting of whose calls the relay log leaves
        # out, and without any. The run's user.reg names the modules, and
        # holds nothing that would override them; the rest is as it was.
        debug_key = ("[Software\\\\Wine\\\\Debug] 1797136089\n#time=1dd8aba5b84141a\n"
                     '"RelayExclude"="ntdll.RtlEnterCriticalSection"\n'
                     '"RelayFromExclude"="winex11.drv;user32;gdi32"\n\n')
        without_key = ("WINE REGISTRY Version 2\n\n"
                       '[Software\\\\Wine] 1797136089\n"Version"="win10"\n\n'
                       '[Software\\\\Wine\\\\X11 Driver] 1797136089\n"Decorated"="N"\n')
        wines_own = without_key.replace("[Software\\\\Wine\\\\X11",
                                        debug_key + "[Software\\\\Wine\\\\X11")
        only = '"RelayFromInclude"="glsharecheck.exe;glrec.dll"'

        def split(text):
            """The Debug key's values (None without the key), and the rest."""
            start = text.find("[Software\\\\Wine\\\\Debug]")
            if start < 0:
                return None, text
            end = text.find("\n\n", start)
            end = len(text) if end < 0 else end + 1
            values = [line for line in text[start:end].splitlines()[1:] if line.startswith('"')]
            return sorted(values), text[:start - 1] + text[end:]

        cases = [
            ("Wine's own setting", wines_own, ['"RelayExclude"="ntdll.RtlEnterCriticalSection"']),
            ("no setting", without_key, []),
        ]
        for name, text, kept in cases:
            with self.subTest(name):
                during = relayfrom.only(text.encode("latin-1"),
                                        ["glsharecheck.exe", "glrec.dll"]).decode("latin-1")
                values, rest = split(during)
                self.assertEqual(values, sorted([only, *kept]), f"{name}: the run's setting")
                self.assertEqual(rest, split(text)[1], f"{name}: the rest of user.reg")

    def test_a_prefix_is_used_only_whole_and_as_recorded(self):
        # Another run holds the prefix shared, as every run does while it
        # runs. A whole prefix needs nothing made, and --prepare answers at
        # once. One that is not whole (no stamp, no record, or made by another
        # Wine than the one installed) is waited for, to be made once it is let
        # go: the waiting one is ended before it starts Wine. A whole one whose
        # registry no longer matches its record is refused; it keeps its stamp
        # while the other run uses it, and loses it where no other run does,
        # so that the next run makes it again. Each in a scratch cache.
        waited = 5
        wine_inf = os.stat(os.path.join("/", facts.WINE_INF)).st_mtime

        def no_stamp(prefix):
            os.remove(os.path.join(prefix, facts.PREFIX_STAMP))

        def no_record(prefix):
            os.remove(os.path.join(prefix, facts.RECORD))

        def another_wine(prefix):
            with open(os.path.join(prefix, prefixes.UPDATED), "w", encoding="ascii") as f:
                f.write(f"{int(wine_inf) - 1}\r\n")

        def registry_changed(prefix):
            with open(os.path.join(prefix, "user.reg"), "a", encoding="ascii") as f:
                f.write("[Environment]\n")

        cases = [("a whole prefix", None, 0, True),
                 ("a prefix without its stamp", no_stamp, None, False),
                 ("a prefix without its record", no_record, None, True),
                 ("a prefix that another Wine made", another_wine, None, True),
                 ("a prefix whose registry is not as recorded", registry_changed,
                  facts.Exit.CANNOT_RUN, True),
                 ("a prefix whose registry is not as recorded, and no other run",
                  registry_changed, facts.Exit.CANNOT_RUN, False)]
        for name, change, code, stamped in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                environment = dict(os.environ, XDG_CACHE_HOME=scratch)
                prefix = cache.prefix_of(facts.WINES["wine64"], environment)
                os.makedirs(prefix)
                for made in facts.PREFIX_CHECKED:
                    open(os.path.join(prefix, made), "w").close()
                with open(os.path.join(prefix, prefixes.UPDATED), "w", encoding="ascii") as f:
                    f.write(f"{int(wine_inf)}\r\n")
                with open(os.path.join(prefix, facts.PREFIX_STAMP), "w", encoding="ascii") as f:
                    f.write(prefixes.MADE + "\n")
                cache.write_record(prefix, [], [], whole=True)
                if change:
                    change(prefix)
                before = sorted(os.listdir(prefix))
                other = (contextlib.nullcontext() if "no other run" in name else
                         locks.hold(prefix, "the prefix", shared=True, limit=0))
                with other, subprocess.Popen(
                        [os.path.join(SCRIPTS, "wine-run"), "--wine", "wine64", "--prepare"],
                        env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True) as process:
                    try:
                        said = process.communicate(timeout=waited)[1]
                    except subprocess.TimeoutExpired:
                        process.kill()
                        said = process.communicate()[1]
                        self.assertIsNone(code, f"{name}: still waiting after {waited} s: "
                                          f"{said!r}")
                    else:
                        self.assertEqual(process.returncode, code, f"{name}: {said!r}")
                if code:
                    self.assertIn("does not match its record", said, name)
                    self.assertIn("the next run makes" if not stamped else
                                  "the first run that finds no other run using it", said, name)
                self.assertEqual(os.path.isfile(os.path.join(prefix, facts.PREFIX_STAMP)), stamped,
                                 f"{name}: the stamp")
                self.assertEqual(sorted(os.listdir(prefix)),
                                 [n for n in before if n != facts.PREFIX_STAMP or stamped],
                                 f"{name}: the prefix, changed while another run held it")

    def test_host_tests_pass_in_a_folder_named_oddly(self):
        # A copy of the tree in a folder whose name holds a space, an
        # apostrophe, a shell's $, a non-ASCII letter and a byte that is not
        # UTF-8: its host tests and analysers, but this one, which would copy
        # again, and the slowest two, which run the same tests again; and the
        # shipped Windows build, whose compiler, resource compiler and linker
        # get that name too.
        if os.environ.get("GLSHARECHECK_IN_ODD_FOLDER"):
            self.skipTest("this is the copy in the oddly named folder")
        with tempfile.TemporaryDirectory() as scratch:
            tree = os.path.join(scratch, "it's a $folder [\u00fc]" + os.fsdecode(b" \xff"),
                                "glsharecheck")
            shutil.copytree(ROOT, tree, ignore=lambda folder, names: [
                name for name in names if folder == ROOT and name in ("build", ".git")])
            environment = dict(os.environ, GLSHARECHECK_IN_ODD_FOLDER="1")
            deadline = time.monotonic() + facts.ODD_FOLDER_LIMIT
            for step in (["cmake", "--preset", "host"], ["cmake", "--build", "--preset", "host"],
                         ["ctest", "--preset", "host", "-E",
                          "host_tests_pass_in_a_folder_named_oddly|valgrind|branch-coverage"],
                         ["cmake", "--preset", "win32", "-DBUILD_TESTING=OFF"],
                         ["cmake", "--build", "--preset", "win32"]):
                done = subprocess.run(step, cwd=tree, stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, errors="replace",
                                      timeout=deadline - time.monotonic(), env=environment)
                self.assertEqual(done.returncode, 0, f"{' '.join(step)}:\n"
                                 f"{done.stdout[-3000:]}{done.stderr[-2000:]}")


def in_display(scratch, limit):
    """in-display's arguments for one run without a display, ended after
    limit seconds and TERM given 1 s more, its status line in scratch, up to
    the command. It ends the Wine server of WINEPREFIX once the run is done:
    its callers name scratch, so that a Wine session of the user's own is
    left alone."""
    return ["--display", "none", "--runtime", scratch, "--times", "1", "--timeout", limit,
            "--kill-after", "1", "--status", os.path.join(scratch, "status"),
            "--display-limit", "1", "--no-display-exit", "125", "--"]


def read_if_whole(path):
    """The line in path without its newline, or None until it ends in one."""
    try:
        with open(path, encoding="ascii") as f:
            line = f.read()
    except FileNotFoundError:
        return None
    return line[:-1] if line.endswith("\n") else None


def without_setting():
    environment = dict(os.environ)
    environment.pop(facts.KERNEL_SETTING, None)
    return environment


def binfmt_mounts():
    """The binfmt_misc mounts that this machine's mount table shows."""
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        return [line for line in f if " - binfmt_misc " in line]


def run_setup(scratch, kernel):
    """Runs a copy of setup, as nobody when the tests run as root, with the
    kernel's answers set (kernel-can's GLSHARECHECK_KERNEL_CAN) and stubs for
    dpkg, dpkg-query, apt-get and sudo."""
    scripts = os.path.join(scratch, "scripts")
    os.mkdir(scripts)
    for name in ("setup", "kernel-can", "kernel-probe", "kernel.py", "facts.py", "cli.py",
                 "decide.py", "all-results.schema.json"):
        shutil.copy(os.path.join(SCRIPTS, name), scripts)
    shutil.copy(os.path.join(ROOT, "CMakePresets.json"), scratch)
    stubs = os.path.join(scratch, "stubs")
    os.mkdir(stubs)
    for folder, name, body in [
            (stubs, "dpkg-query", "exit 1"),
            (stubs, "dpkg", "exit 0"),
            (stubs, "apt-get", 'touch "$0.ran"; exit 0'),
            (stubs, "sudo", 'touch "$0.ran"; exit 0')]:
        path = os.path.join(folder, name)
        with open(path, "w", encoding="ascii") as f:
            f.write(f"#!/bin/sh\n{body}\n")
        os.chmod(path, 0o755)
    os.chmod(stubs, 0o777)
    command = [os.path.join(scripts, "setup")]
    if os.getuid() == 0:
        command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                   *command]
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=20, env=dict(os.environ, PATH=f"{stubs}:/usr/bin:/bin",
                                               GLSHARECHECK_KERNEL_CAN=kernel))


if __name__ == "__main__":
    unittest.main()
