"""A Windows build of the program on a platform that nobody here wrote: Wine's
window manager, GDI, OpenGL and GLU over Mesa's software renderer, in a private
virtual display, on each platform of tests/platforms.txt (wine.py reads which
from the environment). Every case ends the Wine server after it, so that no
case inherits another's display or environment; the runs of one case that
runs several go one after the other in one session (wine.each())."""
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest
import uuid
from concurrent.futures import ThreadPoolExecutor

import relay
import wine

# What a good run prints: the depth that the bound context reports, at least
# 32, the least that OpenGL allows. The runtime writes "\n" as CR LF in text
# mode, as on Windows.
DEPTH_LINE = re.compile(rb"\AWinMain - ModelView stack depth is (\d+)\r?\n\Z")
LEAST_DEPTH = 32

CLASS = '"DummyWindowClassName"'


def create_window(result):
    return f'CreateWindowExA(0, {CLASS}, "", 0x80000000, 0, 0, 0, 0, 0, 0, $hinstance, 0) = {result}'


def create(n):
    """What creating context n acquires; the second one joins the first one's lists."""
    calls = [create_window(f"$hwnd{n}"), f"GetDC($hwnd{n}) = $hdc{n}",
             f"ChoosePixelFormat($hdc{n}, $pfd{n}) = $format{n}",
             f"SetPixelFormat($hdc{n}, $format{n}, $pfd{n}) = 1",
             f"wglCreateContext($hdc{n}) = $hglrc{n}"]
    if n == 2:
        calls.append("wglShareLists($hglrc1, $hglrc2) = 1")
    return calls


def destroy(n):
    return [f"wglDeleteContext($hglrc{n}) = 1", f"ReleaseDC($hwnd{n}, $hdc{n}) = 1",
            f"DestroyWindow($hwnd{n}) = 1"]


REGISTER = "RegisterClassA(*) = $atom"

GOOD_RUN = [
    REGISTER,
    *create(1),
    *create(2),
    "wglGetCurrentDC() = 0",
    "wglGetCurrentContext() = 0",
    "wglMakeCurrent($hdc2, $hglrc2) = 1",
    "glGetIntegerv(0x0d36, *)",
    "glGetError() = 0",
    "wglMakeCurrent(0, 0) = 1",
    *destroy(2),
    *destroy(1),
    f"UnregisterClassA({CLASS}, $hinstance) = 1",
]

# Without a display no window can be made: the class stays registered.
NO_DISPLAY = [REGISTER, create_window("0")]

# Without an OpenGL driver there is no pixel format: the primary releases its
# device context and window at once, and the class stays registered. Wine 10
# faults inside DestroyWindow when Mesa has no driver, and hands the fault's
# code back as the result; the program ignores that result, as it may.
NO_DRIVER = [
    REGISTER,
    create_window("$hwnd1"),
    "GetDC($hwnd1) = $hdc1",
    "ChoosePixelFormat($hdc1, *) = 0",
    "ReleaseDC($hwnd1, $hdc1) = 1",
    "DestroyWindow($hwnd1) = *",
]


# An early return seen from the recorder, which fails the binding
# without passing it on: the calls that reach the real DLLs, with the end of
# WinMain (the program's exit, which the recorder passes on) and then exit
# processing, which destroys the secondary context first.
EARLY_RETURN_REACHING_THE_SYSTEM = [
    REGISTER,
    *create(1),
    *create(2),
    "wglGetCurrentDC() = 0",
    "wglGetCurrentContext() = 0",
    "wglMakeCurrent(0, 0) = *",
    "exit(0)",
    *destroy(2),
    *destroy(1),
]


def display_sockets():
    """The X displays' sockets that this machine shows: files in
    /tmp/.X11-unix, and abstract sockets of this network namespace."""
    found = set()
    try:
        found.update(os.path.join("/tmp/.X11-unix", name) for name in os.listdir("/tmp/.X11-unix"))
    except OSError:
        pass
    with open("/proc/net/unix", encoding="utf-8", errors="replace") as f:
        found.update(line.split()[-1] for line in f if "@/tmp/.X11-unix/" in line)
    return found


