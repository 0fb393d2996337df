"""scripts/run: builds the program and runs it under Wine in a private virtual
display, showing exactly what it printed and then its exit code. README.md
says what each option runs on each kind of machine, and what its exit codes
mean. scripts/run's first lines, in shell, start this once Python is there."""
import hashlib
import os
import re
import shutil
import sys
import threading
import traceback

import cache
import cli
import decide
import facts
import kernel
import locks
import pe
import qemu
import sent
import winerun
from facts import Exit

SCRIPTS = facts.HERE


class Stop(Exception):
    """The program cannot be run: one line says why (none where the step that
    failed has said it)."""


# The command line, which scripts/run's first lines also read, to answer a
# wrong option before set-up has installed Python.
USAGE = "scripts/run [--help] [--win64 | --wine32] [--wine PATH] [--wayland] [--opengl32 DIR | --mesa] [--no-sandbox]"


def parse(arguments):
    parser = cli.Parser(prog="scripts/run", usage=USAGE, description="Builds glsharecheck and "
                        "runs it under Wine in a private virtual display: shows what it printed, "
                        "then 'exit code: N' on standard error. Exits non-zero only when the "
                        "program could not be run (README.md: The two commands).")
    build = parser.add_mutually_exclusive_group()
    build.add_argument("--win64", action="store_true", help="the 64-bit build")
    build.add_argument("--wine32", action="store_true",
                       help="the 32-bit build under Debian 12's 32-bit Wine")
    parser.add_argument("--wine", metavar="PATH",
                        help="under your own Wine: one of its loaders (wine, wine64), its bin/ "
                        "folder, or the top of an unpacked build; learned from its files "
                        "(README.md: Your own Wine)")
    parser.add_argument("--wayland", action="store_true",
                        help="on Wine 10's Wayland driver instead of X11")
    binding = parser.add_mutually_exclusive_group()
    binding.add_argument("--opengl32", metavar="DIR",
                         help="with the DLLs of DIR (an opengl32.dll and what it needs) beside "
                         "the program, loaded natively")
    binding.add_argument("--mesa", action="store_true", help="with Mesa's own WGL")
    parser.add_argument("--no-sandbox", action="store_true",
                        help="let the DLLs of --opengl32 DIR run where this kernel can make no "
                        "sandbox, with every right of yours; elsewhere it changes nothing")
    parsed = parser.parse_args(arguments)
    if parsed.wine32 and parsed.wayland:
        parser.error("Debian 12's 32-bit Wine has no Wayland driver")
    if parsed.wine32 and parsed.wine:
        parser.error("--wine32 with --wine: --wine names the Wine, and --win64 asks it for the "
                     "64-bit build")
    return parsed


def opengl32_folder(folder):
    """DIR, read from the caller's folder, as a whole path, once its DLLs
    are checked (sent.check())."""
    if not os.path.isdir(folder):
        raise Stop(f"{folder} is not a folder")
    folder = os.path.realpath(folder)
    try:
        sent.check(folder)
    except sent.Refused as refused:
        raise Stop(str(refused))
    return folder


def dll_machine(folder):
    """The machine of folder's opengl32.dll, read through the descriptor
    that was checked (sent.opened())."""
    try:
        descriptor = sent.opened(os.path.join(folder, "opengl32.dll"))
    except sent.Refused as refused:
        raise Stop(str(refused))
    try:
        return pe.machine(f"/proc/self/fd/{descriptor}")
    finally:
        os.close(descriptor)


def setup(answers):
    """scripts/setup, told whether the kernel runs Debian 12's 32-bit Wine,
    with the kernel's answers handed on."""
    wine32, _ = decide.runs_at_all(facts.WINES["wine32"], answers)
    if winerun.setup(["--32bit-wine" if wine32 else "--no-32bit-wine"],
                     answers.hand_on(os.environ)) != 0:
        # setup has said why, in one line.
        raise Stop("")


def build_folder(preset):
    """Where run builds preset: the tree's build/run/PRESET, or, for a tree
    that cannot be written (an unpacked tarball on a read-only disk), a folder
    of the cache named for the tree."""
    folder = os.path.join(facts.TREE, "build", "run", preset)
    try:
        os.makedirs(folder, exist_ok=True)
        if os.access(folder, os.W_OK):
            return folder
    except OSError:
        pass
    tree = hashlib.sha256(os.fsencode(facts.TREE)).hexdigest()[:16]
    try:
        return cache.folder(facts.CACHE_ENTRIES["builds"], tree, preset)
    except cache.CannotUse as error:
        raise Stop(f"cannot build in the tree, which cannot be written, nor in the cache: {error}")


# The folders beside a build that hold a run's copy of the program, each held
# by its run (locks.held_folder()).
COPY = "copy-"


