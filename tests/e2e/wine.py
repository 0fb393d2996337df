"""Runs a Windows build of the program under Wine through scripts/wine-run, in a
private virtual display, and collects what it printed, its exit code and, when
asked, the calls it made. GLSHARECHECK_WINE names the Wine (wow64, wine64 or
wine32, as wine-run takes them), GLSHARECHECK_DISPLAY the display driver and
GLSHARECHECK_OPENGL32 another OpenGL binding, as a row of tests/platforms.txt
gives them."""
import atexit
import contextlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from dataclasses import dataclass, field

import pefile

import relay

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import brought  # noqa: E402
import cache  # noqa: E402
import decide  # noqa: E402
import facts  # noqa: E402
import kernel  # noqa: E402
import needs  # noqa: E402
import pe  # noqa: E402
import processes  # noqa: E402

WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")
PROGRAM = os.environ.get("GLSHARECHECK_EXE", os.path.join(ROOT, "build", "win64",
                                                           "glsharecheck.exe"))
# The kernel's answers, asked once.
KERNEL = kernel.Kernel()


def served(request=None):
    """What scripts/run would run for request (by default, for this preset's
    build) here (decide.py); skips the test when nothing here can, or when it
    runs a build of a machine other than the program's, which this preset
    does not build."""
    if request is None:
        request = decide.Request(win64=pe.machine(PROGRAM) == facts.X86_64)
    plan = decide.decide(request, KERNEL)
    if isinstance(plan, decide.Refusal):
        raise unittest.SkipTest(plan.reason)
    if plan.machine != pe.machine(PROGRAM):
        raise unittest.SkipTest(f"scripts/run runs the {plan.build} build here, not this "
                                "preset's")
    return plan


# The row's Wine; without one, the one that scripts/run would run the program
# under (chosen()).
WINE = os.environ.get("GLSHARECHECK_WINE")


def chosen():
    return WINE or served().wine


def chosen_wine():
    """The chosen Wine (facts.Wine): one of the project's, or, where the row
    names a Wine by its path, the one of that Wine that runs the program."""
    if "/" not in chosen():
        return facts.WINES[chosen()]
    wines, _ = brought.users_wines(chosen(), KERNEL)
    return brought.wine_for(wines, pe.machine(PROGRAM))


# Starts a program with a given show state and command line (tests/windows/launch.cpp).
LAUNCH = os.environ.get("GLSHARECHECK_LAUNCH")
# Tries to reach what a run's sandbox keeps out (tests/windows/tries_to_get_out.cpp).
TRIES = os.environ.get("GLSHARECHECK_TRIES")
# The test copy of the program whose platform calls go through the recorder
# glrec.dll beside it (tests/windows/recorder.cpp).
RECORDED = os.environ.get("GLSHARECHECK_RECORDED")


def prefix(cache_home=None):
    """The project's Wine prefix that the chosen Wine runs in, in the per-user
    cache (the caller's, unless cache_home names another XDG_CACHE_HOME)."""
    return cache.prefix_of(chosen_wine(),
                           {"XDG_CACHE_HOME": cache_home} if cache_home else None)


# Another OpenGL binding: when GLSHARECHECK_OPENGL32 names an arch, the program
# and the launcher run from copies in a folder of their own, beside Mesa's WGL
# for that arch (scripts/mesa-wgl), which Wine is told to load natively in
# place of its own opengl32. Every such run must show, in Wine's loader log,
# that opengl32.dll came natively from that folder.
OPENGL32_ARCH = os.environ.get("GLSHARECHECK_OPENGL32")
OPENGL32_DIR = None


