"""scripts/run: builds the program and runs it under Wine in a private virtual
display, showing exactly what it printed and then its exit code. README.md
says what each option runs on each kind of machine, and what its exit codes
mean. scripts/run's first lines, in shell, start this once Python is there."""
import contextlib
import hashlib
import json
import os
import shutil
import sys
import time
import traceback

import cache
import brought
import cli
import decide
import facts
import kernel
import needs
import pe
import prefixes
import processes
import qemu
import results
import rows
import sent
import streams
import winerun
from facts import Exit

SCRIPTS = facts.HERE


class Stop(Exception):
    """The program cannot be run: one line says why (none where the step that
    failed has said it)."""


# The command line, which scripts/run's first lines also read, to answer a
# wrong option before set-up has installed Python.
USAGE = "scripts/run [--help] [--win64 | --wine32] [--wine PATH] [--wayland] [--opengl32 DIR | --mesa] [--no-sandbox] [--all] [--json FILE] [--junit FILE] [--expect FILE]"
# The options that choose one binding, which --all covers.
ONE_BINDING = ("win64", "wine32", "wayland", "mesa")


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
    parser.add_argument("--all", action="store_true",
                        help="run it on every binding (every Wine, display and WGL) side by "
                        "side and print one table; with --wine and --opengl32, theirs too "
                        "(README.md: Every binding at once)")
    parser.add_argument("--json", metavar="FILE", help="with --all: the rows as one JSON document")
    parser.add_argument("--junit", metavar="FILE", help="with --all: the rows as JUnit XML")
    parser.add_argument("--expect", metavar="FILE",
                        help="with --all: fail only where a row differs from an earlier --json")
    parsed = parser.parse_args(arguments)
    if parsed.all:
        for name in ONE_BINDING:
            if getattr(parsed, name):
                parser.error(f"--{name} with --all, which runs every binding")
    else:
        for name in ("json", "junit", "expect"):
            if getattr(parsed, name):
                parser.error(f"--{name} goes with --all")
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
    if processes.setup(["--32bit-wine" if wine32 else "--no-32bit-wine"],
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
# by its run (cache.held_folder()).
COPY = "copy-"


def build(preset):
    """Builds preset, one build at a time per folder; the program's path,
    and a folder beside the build for the run's copy of it, which the run
    holds until it lets go of it (cache.let_go()). Those that no run holds
    are removed first."""
    folder = build_folder(preset)
    log = folder + ".log"
    try:
        held = cache.hold(folder, f"the {preset} build")
    except cache.Unheld as error:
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
            processes.in_session(
                ["cmake", "--preset", preset, "-B", folder, "-DBUILD_TESTING=OFF"],
                f"configuring the {preset} build failed; its log: {log}",
                cwd=facts.TREE, **locked)
        processes.in_session(["cmake", "--build", folder],
                             f"the {preset} build failed; its log: {log}", **locked)
        try:
            copy = cache.held_folder(folder, COPY)
        except OSError as error:
            raise Stop(f"cannot make a folder for the run in {folder}: {error.strerror}")
    return os.path.join(folder, "glsharecheck.exe"), copy


# How Wine tells, on standard error, that an exception that the program did
# not handle ended it ("wine: Unhandled page fault on read access to ...").
CRASHED = b"wine: Unhandled "
class Kept(streams.Read):
    """What a run writes to one of its streams, kept in memory: the lines
    that keep(line) takes, up to facts.ROW_OUTPUT_LIMIT bytes in all."""

    def __init__(self, keep=lambda line: True):
        self.lines, self.size = [], 0

        def each(line):
            if keep(line) and self.size + len(line) <= facts.ROW_OUTPUT_LIMIT:
                self.lines.append(line)
                self.size += len(line)

        super().__init__(each)


class Watched(streams.Passed):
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


@contextlib.contextmanager
def placed(plan, mesa_folders=None):
    """Makes what plan's run needs and places it: Mesa's WGL (held until the
    run ends), the build, and a folder beside it that holds a copy of the
    program, and of the binding's DLLs; gives the copy's path, the folder
    and the DLLs' names (None without any), and lets go of them after. The
    folder of Mesa's WGL goes into mesa_folders, by arch."""
    opengl32 = plan.opengl32
    mesa_held = None
    if plan.mesa_arch:
        # mesa-wgl says why, when it fails.
        opengl32 = processes.in_session([os.path.join(SCRIPTS, "mesa-wgl"), plan.mesa_arch],
                                        limit=facts.making_limit(facts.MESA_LIMIT)).strip()
        # Held until the run ends, so that no build removes it meanwhile; what
        # runs is checked against its record below.
        try:
            mesa_held = cache.hold(opengl32, "Mesa's WGL", shared=True)
        except cache.Unheld as unheld:
            raise Stop(str(unheld))
        if mesa_folders is not None:
            mesa_folders[plan.mesa_arch] = opengl32
    # The run takes a copy of the program, so that the next build cannot change
    # it under the run; beside the build, never in TMPDIR, which may be
    # mounted noexec.
    try:
        program, (folder, held) = build(plan.build)
    except BaseException:
        if mesa_held:
            mesa_held.close()
        raise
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
        yield copy, folder, names
    finally:
        cache.let_go(folder, held)
        if mesa_held:
            mesa_held.close()


def native_overrides(variables):
    """WINEDLLOVERRIDES of variables, with Wine told to load opengl32.dll
    natively, from beside the program, first."""
    overrides = variables.get("WINEDLLOVERRIDES")
    return "opengl32=n" + (f";{overrides}" if overrides else "")


def carry_out(plan, answers):
    """Builds and runs what plan says; how the run ended (session.Outcome),
    and the line in which Wine told of a crash, if it did."""
    with placed(plan) as (copy, folder, names):
        variables = dict(os.environ)
        if names is not None:
            variables["WINEDLLOVERRIDES"] = native_overrides(variables)
            if variables.get("WINEDEBUG"):
                names = None
            else:
                variables["WINEDEBUG"] = "+loaddll"
        said = Watched(names)
        # Standard output is passed on as it is, but to a terminal; the run
        # holds pipes alone, never this command's own streams.
        printed = streams.Passed(sys.stdout)
        try:
            outcome = winerun.wine_run(plan.wine_object, plan.display, 1,
                                       facts.RUN_LIMIT, [copy], answers,
                                       streams={"stderr": said.writing,
                                                "stdout": printed.writing},
                                       sandbox_required=plan.sandbox_required, made=(folder,),
                                       variables=variables)
        finally:
            said.close()
            printed.close()
        return outcome, said.crash


def run_row(binding, answers, ran):
    """Runs binding (decide.Binding) as scripts/run would run it alone, with
    Wine's loader told to name every module it loads: its row (rows.Row).
    ran gathers, for the JSON document, the SHA-256 of each build that ran
    (by build) and the folder of Mesa's WGL that ran (by arch)."""
    row = rows.Row(binding.name, binding.wine, binding.display, binding.wgl, "skipped")
    plan = binding.plan
    if isinstance(plan, decide.Refusal):
        row.why = plan.reason
        return row
    row.build, row.mode = plan.build, plan.mode
    variables = dict(os.environ)
    debug = variables.get("WINEDEBUG")
    variables["WINEDEBUG"] = f"{debug},{rows.LOADER_CHANNELS}" if debug else rows.LOADER_CHANNELS
    said = []
    try:
        with placed(plan, ran["mesa"]) as (copy, folder, names):
            ran["builds"][plan.build] = cache.sha256(copy)
            if names is not None:
                variables["WINEDLLOVERRIDES"] = native_overrides(variables)
            output = Kept()
            log = Kept(lambda line: b":trace:loaddll:" in line or line.startswith(CRASHED))
            started = time.monotonic()
            try:
                outcome = winerun.wine_run(
                    plan.wine_object, plan.display, 1, facts.RUN_LIMIT,
                    [copy], answers, streams={"stdout": output.writing, "stderr": log.writing},
                    sandbox_required=plan.sandbox_required,
                    made=(folder,), variables=variables, tell=said.append)
            finally:
                output.close()
                log.close()
            row.seconds = round(time.monotonic() - started, 2)
            expected = rows.expected_opengl32(binding.wgl, folder)
    except (Stop, winerun.CannotRun, cache.CannotUse, OSError) as stop:
        row.result = "failed"
        row.why = str(stop) or "making what it needs failed, as said above"
        return row
    lines = [line.rstrip(b"\r\n") for line in output.lines]
    crashed = next((line for line in log.lines if line.startswith(CRASHED)), None)
    row.lines = [line.decode("utf-8", "replace") for line in lines]
    row.served_by = rows.served_by(b"".join(log.lines), os.path.basename(copy))
    row.result = rows.result_of(outcome, crashed, lines, row.served_by, expected)
    row.exit_code = outcome.code if outcome.ran() else None
    told = [line.removeprefix("wine-run: ") for line in said]
    if crashed:
        line = crashed.decode("utf-8", "replace").strip()
        told.insert(0, line if rows.crashed_program(outcome, crashed)
                    else f"another process of the run's Wine session: {line}")
    row.why = "; ".join(told) or None
    return row


def prepared(bindings, running):
    """Makes what the bindings' rows need and builds their builds, each once,
    before any row runs: a failure is told once, as for one run (raises
    Stop). Says first, where the cache lacks any, how long making them will
    take."""
    plans = [binding.plan for binding in bindings if isinstance(binding.plan, decide.Plan)]
    made = needs.missing(needs.of_plans(plans))
    wines = {plan.wine: plan.wine_object for plan in plans}
    root = cache.in_cache("root")
    new_prefixes = [name for name, wine in wines.items() if not cache.present(
        prefixes.kind(wine, root if wine.in_root else None))]
    if made or new_prefixes:
        what = [{"root": "the WoW64 root"}.get(need, f"Mesa's WGL for {need[5:]}")
                for need in made] + [f"a Wine prefix for {wines[name].title}"
                                     for name in new_prefixes]
        minutes = -(-needs.seconds_to_make(made, len(new_prefixes)) // 60)
        print(f"run: first making what the rows need: {', '.join(what)}; about {minutes} "
              "min with two cores (README.md: Every binding at once)", file=sys.stderr)
    if made and not needs.make(made, running):
        raise Stop("")
    if any(plan.mode == decide.EMULATED for plan in plans) and \
            os.environ.get(facts.QEMU_KEPT_SETTING) != "1":
        qemu.update_qemu()
    for preset in sorted({plan.build for plan in plans}):
        _, (folder, held) = build(preset)
        cache.let_go(folder, held)


def run_all(parsed, request, answers):
    """scripts/run --all: every binding's row, in a table, and the other
    forms asked for; the exit code (README.md: Every binding at once)."""
    expected = results.expected(parsed.expect) if parsed.expect else None
    bindings = decide.bindings(request, answers)
    with processes.Group() as running:
        prepared(bindings, running)
    ran = {"builds": {}, "mesa": {}}
    print(f"run: {len(bindings)} rows, {facts.SIDE_BY_SIDE} side by side", file=sys.stderr)
    found = rows.run_rows(bindings, lambda binding: run_row(binding, answers, ran))
    if parsed.json:
        wines = {binding.wine: binding.wine_object for binding in bindings}
        machine = results.machine_facts(answers, wines, ran["builds"], ran["mesa"])
        results.write_whole(parsed.json, json.dumps(results.document(machine, found), indent=1)
                            + "\n")
    if parsed.junit:
        results.write_whole(parsed.junit, results.junit(found))
    if expected is not None:
        differing = results.differences(found, expected)
        for line in differing:
            print(f"run: differs: {line}", file=sys.stderr)
        return Exit.CANNOT if differing else 0
    counted = [row for row in found if row.result != "skipped"]
    if not counted:
        print("run: every row was skipped: nothing here can run the program", file=sys.stderr)
        return Exit.CANNOT
    return 0 if all(row.result == "shares" for row in counted) else Exit.CANNOT


def writable_folder(option, path):
    """Why --option FILE cannot be written where it is named; None where it
    can."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder) or not os.access(folder, os.W_OK | os.X_OK):
        return f"--{option} {path}: its folder {folder} cannot be written"
    return None


def main(arguments):
    processes.catch_signals()
    parsed = parse(arguments)
    for option in ("json", "junit"):
        if getattr(parsed, option) and writable_folder(option, getattr(parsed, option)):
            print(f"run: {writable_folder(option, getattr(parsed, option))}", file=sys.stderr)
            return Exit.USAGE
    if parsed.expect:
        try:
            results.expected(parsed.expect)
        except results.Unreadable as unreadable:
            print(f"run: {unreadable}", file=sys.stderr)
            return Exit.USAGE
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
        user_wines = None
        if parsed.wine:
            user_wines, which = brought.users_wines(parsed.wine, answers, parsed.no_sandbox)
            print(f"run: {which}", file=sys.stderr)
        request = decide.Request(win64=parsed.win64, wine32=parsed.wine32,
                                 wayland=parsed.wayland, mesa=parsed.mesa, opengl32=opengl32,
                                 no_sandbox=parsed.no_sandbox, user_wines=user_wines or None,
                                 opengl32_machine=opengl32 and dll_machine(opengl32))
        if parsed.all:
            return run_all(parsed, request, answers)
        plan = decide.decide(request, answers)
        if isinstance(plan, decide.Refusal):
            raise Stop(plan.reason)
        for note in plan.notes:
            print(f"run: {note}", file=sys.stderr)
        if plan.mode == decide.EMULATED and os.environ.get(facts.QEMU_KEPT_SETTING) != "1":
            # A newer qemu-i386 from the backports, asked at most once a day.
            qemu.update_qemu()
        outcome, crash = carry_out(plan, answers)
    except (Stop, winerun.CannotRun, cache.CannotUse, pe.NoReader) as stop:
        if str(stop):
            print(f"run: {stop}", file=sys.stderr)
        return Exit.CANNOT
    except kernel.CannotTell as error:
        print(f"run: cannot tell what this kernel can: {error}", file=sys.stderr)
        return Exit.CANNOT
    except processes.Interrupted as interrupted:
        return Exit.SIGNALLED + interrupted.number
    if not outcome.ran():
        # wine-run has said why, in one line.
        return Exit.CANNOT
    if rows.crashed_program(outcome, crash):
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
