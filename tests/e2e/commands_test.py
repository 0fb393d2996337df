"""The project's commands in a real user's environment, with Wine: a user's own
Wine prefix left as it is, a DLL folder named relative to the caller's folder,
a TMPDIR outside /tmp, several runs at once, a DLL that tries to stay for
the runs after its own, a program that never ends, and
each kind of outcome of scripts/run (ran, refused, set-up failed,
interrupted) on the Wine that the decision finds here."""
import glob
import itertools
import json
import os
import pty
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import uuid
from concurrent.futures import ThreadPoolExecutor

import moved_wine
import wine
from wine import cache, decide, facts

sys.path.insert(0, os.path.join(wine.ROOT, "scripts"))
import brought  # noqa: E402
import placing  # noqa: E402
import processes  # noqa: E402
import session  # noqa: E402
import streams  # noqa: E402

RUN = os.path.join(wine.ROOT, "scripts", "run")
DEPTH_LINE = b"WinMain - ModelView stack depth is 32\r\n"
# scripts/run builds the program first, and may wait for another run's build.
RUN_TIMEOUT = 900
# The limit of a run whose DLL stops the script that keeps it: above the time
# that Wine takes to load the program and the DLL, so that the DLL stops the
# script before the script's own limit ends the run. Wine's start alone takes
# some 3 s where qemu-i386 emulates it, and more beside other tests' runs.
STOPPED_RUN_LIMIT = 20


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
    """The processes whose environment holds variable (NAME=VALUE), a mark
    that a test gives what it starts, and every process that descends from
    one: a sandbox starts with an environment of its own."""
    marked, parents = set(), {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if variable.encode() in f.read().split(b"\0"):
                    marked.add(pid)
            with open(f"/proc/{pid}/stat", "rb") as f:
                parents[pid] = f.read().rsplit(b")", 1)[1].split()[1].decode()
        except (OSError, IndexError):
            continue

    def descends(pid, seen=()):
        return pid in marked or (pid in parents and pid not in seen
                                 and descends(parents[pid], (*seen, pid)))
    return sorted(pid for pid in parents if descends(pid))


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
        dlls = wine.mesa("x86_64")
        with tempfile.TemporaryDirectory() as scratch:
            shutil.copytree(dlls, os.path.join(scratch, "my gl"))
            done = scripts_run("--win64", "--opengl32", "my gl", cwd=scratch)
            self.assertPrintedDepth(done, "relative folder")
            self.assertRegex(done.stderr, rb'opengl32\.dll" at \w+: native',
                             "the loader took opengl32.dll from beside the program")

    def test_wine_run_takes_a_program_named_from_the_callers_folder(self):
        # wine-run given the program by a path relative to where the caller
        # is, as a user types it: the run starts in a folder of its own, and
        # must still find it.
        plan = wine.served()
        wine.prepare(plan.wine)
        folder, name = os.path.split(wine.PROGRAM)
        for given in (name, os.path.join(".", name), os.path.join("..", os.path.basename(folder),
                                                                  name)):
            with self.subTest(given):
                done = subprocess.run([wine.WINE_RUN, "--wine", plan.wine, given], cwd=folder,
                                      stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=facts.call_limit())
                self.assertPrintedDepth(done, f"the program given as {given}")

    def test_the_callers_mesa_variables_reach_the_program(self):
        # Mesa, asked for a driver that it does not have, offers no pixel
        # format, and the program prints nothing: so the caller's setting
        # reached it, through scripts/run and through wine-run unasked.
        plan = wine.served()
        wine.prepare(plan.wine)
        cases = [("scripts/run", [RUN]),
                 ("wine-run", [wine.WINE_RUN, "--wine", plan.wine, wine.PROGRAM])]
        for name, command in cases:
            with self.subTest(name):
                done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=RUN_TIMEOUT,
                                      env=dict(os.environ, GALLIUM_DRIVER="no-such-driver"))
                self.assertEqual(done.returncode, 0, f"{name}: {done.stderr[-1500:]!r}")
                self.assertEqual(done.stdout, b"", f"{name}: output with no driver")

    def test_tmpdir_outside_tmp(self):
        # A TMPDIR in the tree's build folder, which the WoW64 root does not
        # hold of its own, with a space in its path; on the Wine that
        # scripts/run would take for each display.
        folder = tempfile.mkdtemp(prefix="tmp dir ", dir=os.path.join(wine.ROOT, "build"))
        try:
            for display in ("x11", "wayland"):
                with self.subTest(display):
                    plan = wine.served(decide.Request(wayland=display == "wayland"))
                    wine.prepare(plan.wine)
                    command = [wine.WINE_RUN, "--wine", plan.wine, "--display", display,
                               wine.PROGRAM]
                    done = subprocess.run(command, env=dict(os.environ, TMPDIR=folder),
                                          stdin=subprocess.DEVNULL, capture_output=True,
                                          timeout=facts.call_limit())
                    self.assertPrintedDepth(done, f"TMPDIR outside /tmp, on {display}")
                    self.assertEqual(os.listdir(folder), [], f"{display}: left in TMPDIR")
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_what_a_dll_writes_stays_out_of_later_runs(self):
        # A DLL that someone sent, checked once with scripts/run --opengl32,
        # tries to stay for later runs (tests/windows/tries_to_stay.cpp): by
        # taking over the prefix's opengl32.dll, or by the registry alone.
        # After it, a plain run on the same Wine must print the depth line.
        # On each Wine that scripts/run reaches here, by the option that
        # reaches it.
        ways = ["TAKES_OVER", "IN_REGISTRY"]
        reached = reached_wines()
        if not reached:
            self.skipTest("scripts/run reaches no Wine here")
        with tempfile.TemporaryDirectory() as scratch:
            for (wine_name, (option, machine)), way in itertools.product(reached.items(), ways):
                name = f"{way} on {wine_name} ({' '.join(option) or 'plain'})"
                with self.subTest(name):
                    folder = os.path.join(scratch, f"{wine_name}-{way}")
                    os.mkdir(folder)
                    arch = facts.MESA_ARCHES[machine]
                    subprocess.run([f"{arch}-w64-mingw32-g++", f"-D{way}", "-shared", "-static",
                                    "-O2", "-Wall", "-Wextra", "-Werror", "-o",
                                    os.path.join(folder, "opengl32.dll"),
                                    os.path.join(wine.ROOT, "tests", "windows",
                                                 "tries_to_stay.cpp")], check=True)
                    done = scripts_run(*option, "--opengl32", folder)
                    self.assertEqual(done.stdout, b"tries_to_stay: here\r\n",
                                     f"{name}: the DLL's run: {done.stderr[-1500:]!r}")
                    self.assertPrintedDepth(scripts_run(*option), f"{name}: the run after it")

    def test_a_dll_that_misbehaves_is_held_within_its_run(self):
        # A DLL that someone sent misbehaves (tests/windows/misbehaves.cpp)
        # in scripts/run --opengl32 DIR, on each Wine that scripts/run
        # reaches here: what the run may print, and then that the run after
        # it prints the depth line. One that stops the script that keeps its
        # limit is run through wine-run, with a limit of STOPPED_RUN_LIMIT:
        # the runs of every Wine at once, each ended from outside in its own
        # time.
        reached = reached_wines()
        if not reached:
            self.skipTest("scripts/run reaches no Wine here")
        filled = (r"misbehaves: wrote (\d+) MiB into C:\\ and (\d+) MiB into /tmp\r\n")
        escapes = b"misbehaves: \x1b]0;owned\x07\x1b[2J\x1b[31mred\x7f"
        full = "wine-run: the run filled its space in {}, to the bound that a run is given there"
        cases = [
            # The way, how its output is read, what it must print on standard
            # output, and the lines of run's own that must come last.
            ("READS_INPUT", "typed", b"misbehaves: read 0 bytes: \r\n", ["exit code: 0"]),
            ("PRINTS_ESCAPES", "pipe", escapes + b"\r\n", ["exit code: 0"]),
            ("PRINTS_ESCAPES", "terminal", streams.escaped(escapes) + b"\r\n",
             ["exit code: 0"]),
            ("WRITES_STATUS", "pipe", b"misbehaves: forged 0 verdicts\r\n", ["exit code: 0"]),
            ("FILLS_SPACE", "pipe", filled, [full.format("/tmp"), full.format("PREFIX"),
                                             "exit code: 0"]),
        ]
        if os.getuid() != 0:
            cases.append(("STARTS_THREADS", "pipe", rb"misbehaves: started (\d+) threads\r\n",
                          ["exit code: 0"]))
        with tempfile.TemporaryDirectory() as scratch:
            for (wine_name, (option, machine)), (way, read, printed, last) in \
                    itertools.product(reached.items(), cases):
                name = f"{way} on {wine_name} ({' '.join(option) or 'plain'}), read by {read}"
                with self.subTest(name):
                    folder = misbehaving_dll(scratch, machine, way)
                    if read == "terminal":
                        out, err, code = on_a_terminal([RUN, *option, "--opengl32", folder])
                    else:
                        done = subprocess.run([RUN, *option, "--opengl32", folder],
                                              input=b"typed by the user\n" if read == "typed"
                                              else b"", capture_output=True, timeout=RUN_TIMEOUT)
                        out, err, code = done.stdout, done.stderr, done.returncode
                    prefix = cache.prefix_of(facts.WINES[wine_name])
                    lines = [line.replace(prefix, "PREFIX") for line in
                             err.decode("utf-8", "replace").splitlines()
                             if line.startswith(("run: ", "wine-run: ", "exit code: "))]
                    self.assertEqual(code, 0, f"{name}: exit code; {lines}")
                    self.assertEqual(lines[-len(last):], last, f"{name}: run's lines")
                    if isinstance(printed, str):
                        found = re.fullmatch(printed, out.decode("utf-8", "replace"))
                        self.assertIsNotNone(found, f"{name}: output {out!r}")
                        self.assertLessEqual(int(found[1]), facts.RUN_LAYER_SIZE >> 20, name)
                        self.assertLessEqual(int(found[2]), facts.RUN_TMP_SIZE >> 20, name)
                    elif printed.startswith(b"misbehaves: started"):
                        found = re.fullmatch(printed, out)
                        self.assertIsNotNone(found, f"{name}: output {out!r}")
                        self.assertLess(int(found[1]), facts.RUN_PROCESSES, name)
                    else:
                        self.assertEqual(out, printed, f"{name}: output")
                    if way == "FILLS_SPACE":
                        self.assertPrintedDepth(scripts_run(*option),
                                                f"{name}: the run after it")

            def stops(item):
                wine_name, (option, machine) = item
                # The program that scripts/run built for this Wine's cases,
                # in a folder beside it (never in TMPDIR, which may be noexec).
                option_plan = decide.decide(decide.Request(
                    win64="--win64" in option, wine32="--wine32" in option,
                    wayland="--wayland" in option), wine.KERNEL)
                built = os.path.join(placing.build_folder(option_plan.build),
                                     "glsharecheck.exe")
                program = tempfile.mkdtemp(prefix="stops-", dir=os.path.dirname(built))
                shutil.copy(built, program)
                shutil.copy(os.path.join(misbehaving_dll(scratch, machine, "STOPS_PARENT"),
                                         "opengl32.dll"), program)
                wine.prepare(wine_name, built)
                mark = f"GLSHARECHECK_MARK={uuid.uuid4()}"
                start = time.monotonic()
                done = subprocess.run(
                    [wine.WINE_RUN, "--wine", wine_name, "--timeout", str(STOPPED_RUN_LIMIT),
                     "--beside", program,
                     os.path.join(program, os.path.basename(built))],
                    env=dict(os.environ, WINEDLLOVERRIDES="opengl32=n",
                             **dict([mark.split("=", 1)])),
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
                shutil.rmtree(program, ignore_errors=True)
                return done, time.monotonic() - start, left_after(mark, 10)
            for _, machine in reached.values():
                misbehaving_dll(scratch, machine, "STOPS_PARENT")
            with ThreadPoolExecutor(len(reached)) as pool:
                ended = dict(zip(reached, pool.map(stops, reached.items())))
        limit = session.whole_limit("x11", 1, STOPPED_RUN_LIMIT)
        for wine_name, (done, seconds, left) in ended.items():
            with self.subTest(f"STOPS_PARENT on {wine_name}"):
                said = done.stderr.decode("utf-8", "replace").splitlines()
                self.assertEqual(done.returncode, facts.Exit.TIMED_OUT, f"{wine_name}: {said}")
                self.assertEqual([line for line in said if line.startswith("wine-run:")],
                                 [f"wine-run: the runs did not end within {limit} s, the most "
                                  "that they may take together, and were ended"], wine_name)
                self.assertLess(seconds, limit + facts.GROUP_KILL_AFTER, wine_name)
                self.assertEqual(left, [], f"{wine_name}: processes left")

    def test_a_killed_run_leaves_nothing_that_outlives_the_next(self):
        # KILL to scripts/run alone, which can answer nothing, at each of its
        # steps: while it builds, once it holds its copy of the program, and
        # once Wine runs. The next run prints the depth line; then the killed
        # run's copy folder is gone, nothing it started is left, its TMPDIR
        # is empty and nothing is mounted below the tree or the cache.
        copies = os.path.join(glob.escape(wine.ROOT), "build", "run", "*", "copy-*")
        steps = [
            ("build", lambda pids: any(command_of(pid).startswith("cmake")
                                       for pid in pids)),
            ("copy", lambda pids: set(glob.glob(copies)) - before),
            ("run", lambda pids: any("wineserver" in command_of(pid) for pid in pids)),
        ]
        for step, reached in steps:
            with self.subTest(step), tempfile.TemporaryDirectory() as temporary:
                before = set(glob.glob(copies))
                mark = f"GLSHARECHECK_MARK={uuid.uuid4()}"
                environment = dict(os.environ, TMPDIR=temporary, **dict([mark.split("=", 1)]))
                with subprocess.Popen([RUN], env=environment, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      start_new_session=True) as process:
                    try:
                        deadline = time.monotonic() + RUN_TIMEOUT
                        while not reached(processes_with(mark)):
                            self.assertLess(time.monotonic(), deadline, f"{step}: never reached")
                            self.assertIsNone(process.poll(), f"{step}: ended before the KILL")
                            time.sleep(0.005)
                        process.kill()
                        process.wait(30)
                    finally:
                        processes.end_group(process)
                left_copies = set(glob.glob(copies)) - before
                self.assertPrintedDepth(scripts_run(), f"{step}: the next run")
                self.assertEqual(left_copies & set(glob.glob(copies)), set(),
                                 f"{step}: the killed run's copy")
                self.assertEqual(left_after(mark, 10), [], f"{step}: processes left")
                self.assertEqual(os.listdir(temporary), [], f"{step}: left in TMPDIR")
                mounted = subprocess.run(["findmnt", "-rn", "-o", "TARGET"], text=True,
                                         capture_output=True).stdout.splitlines()
                self.assertEqual([target for target in mounted if target.startswith(
                    (wine.ROOT, cache.cache()))], [], f"{step}: mounts left")

    def test_a_wine_that_the_user_brings_runs_the_program(self):
        # scripts/run --wine PATH, with a moved copy of this machine's Wine
        # (tests/e2e/moved_wine.py) in a folder whose name holds a space and a
        # quote, reached through a link: the line that names that Wine, then
        # the program's. The shipped 32-bit build runs where this kernel can,
        # the 64-bit build with --win64 and under a copy without a 32-bit
        # side (saying why); the caller's variables that would pick another
        # Wine's parts change nothing; and the host's own Wine is the
        # project's.
        scratch = moved_wine.scratch("commands' moved wines")
        whole = moved_wine.make(os.path.join(scratch, "whole"), os.path.join(scratch, "whole.link"))
        wide = moved_wine.make(os.path.join(scratch, "64"), os.path.join(scratch, "64.link"),
                               (64,))
        plan = decide.decide(decide.Request(user_wines=brought.users_wines(
            whole, wine.KERNEL)[0]), wine.KERNEL)
        if isinstance(plan, decide.Refusal):
            self.skipTest(plan.reason)
        named = "run: under the Wine 8.0, of the old WoW64 kind, in {}/usr/lib/wine"
        cases = [
            ("the whole copy", [whole], {}, named.format(os.path.join(scratch, "whole")),
             plan.build),
            ("the whole copy, the 64-bit build", [whole, "--win64"], {},
             named.format(os.path.join(scratch, "whole")), "win64"),
            ("the copy without a 32-bit side", [wide], {},
             f"run: under the Wine 8.0, of the 64-bit only kind, in {scratch}/64/usr/lib/wine",
             "win64"),
            ("the caller's variables at another Wine's parts", [whole],
             {"WINELOADER": "/bin/false", "WINESERVER": "/bin/false",
              "WINEDLLPATH": "/nowhere"}, named.format(os.path.join(scratch, "whole")),
             plan.build),
            ("the host's own", ["/usr/lib/wine/wine64", "--win64"], {},
             "run: /usr/lib/wine/wine64 is Debian 12's Wine of this machine: the project's own",
             "win64"),
        ]
        for name, args, env, line, build_run in cases:
            with self.subTest(name):
                done = scripts_run("--wine", *args, env=dict(env, WINEDEBUG="+loaddll"))
                said = done.stderr.decode("utf-8", "replace").splitlines()
                ours = [text for text in said if text.startswith(("run: ", "wine-run: "))]
                self.assertEqual(ours[:1], [line], f"{name}: the first line")
                self.assertPrintedDepth(done, name)
                # The loader's lines double each backslash of a path.
                self.assertTrue(any(f"\\run\\{build_run}\\copy-" in text.replace("\\\\", "\\")
                                    and "glsharecheck.exe" in text for text in said),
                                f"{name}: the {build_run} build ran")
                if build_run == "win64" and "--win64" not in args:
                    self.assertIn("runs no 32-bit program: running the 64-bit build",
                                  " ".join(ours), name)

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
        mark = f"GLSHARECHECK_MARK={uuid.uuid4()}"
        start = time.monotonic()
        with self.assertRaisesRegex(AssertionError, "ran longer than 5 s"):
            wine.run("notepad", limit=5, env=dict([mark.split("=", 1)]))
        self.assertLess(time.monotonic() - start, 90, "seconds until the run was ended")
        # Nothing of the run is left: no Wine process, server or display.
        self.assertEqual(left_after(mark, 10), [], "processes left behind")

    def test_each_kind_of_outcome_of_run(self):
        # What scripts/run does when the program ran, when nothing here can
        # run what was asked, and when the set-up fails: the program's output
        # and exit code line, or nothing on standard output, one line why,
        # and a non-zero exit code. (A signal: the next test.)
        with tempfile.TemporaryDirectory(prefix="it's a $folder \u00fc ") as scratch:
            odd_cache = os.path.join(scratch, "cache")
            shares_the_users_root_and_qemu(odd_cache)
            cases = [
                ("ran", [], {}, 0),
                ("ran, with a cache in a folder named oddly", [],
                 {"XDG_CACHE_HOME": odd_cache}, 0),
                ("refused: --wine32 on a kernel that neither starts nor emulates 32-bit "
                 "programs", ["--wine32"], {facts.KERNEL_SETTING: "none"},
                 facts.Exit.CANNOT),
                ("set-up failed: a cache that cannot be made", ["--win64"],
                 {"XDG_CACHE_HOME": "/dev/null/cache"}, facts.Exit.CANNOT),
            ]
            for name, args, env, code in cases:
                with self.subTest(name):
                    done = scripts_run(*args, env=env)
                    if code == 0:
                        self.assertPrintedDepth(done, name)
                        self.assertIn(b"exit code: 0", done.stderr, name)
                        continue
                    self.assertEqual(done.returncode, code, f"{name}: {done.stderr!r}")
                    self.assertEqual(done.stdout, b"", f"{name}: standard output")
                    lines = done.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 1, f"{name}: one line: {lines}")
                    self.assertTrue(lines[0].startswith("run: "), f"{name}: {lines}")
                    self.assertNotIn("exit code:", lines[0], name)
                    self.assertNotIn("Traceback", lines[0], name)

    def test_a_signal_ends_everything_a_command_started(self):
        # INT to the process group, as a terminal's Ctrl-C, half-way through
        # twenty runs of wine-run and through a scripts/run: nothing they
        # started is left 10 s later, their TMPDIR is empty, and they exit
        # 128 + 2.
        plan = wine.served()
        wine.prepare(plan.wine)
        cases = [
            (f"wine-run --times {facts.MOST_RUNS}",
             [wine.WINE_RUN, "--wine", plan.wine, "--times", str(facts.MOST_RUNS),
              wine.PROGRAM]),
            ("scripts/run", [RUN]),
            # Its forms are written only once every row is known.
            ("scripts/run --all", [RUN, "--all", "--json", "rows.json", "--junit", "rows.xml"]),
        ]
        for name, command in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as temporary:
                mark = f"GLSHARECHECK_MARK={uuid.uuid4()}"
                environment = dict(os.environ, TMPDIR=temporary, **dict([mark.split("=", 1)]))
                with subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      start_new_session=True, cwd=temporary) as process:
                    try:
                        # Half-way: once Wine has started.
                        deadline = time.monotonic() + RUN_TIMEOUT
                        while not any("wineserver" in command_of(pid)
                                      for pid in processes_with(mark)):
                            self.assertLess(time.monotonic(), deadline, f"{name}: never ran")
                            self.assertIsNone(process.poll(), f"{name}: ended before the signal")
                            time.sleep(0.1)
                        os.killpg(process.pid, signal.SIGINT)
                        _, said = process.communicate(timeout=30)
                    finally:
                        processes.end_group(process)
                self.assertEqual(process.returncode, 130, f"{name}: exit code; {said[-800:]!r}")
                self.assertNotIn(b"exit code:", said, f"{name}: no program exit code")
                self.assertEqual(left_after(mark, 10), [], f"{name}: processes left behind")
                self.assertEqual(os.listdir(temporary), [], f"{name}: left in TMPDIR")

    def test_a_killed_wine_run_leaves_nothing_of_its_run(self):
        # KILL to wine-run alone, which can answer nothing, half-way through
        # twenty runs: the run's sandbox ends with it, so that no process of
        # the run's pid namespace is left 10 s later, and its TMPDIR is empty.
        # Without user namespaces there is no sandbox, and no pid namespace.
        if wine.KERNEL.lacks("user-namespaces"):
            self.skipTest(wine.KERNEL.lacks("user-namespaces"))
        plan = wine.served()
        wine.prepare(plan.wine)
        with tempfile.TemporaryDirectory() as temporary:
            mark = f"GLSHARECHECK_MARK={uuid.uuid4()}"
            environment = dict(os.environ, TMPDIR=temporary, **dict([mark.split("=", 1)]))
            ours = os.readlink("/proc/self/ns/pid")
            with subprocess.Popen([wine.WINE_RUN, "--wine", plan.wine, "--times",
                                   str(facts.MOST_RUNS), wine.PROGRAM], env=environment,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True) as process:
                try:
                    deadline = time.monotonic() + RUN_TIMEOUT
                    while True:
                        inside = {namespace_of(pid) for pid in processes_with(mark)
                                  if "wineserver" in command_of(pid)} - {ours, ""}
                        if inside:
                            break
                        self.assertLess(time.monotonic(), deadline, "never ran")
                        self.assertIsNone(process.poll(), "ended before the signal")
                        time.sleep(0.1)
                    process.kill()
                    process.wait(30)
                finally:
                    processes.end_group(process)
            deadline = time.monotonic() + 10
            while True:
                left = [f"{pid}: {command_of(pid)}"
                        for pid in filter(str.isdigit, os.listdir("/proc"))
                        if namespace_of(pid) in inside]
                if not left or time.monotonic() > deadline:
                    break
                time.sleep(0.25)
            self.assertEqual(left, [], "processes of the run left behind")
            self.assertEqual(os.listdir(temporary), [], "left in TMPDIR")
        # Its layer ended with it, leaving no folder beside the prefix; the
        # made prefix is as it was made.
        prefix = wine.prefix()
        self.assertEqual(sorted(name for name in os.listdir(os.path.dirname(prefix))
                                if name.startswith(os.path.basename(prefix))),
                         sorted([os.path.basename(prefix), os.path.basename(prefix) + ".lock"]),
                         "beside the made prefix")
        cache.check_entry(prefix, [], whole=True)

    def test_a_copy_that_a_killed_run_left_is_removed_by_the_next(self):
        # Without user namespaces, a run starts from a copy of the made prefix
        # in TMPDIR. KILL to wine-run and to all it started, while Wine's
        # notepad waits for a user who never comes, leaves that copy; the
        # next run removes it, and removes its own at its end.
        wine64 = facts.WINES["wine64"]
        for path, package in wine64.installed:
            if not os.path.exists(path):
                self.skipTest(f"{package} is not installed")
        with tempfile.TemporaryDirectory() as temporary:
            mark, environment, command = marked_run_without_a_sandbox(wine64, temporary)

            def copies():
                return [name for name in os.listdir(temporary)
                        if name.startswith("glsharecheck-prefix-")]
            with subprocess.Popen(command + ["notepad"], env=environment,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True) as process:
                try:
                    deadline = time.monotonic() + RUN_TIMEOUT
                    # Wine names notepad's process by its Windows path.
                    while not any("notepad.exe" in command_of(pid)
                                  for pid in processes_with(mark)):
                        self.assertLess(time.monotonic(), deadline, "never ran")
                        self.assertIsNone(process.poll(), "ended before the signal")
                        time.sleep(0.1)
                    kill_run(process, mark)
                    process.wait(30)
                finally:
                    processes.end_group(process)
            self.assertEqual(left_after(mark, 10), [], "processes of the run left behind")
            self.assertEqual(len(copies()), 1, "the killed run's copy")
            done = subprocess.run(command + ["cmd", "/c", "exit"], env=environment,
                                  stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=RUN_TIMEOUT)
            self.assertEqual(done.returncode, 0, f"the next run: {done.stderr[-1500:]!r}")
            self.assertEqual(copies(), [], "copies left after the next run")

    def test_wines_server_leaves_no_folder_without_a_sandbox(self):
        # Without user namespaces, Debian's Wine would keep its server's
        # folder in /tmp and leave it there. Whether a run's program ends, or
        # the whole run is killed (the next run then removes what it left),
        # or a prefix is made, the folder that the server works in is gone
        # once the command has ended, and nothing is left in TMPDIR.
        wine64 = facts.WINES["wine64"]
        for path, package in wine64.installed:
            if not os.path.exists(path):
                self.skipTest(f"{package} is not installed")
        cases = [("a run whose program ends", ["notepad"], "notepad.exe", False),
                 ("a run that is killed", ["notepad"], "notepad.exe", True),
                 ("a prefix's making", ["--prepare"], None, False)]
        for name, args, program, killed in cases:
            with (self.subTest(name), tempfile.TemporaryDirectory() as temporary,
                  tempfile.TemporaryDirectory() as cache_home):
                mark, environment, command = marked_run_without_a_sandbox(wine64, temporary)
                if program is None:
                    environment["XDG_CACHE_HOME"] = cache_home
                with subprocess.Popen(command + args, env=environment,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL,
                                      start_new_session=True) as process:
                    try:
                        deadline = time.monotonic() + RUN_TIMEOUT
                        server, running = None, None
                        while not server or (program and not running):
                            self.assertLess(time.monotonic(), deadline, f"{name}: never ran")
                            self.assertIsNone(process.poll(), f"{name}: ended first")
                            marked = processes_with(mark)
                            server = server or servers_folder(marked)
                            running = program and next(
                                (pid for pid in marked if program in command_of(pid)), None)
                            time.sleep(0.1)
                        if killed:
                            kill_run(process, mark)
                        elif program:
                            os.kill(int(running), signal.SIGKILL)
                        process.wait(RUN_TIMEOUT)
                    finally:
                        processes.end_group(process)
                    self.assertEqual(left_after(mark, 10), [], f"{name}: processes left")
                    if killed:
                        done = subprocess.run(command + ["cmd", "/c", "exit"],
                                              env=environment, stdin=subprocess.DEVNULL,
                                              capture_output=True, timeout=RUN_TIMEOUT)
                        self.assertEqual(done.returncode, 0,
                                         f"the next run: {done.stderr[-1500:]!r}")
                    self.assertFalse(os.path.exists(server), f"{name}: {server} was left")
                    self.assertEqual(os.listdir(temporary), [], f"{name}: left in TMPDIR")

    def test_a_run_without_a_sandbox_leaves_nothing_in_home(self):
        # Told that this kernel refuses user namespaces, scripts/run runs the
        # program without a sandbox, with the user's HOME; the caches that
        # Wine and Mesa keep go to the run's own folder and go with it, so
        # that no run leaves them to the next. Mesa finds the user's home in
        # the password file, not in HOME.
        users_cache = os.path.join(pwd.getpwuid(os.getuid()).pw_dir, ".cache",
                                   "mesa_shader_cache")
        if os.path.exists(users_cache):
            self.skipTest(f"{users_cache} is there already, so that a run's could not be told")
        refusing = refusing_user_namespaces()
        plan = decide.decide(decide.Request(), wine.kernel.Kernel(
            {facts.KERNEL_SETTING: refusing}))
        if isinstance(plan, decide.Refusal):
            self.skipTest(f"without user namespaces, this kernel runs nothing: {plan.reason}")
        with tempfile.TemporaryDirectory(prefix="home ") as home:
            done = scripts_run(env={facts.KERNEL_SETTING: refusing, "HOME": home,
                                    "XDG_CACHE_HOME": os.path.dirname(cache.cache())})
            left = os.path.exists(users_cache)
            if left:
                shutil.rmtree(users_cache, ignore_errors=True)
            self.assertEqual(done.stdout, DEPTH_LINE, done.stderr[-1500:])
            self.assertEqual(os.listdir(home), [], "left in HOME")
            self.assertFalse(left, f"left {users_cache}")

    def test_sent_code_runs_without_a_sandbox_only_when_asked(self):
        # On this kernel, told that it refuses user namespaces: a folder of
        # DLLs that someone sent is refused in one line, and runs after a
        # line that says what the user gives up with --no-sandbox. Where a
        # sandbox can be made, --no-sandbox changes nothing.
        endings = os.path.join(os.environ["GLSHARECHECK_ENDINGS"], "77")
        refusing = {facts.KERNEL_SETTING: refusing_user_namespaces()}
        plan = decide.decide(decide.Request(opengl32=endings, opengl32_machine=facts.I386,
                                            no_sandbox=True), wine.kernel.Kernel(refusing))
        if isinstance(plan, decide.Refusal):
            self.skipTest(f"without user namespaces, this kernel runs no 32-bit DLL: "
                          f"{plan.reason}")
        cases = [
            ("refused without a sandbox", [], refusing,
             [f"run: {decide.SENT_REFUSAL.format(endings)}"]),
            ("run without a sandbox, when asked", ["--no-sandbox"], refusing,
             [f"run: {decide.SENT_NOTE.format(endings)}", "exit code: 77"]),
            ("--no-sandbox where there is one", ["--no-sandbox"], {}, ["exit code: 77"]),
        ]
        if wine.KERNEL.lacks("user-namespaces"):
            cases.pop()
        for name, args, env, lines in cases:
            with self.subTest(name):
                done = scripts_run(*args, "--opengl32", endings, env=env)
                said = [line for line in done.stderr.decode().splitlines()
                        if line.startswith(("run: ", "exit code: ", "wine-run: "))]
                # A refusal is the one line; a run may say first which Wine
                # runs in place of the one that needs user namespaces.
                self.assertEqual(said if len(lines) == 1 else said[-len(lines):], lines,
                                 f"{name}: {done.stderr[-1500:]!r}")
                self.assertEqual(done.returncode, 0 if lines[-1].startswith("exit code") else 1,
                                 name)
                self.assertEqual(done.stdout, b"", f"{name}: standard output")

    def test_every_binding_at_once(self):
        # scripts/run --all --opengl32 DIR, with a DLL in DIR whose
        # wglShareLists refuses: a row for every binding that decide.py
        # lists, in its order, each run here as the single run would be; the
        # rows of that DLL silent, every other that runs sharing, and the
        # run's exit code 1. The JSON document validates against its schema,
        # the JUnit has a testcase a row. --expect of that document exits 0;
        # with Wine told to prefer its own opengl32 (the caller's override,
        # which the run's own comes before), the rows of Mesa's WGL and of
        # the DLL are served by Wine's builtin, wrong-opengl32, and --expect
        # names those rows alone. The document is left in the tree's build/,
        # where the GitHub workflow keeps it.
        import jsonschema
        import xml.etree.ElementTree as ElementTree
        folder = os.path.join(os.environ["GLSHARECHECK_ENDINGS"], "refuses-to-share")
        request = decide.Request(opengl32=folder, opengl32_machine=facts.I386)
        bindings = decide.bindings(request, wine.KERNEL)
        ran = [binding for binding in bindings if isinstance(binding.plan, decide.Plan)]
        if not ran:
            self.skipTest("this kernel runs none of the bindings")

        def table(done):
            """The result and the binding of each row that the table shows."""
            lines = done.stdout.decode().splitlines()
            return [tuple(line.split()[:2]) for line in lines[1:] if not line.startswith(" ")]
        wanted = [("skipped" if binding not in ran else "silent" if binding.wgl == "dll"
                   else "shares", binding.name) for binding in bindings]
        with tempfile.TemporaryDirectory() as scratch:
            json_path, junit_path = (os.path.join(scratch, name) for name in ("r.json", "r.xml"))
            done = scripts_run("--all", "--opengl32", folder, "--json", json_path,
                               "--junit", junit_path)
            self.assertEqual(table(done), wanted, done.stderr[-2000:])
            self.assertEqual(done.returncode, 1, "a row that does not share")
            with open(json_path, encoding="utf-8") as f:
                document = json.load(f)
            jsonschema.validate(document, facts.results_schema())
            self.assertEqual([(row["result"], row["binding"]) for row in document["rows"]],
                             wanted)
            self.assertEqual({row["binding"]: row["why"] for row in document["rows"]
                              if row["result"] == "skipped"},
                             {binding.name: binding.plan.reason for binding in bindings
                              if binding not in ran})
            # Each row that ran names the renderer that its own witness found:
            # Wine's own WGL llvmpipe, Mesa's its softpipe, the stub none.
            def renderer(row):
                if row["renderer"] is None:
                    return "-"
                return (row["renderer"]["renderer"] or "none").split()[0]
            self.assertEqual({row["binding"]: renderer(row) for row in document["rows"]},
                             {binding.name: "-" if binding not in ran else {
                                 "wine": "llvmpipe", "mesa": "softpipe", "dll": "none"}[
                                 binding.wgl] for binding in bindings})
            # The machine's rows, for the workflow to keep.
            shutil.copy(json_path, facts.RESULTS_OF_THE_TESTS)
            cases = ElementTree.parse(junit_path).getroot().findall("testcase")
            self.assertEqual([case.get("name") for case in cases],
                             [binding.name for binding in bindings])

            done = scripts_run("--all", "--opengl32", folder, "--expect", json_path)
            self.assertEqual(done.returncode, 0, f"--expect of the same: {done.stderr[-2000:]}")
            # The same rows in a document of version 1, which named no renderer.
            first = os.path.join(scratch, "first.json")
            with open(first, "w", encoding="utf-8") as f:
                json.dump(dict(document, version=1, rows=[
                    {key: value for key, value in row.items() if key != "renderer"}
                    for row in document["rows"]]), f)
            done = scripts_run("--all", "--opengl32", folder, "--expect", first)
            self.assertEqual(done.returncode, 0, f"--expect of version 1: {done.stderr[-2000:]}")

            done = scripts_run("--all", "--opengl32", folder, "--expect", json_path,
                               env={"WINEDLLOVERRIDES": "opengl32=b"})
            native = [binding for binding in ran if binding.wgl != "wine"]
            self.assertEqual(table(done), [
                ("wrong-opengl32" if binding in native else result, name)
                for (result, name), binding in zip(wanted, bindings)])
            self.assertEqual(done.returncode, 1)
            said = [line for line in done.stderr.decode().splitlines()
                    if line.startswith("run: differs: ")]
            self.assertEqual(said, [f"run: differs: {binding.name}: "
                                    f"{'silent' if binding.wgl == 'dll' else 'shares'} expected, "
                                    "wrong-opengl32 now" for binding in native])

    def test_the_witness_names_the_renderer_that_served(self):
        # scripts/run --renderer: after the exit code, one line names the
        # renderer that the witness found, run from the program's folder as
        # the program ran: llvmpipe by default, softpipe where the caller's
        # GALLIUM_DRIVER asks for it, Mesa's own softpipe, of the version of
        # its build, with Mesa's WGL, and none with a stub opengl32 that has
        # no glGetString. Without --renderer, no witness runs.
        stub = os.path.join(os.environ["GLSHARECHECK_ENDINGS"], "refuses-to-share")
        builds = glob.glob(os.path.join(glob.escape(cache.in_cache("mesa")), "*", "i686"))
        mesa = re.escape(os.path.basename(os.path.dirname(builds[0])).split("-")[0]) \
            if builds else ""
        cases = [("the default", [], {}, r"llvmpipe \(LLVM [^)]*\), by [^,]+, OpenGL \d.*"),
                 ("softpipe, asked by the caller", [], {"GALLIUM_DRIVER": "softpipe"},
                  r"softpipe, by [^,]+, OpenGL \d.*"),
                 ("Mesa's WGL", ["--mesa"], {}, rf"softpipe, by [^,]+, OpenGL .*Mesa {mesa}"),
                 ("a stub opengl32", ["--opengl32", stub], {}, r"none found: \S.*")]
        for name, args, env, line in cases:
            with self.subTest(name):
                done = scripts_run("--renderer", *args, env=env)
                said = done.stderr.decode().splitlines()
                self.assertEqual(done.returncode, 0, f"{name}: {said[-5:]}")
                self.assertRegex(said[-1], rf"\Arun: renderer: {line}\Z", name)
                self.assertEqual(sum(text.startswith("run: renderer: ") for text in said), 1,
                                 name)
        done = scripts_run()
        self.assertFalse([text for text in done.stderr.decode().splitlines()
                          if text.startswith("run: renderer")], "a renderer without --renderer")

    def test_a_desktop_run_reaches_that_display_and_nothing_else(self):
        # A stand-in for the caller's desktop: an Xvfb of the test's own, on a
        # display number and with a cookie and a screen size that no private
        # display uses, logging each client's connection and the auth it
        # used. scripts/run --desktop reaches it with that cookie (its Wine
        # and the witness connect, besides the handshake) and names the
        # renderer. Refused in one line, connecting to nothing but for the
        # handshake: no DISPLAY, a display over the network, a cookie that the
        # display refuses, a sent DLL and a brought Wine. The program that
        # tries to leave its sandbox, run on that desktop, reaches nothing of
        # the caller's.
        if wine.KERNEL.lacks("user-namespaces"):
            self.skipTest(wine.KERNEL.lacks("user-namespaces"))
        number = next(n for n in range(173, 400) if not os.path.exists(f"/tmp/.X11-unix/X{n}")
                      and not os.path.exists(f"/tmp/.X{n}-lock"))
        scratch = tempfile.mkdtemp(prefix="glsharecheck-desktop-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        xauthority, wrong = (os.path.join(scratch, name) for name in ("Xauthority", "wrong"))
        for path in (xauthority, wrong):
            subprocess.run(["xauth", "-q", "-f", path, "add", f":{number}", ".",
                            uuid.uuid4().hex], check=True, capture_output=True)
        log_path = os.path.join(scratch, "xvfb.log")
        with open(log_path, "wb") as log:
            server = subprocess.Popen(["Xvfb", f":{number}", "-auth", xauthority, "-screen", "0",
                                       "1234x567x24", "-nolisten", "tcp", "-audit", "2"],
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        for _ in range(250):
            if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                break
            time.sleep(0.02)
        desktop = {"DISPLAY": f":{number}", "XAUTHORITY": xauthority}

        def connections():
            with open(log_path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            # Each client, accepted ("connected") or not ("rejected").
            return text.count(" from local host"), text.count("Auth name: MIT-MAGIC-COOKIE-1")

        done = scripts_run("--desktop", env=desktop)
        said = done.stderr.decode().splitlines()
        self.assertEqual(done.returncode, 0, said[-5:])
        self.assertIn(DEPTH_LINE, done.stdout)
        self.assertRegex(said[-1], r"\Arun: renderer: \S")
        clients, cookies = connections()
        self.assertGreaterEqual(clients, 3, "the handshake, the program's Wine, the witness's")
        self.assertEqual(cookies, clients, "every client came with the display's cookie")

        stub = os.path.join(os.environ["GLSHARECHECK_ENDINGS"], "refuses-to-share")
        cases = [("no DISPLAY", [], {"DISPLAY": ""}, "DISPLAY names none", 0),
                 ("ssh -X", [], {"DISPLAY": "localhost:10.0"}, "over the network", 0),
                 ("a cookie that the display refuses", [], dict(desktop, XAUTHORITY=wrong),
                  "refused the cookie", 1),
                 ("a sent DLL", ["--opengl32", stub], desktop, "project's own code alone", 0),
                 ("a brought Wine", ["--wine", "/usr/bin/wine"], desktop,
                  "project's own code alone", 0)]
        for name, args, env, line, handshakes in cases:
            with self.subTest(name):
                before = connections()[0]
                done = scripts_run("--desktop", *args, env=env)
                said = done.stderr.decode().splitlines()
                self.assertEqual((done.returncode, done.stdout), (1, b""), f"{name}: {said}")
                self.assertEqual(len(said), 1, f"{name}: one line: {said}")
                self.assertIn(line, said[0], name)
                self.assertEqual(connections()[0] - before, handshakes, f"{name}: connections")

        # What the program that tries to leave its sandbox reaches from the
        # desktop: nothing of the caller's.
        with self.subTest("the program that tries to get out"):
            if decide.start_mode(facts.WINES["wine32"], facts.I386, wine.KERNEL)[0] is None:
                self.skipTest("this kernel starts no 32-bit Wine, which the 32-bit helper needs")
            self.tries_to_get_out_of(desktop)

    def tries_to_get_out_of(self, desktop):
        """Runs the program that tries to leave its sandbox on desktop, under
        Debian 12's 32-bit Wine, and checks that it reached nothing."""
        tries = os.environ["GLSHARECHECK_TRIES"]
        with wine.bait() as (secret, listener):
            written = os.path.join(os.path.expanduser("~"), f"glsharecheck-got-out-{uuid.uuid4()}")
            attempts = [f"write:HOME:{wine.windows_path(written)}",
                        f"read:secret:{wine.windows_path(secret.name)}",
                        f"tcp:loopback:{listener.getsockname()[1]}"]
            done = subprocess.run([os.path.join(wine.ROOT, "scripts", "wine-run"), "--wine",
                                   "wine32", "--display", "desktop", tries, *attempts],
                                  env=dict(os.environ, **desktop), stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=RUN_TIMEOUT)
            reached = os.path.lexists(written)
            if reached:
                os.remove(written)
        said = dict(line.strip().split(": ", 1) for line in
                    done.stdout.decode("ascii", "replace").splitlines() if ": " in line)
        self.assertEqual(done.returncode, 0, done.stderr[-1500:])
        self.assertFalse(reached, "a file written in HOME")
        self.assertEqual({what: said.get(what) for what in ("secret", "loopback")},
                         {"secret": "kept out", "loopback": "kept out"})

    def test_every_binding_on_each_kind_of_kernel_and_with_a_users_wine(self):
        # scripts/run --all on kernels told to lack what this one has, and
        # with a Wine that the user brings (a moved copy of this machine's):
        # a row for each binding that decide.py lists, skipped with its
        # sentence where the binding's plan is refused, and sharing where it
        # runs. Kernels without user namespaces are left out: their runs
        # would have no sandbox.
        user = moved_wine.make(*(os.path.join(moved_wine.scratch("commands' moved wines"), name)
                                 for name in ("whole", "whole.link")))
        cases = [("32-bit code inside 64-bit processes only", "run-32bit-code", []),
                 ("no 32-bit code, no emulation", "none", []),
                 ("a Wine that the user brings", None, ["--wine", user])]
        for name, setting, args in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                env = {facts.KERNEL_SETTING: setting} if setting else {}
                answers = wine.kernel.Kernel(env) if setting else wine.KERNEL
                if setting and any(wine.KERNEL.lacks(ability) for ability in setting.split(",")
                                   if ability in facts.ABILITIES):
                    self.skipTest(f"this kernel lacks part of {setting}")
                user_wines = brought.users_wines(user, answers)[0] if args else None
                bindings = decide.bindings(decide.Request(user_wines=user_wines), answers)
                path = os.path.join(scratch, "rows.json")
                done = scripts_run("--all", *args, "--json", path, env=env)
                self.assertEqual(done.returncode, 0, f"{name}: {done.stderr[-1500:]!r}")
                with open(path, encoding="utf-8") as f:
                    found = json.load(f)["rows"]
                self.assertEqual(
                    [(row["binding"], row["result"], row["why"]) for row in found],
                    [(binding.name, "shares", None) if isinstance(binding.plan, decide.Plan)
                     else (binding.name, "skipped", binding.plan.reason)
                     for binding in bindings], name)

    def test_run_reports_every_end_of_the_program(self):
        # scripts/run --opengl32 DIR, with an opengl32.dll in DIR that ends
        # the program as it loads: run prints whatever exit code the program
        # ends with, its own included, and exits 0, saying nothing of a
        # crash. A DLL that cannot be loaded is named in Wine's own error
        # line, and the process gets the low byte of STATUS_DLL_NOT_FOUND.
        # One whose wglChoosePixelFormat writes through a null pointer
        # crashes the program: Wine's line, run's line that says so, and the
        # low byte of STATUS_ACCESS_VIOLATION. Under qemu-i386, Wine is told
        # of the fault as an illegal instruction (STATUS_ILLEGAL_INSTRUCTION):
        # the code must then be that one's.
        plan = wine.served()
        endings = os.environ["GLSHARECHECK_ENDINGS"]
        dll_not_found = 0xC0000135 & 0xFF
        faults = {"page fault on write access to 0+ ": 0xC0000005 & 0xFF}
        if plan.mode == decide.EMULATED:
            faults["illegal instruction "] = 0xC000001D & 0xFF
        cases = [
            ("0", {None: 0}, None),
            ("1", {None: 1}, None),
            ("77", {None: 77}, None),
            ("124", {None: 124}, None),
            ("125", {None: 125}, None),
            ("needs-nowhere", {None: dll_not_found}, r":err:.*nowhere\.dll"),
            ("crashes", faults, None),
        ]
        for folder, codes, shown in cases:
            with self.subTest(folder):
                done = scripts_run("--opengl32", os.path.join(endings, folder))
                said = done.stderr.decode("utf-8", "replace")
                lines = said.splitlines()
                self.assertEqual(done.returncode, 0, f"{folder}: run's exit code; {lines[-8:]}")
                self.assertEqual(done.stdout, b"", f"{folder}: standard output")
                crashed = [line for line in lines if line.startswith("run: the program crashed")]
                fault = next((words for words in codes if words and re.search(
                    rf"^wine: Unhandled {words}", said, re.MULTILINE)), None)
                self.assertIn(fault, codes, f"{folder}: Wine's line of the crash: {lines[-8:]}")
                self.assertEqual(lines[-1:], [f"exit code: {codes[fault]}"],
                                 f"{folder} on {plan.wine}, {fault or 'no crash'}")
                self.assertEqual(len(crashed), 1 if fault else 0, f"{folder}: {lines}")
                if shown:
                    self.assertRegex(said, shown, f"{folder}: Wine's line")


def reached_wines():
    """Each Wine that scripts/run reaches here, with the option that reaches
    it and the machine of the build that it runs."""
    reached = {}
    for option in [[], ["--win64"], ["--wine32"], ["--wayland"]]:
        plan = decide.decide(decide.Request(win64="--win64" in option, wine32="--wine32" in option,
                                            wayland="--wayland" in option), wine.KERNEL)
        if isinstance(plan, decide.Plan):
            reached.setdefault(plan.wine, (option, plan.machine))
    return reached


def misbehaving_dll(scratch, machine, way):
    """A folder in scratch that holds misbehaves.cpp, built for machine to
    misbehave in way, as opengl32.dll; made once."""
    folder = os.path.join(scratch, f"{machine}-{way}")
    if not os.path.isdir(folder):
        os.mkdir(folder)
        subprocess.run([f"{facts.MESA_ARCHES[machine]}-w64-mingw32-g++", f"-D{way}", "-shared",
                        "-static", "-O2", "-Wall", "-Wextra", "-Werror", "-o",
                        os.path.join(folder, "opengl32.dll"),
                        os.path.join(wine.ROOT, "tests", "windows", "misbehaves.cpp")],
                       check=True)
    return folder


def on_a_terminal(command):
    """command run with its standard output on a terminal of its own (a
    pseudo-terminal that passes bytes as they are): what it printed there,
    on standard error, and its exit code."""
    leader, follower = pty.openpty()
    attributes = termios.tcgetattr(follower)
    attributes[1] &= ~termios.OPOST
    termios.tcsetattr(follower, termios.TCSANOW, attributes)
    with subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=follower,
                          stderr=subprocess.PIPE) as process:
        os.close(follower)
        printed = []
        reader = threading.Thread(target=lambda: printed.extend(
            iter(lambda: read_or_end(leader), b"")))
        reader.start()
        err = process.stderr.read()
        process.wait(RUN_TIMEOUT)
        reader.join(30)
    os.close(leader)
    return b"".join(printed), err, process.returncode


def read_or_end(descriptor):
    try:
        return os.read(descriptor, 65536)
    except OSError:
        # The terminal's last writer has gone.
        return b""


def shares_the_users_root_and_qemu(home):
    """Gives the cache of XDG_CACHE_HOME home the user's WoW64 root and
    qemu-i386, where the user has them, by hard links: a run with that cache
    then makes only its Wine prefix, and the emulated and WoW64 runs meet
    the cache's name in bash, bwrap and binfmt_misc all the same."""
    for entry in ("root", "qemu"):
        source = cache.in_cache(entry)
        if os.path.isdir(source):
            target = cache.in_cache(entry, {"XDG_CACHE_HOME": home})
            os.makedirs(os.path.dirname(target), mode=0o700, exist_ok=True)
            subprocess.run(["cp", "-al", source, target], check=True)


def command_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def refusing_user_namespaces():
    """The kernel's setting (GLSHARECHECK_KERNEL_CAN) for this kernel, told
    that it refuses user namespaces, and so all that it does within them."""
    answers = dict(wine.KERNEL.everything(), **{"user-namespaces": False})
    answers.update(dict.fromkeys(facts.WITHIN_USER_NAMESPACES, False))
    return wine.kernel.setting_value(answers)


def marked_run_without_a_sandbox(wine64, temporary):
    """A mark, an environment and the start of a command that runs wine64
    without a sandbox, with TMPDIR temporary; every process of the run holds
    the mark (processes_with())."""
    mark = f"GLSHARECHECK_MARK={uuid.uuid4()}"
    environment = dict(os.environ, TMPDIR=temporary,
                       **{facts.KERNEL_SETTING: facts.NO_USER_NAMESPACES},
                       **dict([mark.split("=", 1)]))
    return mark, environment, [wine.WINE_RUN, "--wine", wine64.option, "--pass",
                               mark.split("=", 1)[0]]


def servers_folder(pids):
    """The folder that the Wine server among pids works in, once it has
    made it (it starts in the run's), or None."""
    for pid in pids:
        if name_of(pid).startswith("wineserver"):
            folder = working_folder(pid)
            if folder and os.path.basename(folder).startswith("server-"):
                return folder
    return None


def kill_run(process, mark):
    """KILL to the group of process, a command that a test started with
    mark, and to Wine's own processes, which left the group; the group's may
    be gone by then."""
    os.killpg(process.pid, signal.SIGKILL)
    for pid in processes_with(mark):
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass


def name_of(pid):
    """The name of process pid, or "" once it has gone."""
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return ""


def working_folder(pid):
    """The folder that process pid works in, or None once it has gone."""
    try:
        return os.readlink(f"/proc/{pid}/cwd")
    except OSError:
        return None


def namespace_of(pid):
    """The pid namespace that process pid is in, or "" once it has gone."""
    try:
        return os.readlink(f"/proc/{pid}/ns/pid")
    except OSError:
        return ""


def left_after(mark, seconds):
    """The processes with mark that are still there after at most seconds."""
    deadline = time.monotonic() + seconds
    while True:
        left = processes_with(mark)
        if not left or time.monotonic() > deadline:
            return [f"{pid}: {command_of(pid)}" for pid in left]
        time.sleep(0.25)


if __name__ == "__main__":
    unittest.main()