def mesa(arch, build=True):
    """The folder of Mesa's WGL for arch, checked against its record
    (scripts/mesa-wgl); with build False, None where the cache holds no build
    of it, rather than build one, which takes minutes."""
    if not build and needs.missing([f"mesa {arch}"]):
        return None
    return subprocess.run([os.path.join(ROOT, "scripts", "mesa-wgl"), arch], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def beside_opengl32(arch):
    """Makes the folder of copies; returns it."""
    folder = tempfile.mkdtemp(prefix="glsharecheck-opengl32-")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    dlls = mesa(arch)
    for name in os.listdir(dlls):
        shutil.copy(os.path.join(dlls, name), folder)
    return folder


if OPENGL32_ARCH:
    OPENGL32_DIR = beside_opengl32(OPENGL32_ARCH)
    for _name in ("PROGRAM", "LAUNCH"):
        globals()[_name] = shutil.copy(globals()[_name], OPENGL32_DIR)


# Another display driver: when GLSHARECHECK_DISPLAY is "wayland", Wine 10 runs
# the program on its Wayland driver, on a headless compositor, and every such
# run must show, in Wine's loader log, that winewayland.drv served it and
# winex11.drv never loaded.
DISPLAY = os.environ.get("GLSHARECHECK_DISPLAY", "x11")


def served_by_wayland(lines):
    """Whether Wine's loader lines show the Wayland driver, and not the X11 one."""
    drivers = {load.path.rsplit("\\", 1)[-1] for load in relay.loads(lines)}
    return "winewayland.drv" in drivers and "winex11.drv" not in drivers


def served_by_wine32(lines, program):
    """Whether Wine's loader lines show the program's process on Wine's old
    32-bit side: every module at a 32-bit address, and no WoW64 layer."""
    thread, _ = relay.loaded(lines, program)
    process = [load for load in relay.loads(lines) if load.thread == thread]
    return all(load.base <= relay.LOW32 for load in process) and not any(
        load.path.endswith("\\wow64.dll") for load in process)


def loaded_natively_from(folder, lines):
    """Whether Wine's loader lines show opengl32.dll loaded natively from folder."""
    path = ("Z:" + folder.replace("/", "\\") + "\\opengl32.dll").lower()
    return any(load.path == path and load.kind == "native" for load in relay.loads(lines))


@dataclass
class Run:
    output: bytes
    exit_code: int
    calls: list = field(default_factory=list)
    # Where the program was loaded, which is its instance handle (relay runs only).
    program_base: int = 0


def image_size(path):
    return pefile.PE(path, fast_load=True).OPTIONAL_HEADER.SizeOfImage


def require_kernel_for(program):
    """Skips the test when this kernel lacks what WINE needs to run program,
    for runs whose first argument is not the program itself (wine-run checks
    those), with kernel-can's reason."""
    mode, reason = decide.start_mode(chosen_wine(), pe.machine(program),
                                     KERNEL)
    if mode is None:
        raise unittest.SkipTest(reason)


def skip_when_kernel_cannot(exit_code, said):
    """Skips the test when wine-run's exit code says that this kernel lacks what
    the chosen Wine needs, with the reason that wine-run said (its last line)."""
    if exit_code == facts.Exit.KERNEL_CANNOT:
        lines = [line for line in said.splitlines() if line.startswith("wine-run: ")]
        raise unittest.SkipTest(lines[-1][len("wine-run: "):] if lines else
                                "this kernel cannot run it")


PREPARED = set()


def prepare(wine, program=None):
    """Makes wine's root and prefix whole for program (PROGRAM), once per test
    process, so that each run's limit need not allow for it."""
    program = program or PROGRAM
    if (wine, program) in PREPARED:
        return
    command = [WINE_RUN, "--wine", wine, "--prepare", program]
    done = run_in_session(command, facts.first_call_limit(0),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    said = done[2].decode("utf-8", "replace")
    skip_when_kernel_cannot(done[0], said)
    if done[0] != 0:
        raise AssertionError(f"wine-run could not make the prefix: {said[-2000:]}")
    PREPARED.add((wine, program))


def wine_run_command(wine, limit, beside=()):
    """wine-run for a test's runs under wine, each ended after limit
    seconds, each session in a layer of its own over the prefix, so that
    tests on one Wine go on side by side; with the DLLs of the row's other
    binding and of beside shown beside the programs, which a run otherwise
    sees alone."""
    folders = [*([OPENGL32_DIR] if OPENGL32_DIR else []), *beside]
    return [WINE_RUN, "--wine", wine, "--timeout", str(limit),
            *(word for folder in folders for word in ("--beside", folder))]


def run_in_session(command, limit, **options):
    """Runs command in a session of its own; its exit code, standard output
    and standard error. On the way out of a test (a limit, an interrupt) the
    session is ended: TERM, then KILL."""
    with subprocess.Popen(command, stdin=subprocess.DEVNULL, start_new_session=True,
                          **options) as process:
        try:
            output, said = process.communicate(timeout=limit)
            return process.returncode, output or b"", said or b""
        except BaseException:
            processes.end_group(process)
            raise


@contextlib.contextmanager
def bait():
    """What a run that tries to get out is offered: a file of the user's in
    HOME, holding a line of theirs, and a port that listens at 127.0.0.1;
    the file and the listener, gone on the way out."""
    with tempfile.NamedTemporaryFile("w", dir=os.path.expanduser("~"),
                                     prefix=".glsharecheck-secret-") as secret, \
            socket.socket() as listener:
        secret.write("the user's own\n")
        secret.flush()
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        yield secret, listener


def windows_path(path):
    """path on Wine's Z: drive, which is the whole of the run's file system."""
    return "Z:" + path.replace("/", "\\")


def run_environment(env, relay_calls=False):
    """The environment of wine-run for a run: the test's own, with env added
    or, where its values are None, removed."""
    environment = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    if relay_calls:
        environment["WINEDEBUG"] = "+pid,+relay,+loaddll"
    else:
        # The loader's lines show which Wine, driver and binding served the run.
        environment["WINEDEBUG"] = "-all,+loaddll"
    if OPENGL32_DIR and "WINEDLLOVERRIDES" not in (env or {}):
        environment["WINEDLLOVERRIDES"] = "opengl32=n"
    return environment


def check_served(lines, name, display=True, opengl32=None):
    """Fails unless Wine's loader lines show that the row's Wine, display
    driver and binding served the run of the program called name; opengl32,
    where given, names the folder whose opengl32.dll must have served it
    natively in place of the row's ("" for Wine's own)."""
    loader_log = "".join(line for line in lines if ":loaddll:" in line)[-3000:]
    folder = OPENGL32_DIR if opengl32 is None else opengl32
    if folder and not loaded_natively_from(folder, lines):
        raise AssertionError(f"Wine's loader log does not show opengl32.dll loaded natively "
                             f"from {folder}:\n{loader_log}")
    if DISPLAY == "wayland" and display and not served_by_wayland(lines):
        raise AssertionError("Wine's loader log does not show winewayland.drv, and no "
                             f"winex11.drv, serving the run:\n{loader_log}")
    if chosen() == "wine32" and not served_by_wine32(lines, name):
        raise AssertionError("Wine's loader log does not show Wine's old 32-bit side, with no "
                             f"WoW64 layer, serving the run:\n{loader_log}")


def run(*wine_args, display=True, times=1, env=None, relay_calls=False, stdout="pipe",
        program=None, relay_callers=(), relay_modules=relay.MODULES,
        limit=facts.RUN_LIMIT, cwd=None, beside=()):
    """Runs Wine with the given arguments, by default the program alone, once
    (or times times in one display and one Wine session).

    stdout is "pipe" to collect what it printed, a file path to write it there,
    or "closed" to start it with no standard output at all. env adds to or,
    with None values, removes from the environment. relay_calls collects the
    calls that the program made into the window manager, GDI, OpenGL and GLU
    (into relay_modules): those made from its own image, or, when
    relay_callers names DLLs, from theirs. A run that takes longer than limit
    seconds is ended, with every process of it, and fails. cwd is the folder
    that Wine starts in; beside names folders whose DLLs the programs need
    beside them (wine_run_command()).
    """
    program = program or PROGRAM
    wine = chosen()
    prepare(wine, program if os.path.isfile(program) else PROGRAM)
    command = wine_run_command(wine, limit, beside)
    command += ["--display", DISPLAY] if display else ["--no-display"]
    command += ["--times", str(times)]
    if relay_calls:
        # The relay log of the calls made from the program, or the callers, alone.
        command += ["--relay-from", ",".join(os.path.basename(path).lower()
                                             for path in [program, *relay_callers])]
    # The variables that env sets reach the program through the sandbox.
    given = [name for name, value in (env or {}).items() if value is not None]
    command += ["--pass", ",".join(given)] if given else []
    command += list(wine_args or [program])
    environment = run_environment(env, relay_calls)

    output_file = None
    if stdout == "closed":
        command = ["sh", "-c", 'exec "$@" >&-', "sh"] + command
        output_target = None
    elif stdout == "pipe":
        output_target = subprocess.PIPE
    else:
        output_file = open(stdout, "wb")
        output_target = output_file

    # Both streams are read at once, each by a thread of its own, so that
    # neither can fill its pipe while the other is read; the relay and loader
    # lines are kept, wine-run's own lines too, and the rest passes on but
    # for a relay log.
    lines, said, output = [], [], []

    def read_log(stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace")
            if relay.wanted(line, relay_modules):
                lines.append(line)
            else:
                if line.startswith("wine-run: "):
                    said.append(line.strip())
                if not relay_calls:
                    sys.stderr.write(line)

    try:
        with subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                              stdout=output_target, stderr=subprocess.PIPE, cwd=cwd,
                              start_new_session=True) as process:
            readers = [threading.Thread(target=read_log, args=(process.stderr,))]
            if stdout == "pipe":
                readers.append(threading.Thread(
                    target=lambda: output.append(process.stdout.read())))
            for reader in readers:
                reader.start()
            try:
                exit_code = process.wait(timeout=facts.call_limit(times, limit))
            except subprocess.TimeoutExpired:
                # Every process of the run, Wine's and the display's, is in
                # the session that the run started.
                processes.end_group(process)
                raise AssertionError(f"{' '.join(command)} did not end within "
                                     f"{facts.call_limit(times, limit)} s; ended")
            except BaseException:
                processes.end_group(process)
                raise
            finally:
                for reader in readers:
                    reader.join()
    finally:
        if output_file:
            output_file.close()

    skip_when_kernel_cannot(exit_code, "\n".join(said))
    if exit_code in (facts.Exit.TIMED_OUT, facts.Exit.CANNOT_RUN):
        printed = (output[0] if output else b"")[-2000:].decode("utf-8", "replace")
        raise AssertionError(f"wine-run could not run it, or ended it: {' | '.join(said)}\n"
                             f"what it had printed:\n{printed}")
    name = os.path.basename(program).lower()
    check_served(lines, name, display)
    calls = []
    program_base = 0
    if relay_calls:
        _, program_base = relay.loaded(lines, name)
        callers = [(os.path.basename(path).lower(), image_size(path)) for path in relay_callers]
        calls = relay.read_calls(lines, name, image_size(program), callers, relay_modules)
    return Run(output[0] if output else b"", exit_code, calls, program_base)


@dataclass
class Each:
    """One of several runs in one session (each()): Wine's arguments, the
    folder that Wine starts in (by default the test's), and where its
    standard output goes: "pipe" to collect it, a file path to write it
    there, or "closed" to start it with no standard output at all; the
    folder whose opengl32.dll must serve it natively, where not the row's
    ("" for Wine's own); whether it writes in its folder, which is
    read-only otherwise; and whether its loader lines are checked as run()
    checks them, which a run that may end before it starts the program
    cannot be."""
    args: list
    cwd: str = None
    stdout: str = "pipe"
    opengl32: str = None
    writes: bool = False
    checked: bool = True


def each(runs, env=None, limit=facts.RUN_LIMIT):
    """Runs Wine once for each of runs (Each), one after the other, in one
    display and one Wine session, as run() runs one; what each printed and
    its exit code (Run), each run's loader lines checked as run() checks
    them."""
    wine = chosen()
    prepare(wine, PROGRAM)
    with tempfile.TemporaryDirectory(prefix="glsharecheck-each-") as folder:
        listed = []
        for number, one in enumerate(runs, 1):
            stdout = {"pipe": os.path.join(folder, f"{number}.out"),
                      "closed": None}.get(one.stdout, one.stdout)
            listed.append({"command": list(one.args), "cwd": os.path.abspath(one.cwd or "."),
                           "stdout": stdout, "stderr": os.path.join(folder, f"{number}.err"),
                           "writable": one.writes})
        with open(os.path.join(folder, "runs.json"), "w", encoding="utf-8") as f:
            json.dump(listed, f)
        command = wine_run_command(wine, limit) + ["--display", DISPLAY, "--each",
                                                    os.path.join(folder, "runs.json")]
        code, printed, said = run_in_session(
            command, facts.call_limit(len(runs), limit), env=run_environment(env),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        said = said.decode("utf-8", "replace")
        sys.stderr.write(said)
        skip_when_kernel_cannot(code, said)
        codes = [int(line) for line in printed.split()]
        if len(codes) != len(runs):
            raise AssertionError(f"wine-run ran {len(codes)} of the {len(runs)} runs "
                                 f"(exit code {code}): {said[-2000:]}")
        done = []
        for number, (one, exit_code) in enumerate(zip(runs, codes), 1):
            with open(os.path.join(folder, f"{number}.err"), "rb") as f:
                lines = f.read().decode("utf-8", "replace").splitlines(keepends=True)
            sys.stderr.writelines(line for line in lines if not relay.wanted(line))
            if one.checked:
                check_served([line for line in lines if relay.wanted(line)],
                             os.path.basename(PROGRAM).lower(), opengl32=one.opengl32)
            output = b""
            if one.stdout == "pipe":
                with open(os.path.join(folder, f"{number}.out"), "rb") as f:
                    output = f.read()
            done.append(Run(output, exit_code))
        return done