def build(preset):
    """Builds preset, one build at a time per folder; the program's path,
    and a folder beside the build for the run's copy of it, which the run
    holds until it lets go of it (locks.let_go()). Those that no run holds
    are removed first."""
    folder = build_folder(preset)
    log = folder + ".log"
    try:
        held = locks.hold(folder, f"the {preset} build")
    except locks.Unheld as error:
        raise Stop(str(error))
    try:
        output = cache.log_file(log)
    except OSError as error:
        held.close()
        raise Stop(f"cannot write the {preset} build's log {log}: {error.strerror}")
    # Each step holds the build's lock through all it starts: a step that
    # outlives its parent (a killed run) keeps the next build waiting, rather
    # than sharing the folder with it.
    locked = {"stdout": output, "stderr": output, "pass_fds": (held.fileno(),)}
    with held, output:
        # A folder configured before is built again as it is: the build
        # configures itself anew when the CMake files have changed.
        if not os.path.isfile(os.path.join(folder, "build.ninja")):
            winerun.in_session(
                ["cmake", "--preset", preset, "-B", folder, "-DBUILD_TESTING=OFF"],
                f"configuring the {preset} build failed; its log: {log}",
                cwd=facts.TREE, **locked)
        winerun.in_session(["cmake", "--build", folder],
                           f"the {preset} build failed; its log: {log}", **locked)
        try:
            copy = locks.held_folder(folder, COPY)
        except OSError as error:
            raise Stop(f"cannot make a folder for the run in {folder}: {error.strerror}")
    return os.path.join(folder, "glsharecheck.exe"), copy