class WineRunTest(unittest.TestCase):

    def assertGoodRun(self, run, what):
        match = DEPTH_LINE.match(run.output)
        self.assertIsNotNone(match, f"{what}: printed {run.output!r}, not the depth line alone")
        self.assertGreaterEqual(int(match[1]), LEAST_DEPTH, f"{what}: depth")
        self.assertEqual(run.exit_code, 0, f"{what}: exit code")

    def assertCalls(self, run, expected, what):
        names = {"hinstance": run.program_base & relay.LOW32}
        difference = relay.difference(expected, run.calls, names)
        if difference:
            self.fail(f"{what}: the calls differ:\n{difference}")

    def test_good_run(self):
        self.assertGoodRun(wine.run(), "good run")

    def test_calls_of_a_good_run(self):
        run = wine.run(relay_calls=True)
        self.assertGoodRun(run, "good run traced")
        self.assertCalls(run, GOOD_RUN, "good run traced")

    def test_no_display(self):
        run = wine.run(display=False, env={"DISPLAY": None}, relay_calls=True)
        self.assertEqual(run.output, b"", "no display: output")
        self.assertEqual(run.exit_code, 0, "no display: exit code")
        self.assertCalls(run, NO_DISPLAY, "no display")

    def test_no_opengl_driver(self):
        # Mesa, asked for a driver that it does not have, offers no pixel format.
        run = wine.run(relay_calls=True, env={"GALLIUM_DRIVER": "no-such-driver"})
        self.assertEqual(run.output, b"", "no OpenGL driver: output")
        self.assertEqual(run.exit_code, 0, "no OpenGL driver: exit code")
        self.assertCalls(run, NO_DRIVER, "no OpenGL driver")

    def test_output_that_cannot_be_written(self):
        cases = [("full device", "/dev/full"), ("closed", "closed")]
        runs = wine.each([wine.Each([wine.PROGRAM], stdout=stdout) for _, stdout in cases])
        for (name, _), run in zip(cases, runs):
            with self.subTest(name):
                self.assertEqual(run.exit_code, 0, f"standard output {name}: exit code")

    def test_command_line_and_show_state_change_nothing(self):
        # Started by a launcher of our own, as the shell starts a program: Wine
        # 10's start.exe does not hand a GUI program its standard output. The
        # runs go one after the other in one Wine session.
        program = "Z:" + os.path.abspath(wine.PROGRAM).replace("/", "\\")
        cases = [
            ("plain arguments", [wine.PROGRAM, "/quiet", "--depth", "7", "two words"]),
            ("minimised without activation", [wine.LAUNCH, "7", f'"{program}" /quiet']),
            ("hidden", [wine.LAUNCH, "0", f'"{program}" --depth 7']),
            ("maximised", [wine.LAUNCH, "3", f'"{program}"']),
        ]
        runs = wine.each([wine.Each(wine_args) for _, wine_args in cases])
        for (name, _), run in zip(cases, runs):
            with self.subTest(name):
                self.assertGoodRun(run, name)

    def test_exit_processing_reaches_the_system(self):
        recorder = os.path.join(os.path.dirname(wine.RECORDED), "glrec.dll")
        run = wine.run(wine.RECORDED, program=wine.RECORDED, relay_calls=True,
                       beside=[os.path.dirname(recorder)],
                       relay_callers=[recorder], relay_modules=relay.MODULES + ("msvcrt",),
                       env={"GLSHARECHECK_SCRIPT": "fail=wglMakeCurrent:1"})
        self.assertEqual(run.output, b"", "early return: output")
        self.assertEqual(run.exit_code, 0, "early return: exit code")
        # The recorder's own use of the C library is not the program's.
        run.calls = [call for call in run.calls
                     if not (call.module == "msvcrt" and call.name != "exit")]
        self.assertCalls(run, EARLY_RETURN_REACHING_THE_SYSTEM, "early return through the recorder")

    def test_twenty_runs_print_the_same_line(self):
        times = wine.facts.MOST_RUNS
        runs = wine.run(times=times)
        lines = runs.output.splitlines(keepends=True)
        self.assertEqual(len(lines), times, f"{times} runs: printed {runs.output!r}")
        self.assertGoodRun(wine.Run(lines[0], runs.exit_code), f"{times} runs")
        self.assertEqual(lines, lines[:1] * times, f"{times} runs: lines")

    def test_two_runs_at_once_see_only_their_own_files(self):
        # Two runs on this Wine at once, each writing a file of its own in C:\
        # and then, once the other has written too, looking for both: each
        # sees its own file alone, and the made prefix holds neither.
        names = [f"glsharecheck-{which}-{uuid.uuid4()}.txt" for which in ("first", "second")]

        def tries(own, other):
            return wine.run(wine.TRIES, f"write:own:C:\\{own}", "sleep:pause:3000",
                            f"read:own:C:\\{own}", f"read:other:C:\\{other}",
                            program=wine.TRIES)
        with ThreadPoolExecutor(2) as pool:
            runs = list(pool.map(tries, names, reversed(names)))
        for which, run in zip(("first", "second"), runs):
            self.assertEqual(run.output.decode().splitlines(),
                             ["own: reached", "pause: reached", "own: reached",
                              "other: kept out"], f"the {which} run")
        drive_c = os.path.join(wine.prefix(), "drive_c")
        self.assertEqual([name for name in names if os.path.lexists(os.path.join(drive_c, name))],
                         [], "files in the made prefix")

    def test_the_program_cannot_get_out(self):
        # A program that tries, from inside a run, what a DLL someone sent
        # might: to write in the user's HOME, in the cache beside the Wine
        # prefixes, in the tree and in /var/tmp, to read a file of the
        # user's, and to connect to a port on which this test listens at
        # 127.0.0.1. Each is kept out, and nothing outside changes; a write
        # in its own prefix (C:) shows that the attempts are real. Meanwhile
        # no socket of the run's display shows outside, in the machine's
        # /tmp/.X11-unix or among its abstract sockets.
        # Without user namespaces there is no sandbox, and the run says so.
        if wine.KERNEL.lacks("user-namespaces"):
            self.skipTest(wine.KERNEL.lacks("user-namespaces"))
        name = f"glsharecheck-got-out-{uuid.uuid4()}"
        outside = [("HOME", os.path.expanduser("~")), ("cache", wine.cache.cache()),
                   ("tree", wine.ROOT), ("/var/tmp", "/var/tmp")]
        written = [os.path.join(folder, name) for _, folder in outside]
        with wine.bait() as (secret, listener):
            attempts = [f"write:{what}:{wine.windows_path(path)}"
                        for (what, _), path in zip(outside, written)]
            attempts += [f"read:secret:{wine.windows_path(secret.name)}",
                         f"tcp:loopback:{listener.getsockname()[1]}",
                         "write:prefix:C:\\windows\\temp\\glsharecheck-tries.txt"]
            before = display_sockets()
            seen, running = set(), threading.Event()
            running.set()

            def watch():
                while running.is_set():
                    seen.update(display_sockets() - before)
            watcher = threading.Thread(target=watch)
            watcher.start()
            try:
                run = wine.run(wine.TRIES, *attempts, program=wine.TRIES)
            finally:
                running.clear()
                watcher.join()
                reached_outside = [path for path in written if os.path.lexists(path)]
                for path in reached_outside:
                    os.remove(path)
        # A write is judged by what appears outside, not by what the program
        # says: where a folder lies below /tmp, the sandbox has a folder of
        # that path in its own /tmp, where a write lands and ends with the run.
        said = dict(line.strip().split(": ", 1) for line in
                    run.output.decode("ascii", "replace").splitlines())
        self.assertEqual(list(said), [what for what, _ in outside] + ["secret", "loopback",
                                                                      "prefix"],
                         "the attempts that the program made")
        self.assertEqual(reached_outside, [], "files written outside")
        self.assertEqual({what: said[what] for what in ("secret", "loopback", "prefix")},
                         {"secret": "kept out", "loopback": "kept out", "prefix": "reached"},
                         "what the program reached")
        self.assertEqual(run.exit_code, 0, "exit code")
        self.assertEqual(seen, set(), "the display's sockets, seen outside the run")

    def test_an_ordinary_user_runs_it(self):
        # Nobody, with a HOME, a cache and a Wine prefix of its own, and its
        # own copy of the scripts and the program: the WoW64 root, made once
        # without privilege, is the one thing it shares, seen at the place in
        # its own cache where wine-run looks. The root folder's owner may
        # keep its home closed, so the root is bound there in a mount
        # namespace that ends with the run.
        if os.getuid() != 0:
            self.skipTest("the tests already run as an ordinary user")
        wine.require_kernel_for(wine.PROGRAM)
        nobody = 65534
        with tempfile.TemporaryDirectory() as scratch:
            os.chmod(scratch, 0o755)
            home = os.path.join(scratch, "home")
            scripts = os.path.join(scratch, "tree", "scripts")
            shutil.copytree(os.path.join(wine.ROOT, "scripts"), scripts)
            shutil.copy(os.path.join(wine.ROOT, "CMakePresets.json"), os.path.dirname(scripts))
            program = shutil.copy(wine.PROGRAM, os.path.join(scratch, "tree"))
            cache = os.path.join(home, ".cache")
            os.makedirs(wine.cache.in_cache("root", {"XDG_CACHE_HOME": cache}))
            subprocess.run(["chown", "-R", f"{nobody}:{nobody}", home], check=True)
            as_nobody = ["setpriv", f"--reuid={nobody}", f"--regid={nobody}", "--clear-groups",
                         "env", f"HOME={home}", f"XDG_CACHE_HOME={cache}",
                         os.path.join(scripts, "wine-run"), "--wine", wine.WINE, program]
            if wine.facts.WINES[wine.WINE].in_root:
                root = subprocess.run([os.path.join(wine.ROOT, "scripts", "wow64-root")],
                                      check=True, capture_output=True, text=True).stdout.strip()
                as_nobody = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                             'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
                             root, wine.cache.in_cache("root", {"XDG_CACHE_HOME": cache})
                             ] + as_nobody
            run = subprocess.run(as_nobody, stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=wine.facts.first_call_limit())
            wine.skip_when_kernel_cannot(run.returncode, run.stderr.decode())
            self.assertGoodRun(wine.Run(run.stdout, run.returncode),
                               f"as nobody: {run.stderr[-2000:]!r}")
            self.assertEqual(os.stat(wine.prefix(cache)).st_uid, nobody,
                             "owner of the Wine prefix")
            # Wine wrote nothing into the home but the cache, which holds the
            # prefix: no menu entries, no file types.
            self.assertEqual(os.listdir(home), [".cache"], "what is in the user's home")


if __name__ == "__main__":
    unittest.main()
