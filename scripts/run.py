"""scripts/run: builds the program and runs it under Wine in a private virtual
display, showing exactly what it printed and then its exit code. README.md
says what each option runs on each kind of machine, and what its exit codes
mean. scripts/run's first lines, in shell, start this once Python is there."""
import json
import os
import sys
import traceback

import brought
import cache
import cli
import decide
import facts
import kernel
import needs
import pe
import placing
import prefixes
import processes
import qemu
import results
import rows
import sent
import streams
import userdesktop
import winerun
import witness
from facts import Exit


class Stop(Exception):
    """The program cannot be run: one line says why (none where the step that
    failed has said it)."""


# The command line, which scripts/run's first lines also read, to answer a
# wrong option before set-up has installed Python.
USAGE = "scripts/run [--help] [--win64 | --wine32] [--wine PATH] [--wayland] [--opengl32 DIR | --mesa] [--no-sandbox] [--desktop] [--renderer] [--all] [--json FILE] [--junit FILE] [--expect FILE]"
# The options that choose one binding, which --all covers.
ONE_BINDING = ("win64", "wine32", "wayland", "mesa")
# What a row of --all always names, which the option asks of one run.
EVERY_ROW = ("renderer",)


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
    parser.add_argument("--desktop", action="store_true",
                        help="on your own X11 desktop (DISPLAY), and so its GPU driver, under "
                        "this machine's Wine; names the renderer (README.md: Your own desktop)")
    parser.add_argument("--renderer", action="store_true",
                        help="then name, in one line on standard error, the renderer that "
                        "served: a witness run from the program's folder, as it ran")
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
        for name in EVERY_ROW:
            if getattr(parsed, name):
                parser.error(f"--{name} with --all, whose every row names it")
    else:
        for name in ("json", "junit", "expect"):
            if getattr(parsed, name):
                parser.error(f"--{name} goes with --all")
    if parsed.wine32 and parsed.wayland:
        parser.error("Debian 12's 32-bit Wine has no Wayland driver")
    if parsed.desktop and parsed.wayland:
        parser.error("--desktop with --wayland: a desktop run is an X11 client of your "
                     "desktop (on Wayland, of its XWayland)")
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
            if line.startswith(rows.CRASHED) and self.crash is None:
                self.crash = line.decode("utf-8", "replace").strip()

        super().__init__(sys.stderr, keep, seen)


def carry_out(plan, answers, renderer=False):
    """Builds and runs what plan says; how the run ended (session.Outcome),
    the line in which Wine told of a crash, if it did, and, with renderer,
    what the witness found right after (witness.Renderer), or None."""
    with placing.placed(plan, witness=renderer) as (copy, folder, names):
        variables = dict(os.environ)
        if names is not None:
            variables["WINEDLLOVERRIDES"] = placing.native_overrides(variables)
            if variables.get("WINEDEBUG"):
                names = None
            else:
                variables["WINEDEBUG"] = "+loaddll"
        said = Watched(names)
        # Standard output is passed on as it is, but to a terminal; the run
        # holds pipes alone, never this command's own streams.
        printed = streams.Passed(sys.stdout)
        try:
            outcome = winerun.run_plan(plan, [copy], answers,
                                       {"stderr": said.writing, "stdout": printed.writing},
                                       variables, made=(folder,))
        finally:
            if not streams.closed(said, printed):
                print(f"run: {streams.OUTLIVED}", file=sys.stderr)
        found = None
        if renderer and not (outcome.stop or outcome.not_started):
            found = witness.witnessed(plan, folder, answers, variables)
        return outcome, said.crash, found


def prepared(bindings, running):
    """Makes what the bindings' rows need and builds their builds, each once,
    before any row runs: a failure is told once, as for one run (raises
    Stop or CannotRun). Says first, where the cache lacks any, how long
    making them will take."""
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
        _, (folder, held) = placing.build(preset)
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
    found = rows.run_rows(bindings, lambda binding: rows.run_row(binding, answers, ran))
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
        desktop = None
        if parsed.desktop:
            # Before a sent folder is read or a brought Wine asked its
            # version, which runs its code.
            if not parsed.all and (parsed.opengl32 or parsed.wine):
                raise Stop(decide.desktop_refusal(parsed.opengl32).reason)
            try:
                desktop = userdesktop.reached(os.environ)
            except userdesktop.Refused as refused:
                raise Stop(str(refused))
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
                                 opengl32_machine=opengl32 and dll_machine(opengl32),
                                 desktop=desktop)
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
        outcome, crash, found = carry_out(plan, answers, parsed.renderer or parsed.desktop)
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
    if found:
        print(f"run: renderer: {found.line()}", file=sys.stderr)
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