# How Wine tells, on standard error, that an exception that the program did
# not handle ended it ("wine: Unhandled page fault on read access to ...").
CRASHED = b"wine: Unhandled "
# The bytes that a terminal takes as commands (escape sequences, a bell, a
# backspace), which a run's output shows as \xHH on a terminal: a sent DLL
# could otherwise retitle, clear or reprogram the user's terminal. A line
# break, a carriage return and a tab stay as they are.
CONTROL = re.compile(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")


def escaped(data):
    return CONTROL.sub(lambda byte: b"\\x%02x" % byte.group()[0], data)


class Passed:
    """What a run writes to one of its streams, passed on to the same stream
    of this command: line by line, each line read no further than
    facts.LINE_LIMIT bytes (a longer one is passed on in pieces), and
    escaped where that stream is a terminal. keep(line) says which lines are
    passed on; seen(line) is told of each. Its writing end is the run's
    stream."""

    def __init__(self, stream, keep=lambda line: True, seen=lambda line: None):
        reading, self.writing = os.pipe()
        terminal = stream.isatty()

        def forward():
            with os.fdopen(reading, "rb") as lines:
                for line in iter(lambda: lines.readline(facts.LINE_LIMIT), b""):
                    seen(line)
                    if keep(line):
                        stream.buffer.write(escaped(line) if terminal else line)
                        stream.buffer.flush()

        self.reader = threading.Thread(target=forward)
        self.reader.start()

    def close(self):
        """Waits until every line is passed on."""
        os.close(self.writing)
        self.reader.join()


class Watched(Passed):
    """Wine's standard error, passed on: every line, or with names (the DLLs
    of --opengl32) only the loader's lines and Wine's error lines for them
    (which say why one did not load), Wine's own lines and wine-run's. Notes
    the line that tells of a crash."""

    def __init__(self, names=None):
        self.crash = None
        lowered_names = [os.fsencode(name).lower() for name in names or ()]

        def keep(line):
            lowered = line.lower()
            return (names is None or line.startswith((b"wine-run:", b"wine: "))
                    or (b"loaddll" in lowered or b":err:" in lowered)
                    and any(name in lowered for name in lowered_names))

        def seen(line):
            if line.startswith(CRASHED) and self.crash is None:
                self.crash = line.decode("utf-8", "replace").strip()

        super().__init__(sys.stderr, keep, seen)


def carry_out(plan, wine, answers, sandbox_required=False):
    """Builds and runs what plan says under wine (the plan's), in a sandbox
    where sandbox_required (or stops); how the run ended (winerun.Outcome),
    and the line in which Wine told of a crash, if it did."""
    opengl32 = plan.opengl32
    mesa_held = None
    if plan.mesa_arch:
        # mesa-wgl says why, when it fails.
        opengl32 = winerun.in_session([os.path.join(SCRIPTS, "mesa-wgl"), plan.mesa_arch],
                                      limit=facts.making_limit(facts.MESA_LIMIT)).strip()
        # Held until the run ends, so that no build removes it meanwhile; what
        # runs is checked against its record below.
        try:
            mesa_held = locks.hold(opengl32, "Mesa's WGL", shared=True)
        except locks.Unheld as unheld:
            raise Stop(str(unheld))
    # The run takes a copy of the program, so that the next build cannot change
    # it under the run; beside the build, never in TMPDIR, which may be
    # mounted noexec.
    program, (folder, held) = build(plan.build)
    try:
        copy = shutil.copy(program, folder)
        names = None
        if opengl32:
            # The program's folder is the first place that Windows looks for a DLL.
            try:
                names = sent.copy(opengl32, folder)
            except sent.Refused as refused:
                raise Stop(str(refused))
            if plan.mesa_arch:
                # What runs is the copy: it is what is checked against the
                # build's record.
                recorded = cache.read_record(opengl32) or {}
                for name in names:
                    if cache.sha256(os.path.join(folder, name)) != recorded.get(name):
                        raise Stop(f"{os.path.join(opengl32, name)} does not match its "
                                   "record; remove the build to have it made again")
            overrides = os.environ.get("WINEDLLOVERRIDES")
            os.environ["WINEDLLOVERRIDES"] = "opengl32=n" + (f";{overrides}" if overrides else "")
            if os.environ.get("WINEDEBUG"):
                names = None
            else:
                os.environ["WINEDEBUG"] = "+loaddll"
        said = Watched(names)
        # Standard output is passed on as it is, but to a terminal.
        printed = Passed(sys.stdout) if sys.stdout.isatty() else None
        try:
            outcome = winerun.wine_run(wine, plan.display, 1,
                                       facts.RUN_LIMIT, [copy], answers,
                                       streams={"stderr": said.writing,
                                                **({"stdout": printed.writing} if printed
                                                   else {})},
                                       sandbox_required=sandbox_required, made=(folder,))
        finally:
            said.close()
            if printed:
                printed.close()
        return outcome, said.crash
    finally:
        locks.let_go(folder, held)
        if mesa_held:
            mesa_held.close()


def main(arguments):
    winerun.catch_signals()
    parsed = parse(arguments)
    answers = kernel.Kernel()
    try:
        # A tree that CMake cannot build in, or whose program Wine cannot
        # open, is refused before anything starts.
        if facts.tree_refusal(facts.TREE):
            raise Stop(facts.tree_refusal(facts.TREE))
        cache.hand_on()
        opengl32 = parsed.opengl32 and opengl32_folder(parsed.opengl32)
        if parsed.wine and parsed.wayland:
            raise Stop("--wayland with --wine: this machine has no Wayland compositor for a "
                       "Wine that you bring")
        setup(answers)
        brought = None
        if parsed.wine:
            brought, which = winerun.users_wines(parsed.wine, answers)
            print(f"run: {which}", file=sys.stderr)
        request = decide.Request(win64=parsed.win64, wine32=parsed.wine32,
                                 wayland=parsed.wayland, mesa=parsed.mesa, opengl32=opengl32,
                                 no_sandbox=parsed.no_sandbox, user_wines=brought or None,
                                 opengl32_machine=opengl32 and dll_machine(opengl32))
        plan = decide.decide(request, answers)
        if isinstance(plan, decide.Refusal):
            raise Stop(plan.reason)
        for note in plan.notes:
            print(f"run: {note}", file=sys.stderr)
        if plan.mode == decide.EMULATED and os.environ.get(facts.QEMU_KEPT_SETTING) != "1":
            # A newer qemu-i386 from the backports, asked at most once a day.
            qemu.update_qemu()
        outcome, crash = carry_out(plan, decide.wine_named(request, plan.wine), answers,
                                   sandbox_required=bool(plan.opengl32 and not plan.mesa_arch
                                                         and not parsed.no_sandbox))
    except (Stop, winerun.CannotRun, cache.CannotUse, pe.NoReader) as stop:
        if str(stop):
            print(f"run: {stop}", file=sys.stderr)
        return Exit.CANNOT
    except kernel.CannotTell as error:
        print(f"run: cannot tell what this kernel can: {error}", file=sys.stderr)
        return Exit.CANNOT
    except winerun.Interrupted as interrupted:
        return Exit.SIGNALLED + interrupted.number
    if not outcome.ran():
        # wine-run has said why, in one line.
        return Exit.CANNOT
    if crash:
        print("run: the program crashed: an exception that it did not handle ended it, and "
              "its exit code is the one that Wine gives such a process", file=sys.stderr)
    print(f"exit code: {outcome.code}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except SystemExit:
        raise
    except BaseException:
        print("run: a fault in the harness itself, not in the program; its traceback:",
              file=sys.stderr)
        traceback.print_exc()
        sys.exit(Exit.CANNOT)
