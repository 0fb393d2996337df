"""Runs a Windows build of the program under Wine through scripts/wine-run, in a
private virtual display, and collects what it printed, its exit code and, when
asked, the calls it made. The 32-bit build runs under Debian unstable's Wine 10
in its WoW64 mode, the 64-bit one under Debian 12's wine64: GLSHARECHECK_WINE
names which."""
import os
import subprocess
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
        program=PROGRAM, relay_callers=(), relay_modules=relay.MODULES):
    """Runs Wine with the given arguments, by default the program alone, once
    (or times times in one display and one Wine session).

    stdout is "pipe" to collect what it printed, a file path to write it there,
    or "closed" to start it with no standard output at all. env adds to or,
    with None values, removes from the environment. relay_calls collects the
    calls that the program made into the window manager, GDI, OpenGL and GLU
    (into relay_modules): those made from its own image, or, when
    relay_callers names DLLs, from theirs.
    """
    command = [WINE_RUN, "--wine", WINE] + ([] if display else ["--no-display"])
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
    else:
        environment.pop("WINEDEBUG", None)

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
                              stderr=subprocess.PIPE if relay_calls else None,
                              text=False) as process:
            lines = []
            if relay_calls:
                for raw in process.stderr:
                    line = raw.decode("utf-8", "replace")
                    if relay.wanted(line, relay_modules):
                        lines.append(line)
            output = process.stdout.read() if stdout == "pipe" else b""
            exit_code = process.wait(timeout=TIMEOUT)
    finally:
        if output_file:
            output_file.close()

    if exit_code == NO_32BIT_CODE:
        raise unittest.SkipTest("this kernel runs no 32-bit code, which Wine's WoW64 mode needs")
    calls = []
    program_base = 0
    if relay_calls:
        _, program_base = relay.loaded(lines, os.path.basename(program).lower())
        callers = [(os.path.basename(path).lower(), image_size(path)) for path in relay_callers]
        calls = relay.read_calls(lines, os.path.basename(program).lower(), image_size(program),
                                 callers, relay_modules)
    return Run(output, exit_code, calls, program_base)
