"""Runs a Windows build of the program under Wine through scripts/wine-run, in a
private virtual display, and collects what it printed, its exit code and, when
asked, the calls it made. The 32-bit build runs under Debian unstable's Wine 10
in its WoW64 mode, the 64-bit one under Debian 12's wine64: GLSHARECHECK_WINE
names which."""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field

import pefile

import relay

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")
PROGRAM = os.environ.get("GLSHARECHECK_EXE", os.path.join(ROOT, "build", "win64",
                                                           "glsharecheck.exe"))
WINE = os.environ.get("GLSHARECHECK_WINE", "wine64")
# Starts a program with a given show state and command line (tests/windows/launch.cpp).
LAUNCH = os.environ.get("GLSHARECHECK_LAUNCH")
# The test copy of the program whose platform calls go through the recording
# stand-in glrec.dll beside it (tests/windows/recorder.cpp).
RECORDED = os.environ.get("GLSHARECHECK_RECORDED")
TIMEOUT = 300
# wine-run's exit code for a 32-bit program on a kernel that runs no 32-bit code.
NO_32BIT_CODE = 77

# Another OpenGL binding: when GLSHARECHECK_OPENGL32 names an arch, the program
# and the launcher run from copies in a folder of their own, beside Mesa's WGL
# for that arch (scripts/mesa-wgl), which Wine is told to load natively in
# place of its own opengl32. Every such run must show, in Wine's loader log,
# that opengl32.dll came natively from that folder.
OPENGL32_ARCH = os.environ.get("GLSHARECHECK_OPENGL32")
OPENGL32_DIR = None


def beside_opengl32(arch):
    """Makes the folder of copies; returns it. A kernel that runs no 32-bit
    code gets no 32-bit DLLs: wine-run will not run a 32-bit program there."""
    folder = tempfile.mkdtemp(prefix="glsharecheck-opengl32-")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    scripts = os.path.join(ROOT, "scripts")
    if arch == "i686" and subprocess.run([os.path.join(scripts, "kernel-runs-32bit")]).returncode:
        return folder
    dlls = subprocess.run([os.path.join(scripts, "mesa-wgl"), arch], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()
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


def run(*wine_args, display=True, times=1, env=None, relay_calls=False, stdout="pipe",
        program=None, relay_callers=(), relay_modules=relay.MODULES):
    """Runs Wine with the given arguments, by default the program alone, once
    (or times times in one display and one Wine session).

    stdout is "pipe" to collect what it printed, a file path to write it there,
    or "closed" to start it with no standard output at all. env adds to or,
    with None values, removes from the environment. relay_calls collects the
    calls that the program made into the window manager, GDI, OpenGL and GLU
    (into relay_modules): those made from its own image, or, when
    relay_callers names DLLs, from theirs.
    """
    program = program or PROGRAM
    command = [WINE_RUN, "--wine", WINE]
    command += ["--display", DISPLAY] if display else ["--no-display"]
    command += ["--times", str(times)]
    command += list(wine_args or [program])
    environment = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    if relay_calls:
        environment["WINEDEBUG"] = "+pid,+relay,+loaddll"
    elif OPENGL32_DIR or DISPLAY == "wayland":
        environment["WINEDEBUG"] = "+loaddll"
    else:
        environment.pop("WINEDEBUG", None)
    if OPENGL32_DIR:
        environment["WINEDLLOVERRIDES"] = "opengl32=n"
    capture_log = relay_calls or OPENGL32_DIR or DISPLAY == "wayland"

    output_file = None
    if stdout == "closed":
        command = ["sh", "-c", 'exec "$@" >&-', "sh"] + command
        output_target = None
    elif stdout == "pipe":
        output_target = subprocess.PIPE
    else:
        output_file = open(stdout, "wb")
        output_target = output_file

    try:
        with subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                              stdout=output_target,
                              stderr=subprocess.PIPE if capture_log else None,
                              text=False) as process:
            # The relay and loader lines; the rest passes on, but for a relay log.
            lines = []
            if capture_log:
                for raw in process.stderr:
                    line = raw.decode("utf-8", "replace")
                    if relay.wanted(line, relay_modules):
                        lines.append(line)
                    elif not relay_calls:
                        sys.stderr.write(line)
            output = process.stdout.read() if stdout == "pipe" else b""
            exit_code = process.wait(timeout=TIMEOUT)
    finally:
        if output_file:
            output_file.close()

    if exit_code == NO_32BIT_CODE:
        raise unittest.SkipTest("this kernel runs no 32-bit code, which Wine's WoW64 mode needs")
    loader_log = "".join(line for line in lines if ":loaddll:" in line)[-3000:]
    if OPENGL32_DIR and not loaded_natively_from(OPENGL32_DIR, lines):
        raise AssertionError(f"Wine's loader log does not show opengl32.dll loaded natively "
                             f"from {OPENGL32_DIR}:\n{loader_log}")
    if DISPLAY == "wayland" and display and not served_by_wayland(lines):
        raise AssertionError("Wine's loader log does not show winewayland.drv, and no "
                             f"winex11.drv, serving the run:\n{loader_log}")
    calls = []
    program_base = 0
    if relay_calls:
        _, program_base = relay.loaded(lines, os.path.basename(program).lower())
        callers = [(os.path.basename(path).lower(), image_size(path)) for path in relay_callers]
        calls = relay.read_calls(lines, os.path.basename(program).lower(), image_size(program),
                                 callers, relay_modules)
    return Run(output, exit_code, calls, program_base)
