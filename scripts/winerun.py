"""wine-run: a Windows program under one of the Wines of facts.WINES, in a
display of its own, with the project's own prefix. The part that runs where
the Wine is (inside the WoW64 root, which has no Python) is scripts/in-display.

Everything it starts runs in a process group of its own, which ends with it:
a signal (INT, TERM, HUP) ends the group, TERM first and KILL after
facts.GROUP_KILL_AFTER seconds, and exits 128 and the signal's number; if
wine-run itself is killed, its child is sent TERM, and the run's sandbox ends
with it (scripts/sandbox.py)."""
import argparse
import os
import subprocess
import sys
import tempfile

import cache
import cli
import decide
import facts
import kernel
import pe
import prefixes
import relayfrom
import streams as run_streams
import timings
import userdesktop
from brought import users_wines, wine_for
from facts import Exit
from prepared import emulation, enter_root, seen_prefix
from processes import CannotRun, Interrupted, catch_signals, signal_name
from sandbox import sandbox_for
from session import Outcome, first_start_failure, in_display, read_each

# Wine's own offers to fetch Mono and Gecko, which the program needs neither
# of; its debugger, which would wait for a user; and its menu builder, which
# would write menu entries and file types into the user's home, outside the
# prefix, at every Wine start.
OVERRIDES = "mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
# With its X11 driver off, Wine's Wayland driver serves every process of a run.
WAYLAND_OVERRIDES = "winex11.drv=d"


def parser():
    wayland = " or ".join(facts.wines_with("wayland"))
    made = cli.Parser(prog="wine-run", description="Runs a Windows program under Wine in a "
                      "private virtual display, passing its standard output and error through "
                      "and exiting with its exit code (docs/harness.md: Which Wine runs which "
                      "build).")
    made.add_argument("--wine", default=facts.DEFAULT_WINES[facts.I386], metavar="WINE",
                      help="which Wine: " + "; ".join(f"{name} is {wine.title}"
                                                      for name, wine in facts.WINES.items())
                      + "; or a path (holding a /) to a Wine of yours, as scripts/run --wine "
                      "takes it")
    made.add_argument("--display", choices=("x11", "wayland", "desktop"), default="x11",
                      help=f"x11 (Xvfb), wayland (headless weston; {wayland} only), or desktop "
                      "(the caller's own X11 display, DISPLAY, with only its cookie; this "
                      "machine's Wine alone)")
    made.add_argument("--no-display", dest="display", action="store_const", const="none",
                      help="run it with no display at all")
    made.add_argument("--times", type=positive, default=1,
                      help="runs it N times in one display and one Wine session, exiting with "
                      "the last non-zero exit code, if any")
    made.add_argument("--timeout", type=positive, default=facts.RUN_LIMIT,
                      help="ends a run that takes longer than this many seconds")
    made.add_argument("--prepare", action="store_true",
                      help="only make the Wine's root and prefix whole; run nothing")
    made.add_argument("--relay-from", type=modules, default=(), metavar="MODULE,...",
                      help="with WINEDEBUG=+relay, log the calls made from these modules (file "
                      "names) alone, not the calls among Wine's own")
    made.add_argument("--each", metavar="RUNS.json",
                      help="runs the commands that RUNS.json lists one after the other, in one "
                      "display and one Wine session: a list of objects, each with its "
                      "\"command\" (a list of strings), the folder it starts in (\"cwd\"), and "
                      "the files that its standard output (\"stdout\"; null for none at all) "
                      "and error (\"stderr\") go to, and, where it writes in its folder, "
                      "\"writable\": true (the folder is read-only otherwise); prints each "
                      "run's exit code, a line each, and exits with the last non-zero one, if "
                      "any")
    made.add_argument("--beside", action="append", default=[], metavar="DIR",
                      help="show the DLLs of DIR beside the program and each file that the "
                      "command names; a run sees those files alone, never their folders "
                      "(without a sandbox, the DLLs must lie there already); may be given "
                      "more than once")
    made.add_argument("--pass", dest="passed", type=names, default=(), metavar="NAME,...",
                      help="give the run these variables of the caller's too, by name, "
                      "whatever they name (a path, a driver to load, a file to write); it "
                      "starts with an environment of its own, which holds Wine's, the "
                      "locale's and those that steer how Mesa renders")
    made.add_argument("command", nargs=argparse.REMAINDER, help="PROGRAM.exe [ARGS...]")
    return made


def positive(text):
    if not (text.isascii() and text.isdigit()) or text.startswith("0"):
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number above 0")
    return int(text)


def names(text):
    listed = text.split(",")
    if not all(name.isidentifier() for name in listed):
        raise argparse.ArgumentTypeError(f"{text!r} is not a comma-separated list of names")
    return tuple(listed)


def modules(text):
    names = text.split(",")
    if not all(relayfrom.MODULE.match(name) for name in names):
        raise argparse.ArgumentTypeError(f"{text!r} is not a comma-separated list of file names")
    return names


def run_environment(wine, display, variables=None):
    """The environment of a run, from this command's (or variables, in its
    place): the Wine's own parts alone, none that the caller's variables
    would pick, and the Wine's own server. Its prefix is the sandbox's
    (sandbox.Sandbox.prefix), never the caller's."""
    environment = {name: value for name, value in (variables or os.environ).items()
                   if name not in facts.WINE_PARTS_VARIABLES}
    environment["WINEARCH"] = "win64"
    environment["WINESERVER"] = wine.server_path()
    environment.setdefault("WINEDEBUG", "-all")
    overrides = OVERRIDES + (";" + environment["WINEDLLOVERRIDES"]
                             if environment.get("WINEDLLOVERRIDES") else "")
    if display == "wayland":
        overrides = WAYLAND_OVERRIDES + ";" + overrides
    environment["WINEDLLOVERRIDES"] = overrides
    return environment


def check_wine(wine, commands, answers, decided=None):
    """Stops unless this machine can run the commands' programs under wine,
    each the same way; how wine starts them: as decided (decide.Plan.mode),
    where the caller's Plan says so."""
    modes = {check_program(wine, command, answers, decided) for command in commands}
    if len(modes) > 1:
        raise CannotRun("the runs of one session must all run natively, or all emulated")
    return modes.pop()


def check_program(wine, command, answers, decided=None):
    """Stops unless this machine can run the command's program under wine;
    how wine starts it, as decided where given, or as decide.start_mode()
    finds."""
    program = command[0] if command else None
    if program and os.path.isfile(program):
        refusal = facts.windows_refusal(os.path.abspath(program), "the program's path")
        if refusal:
            raise CannotRun(refusal)
    try:
        program_machine = pe.machine(program) if program and os.path.isfile(program) else None
    except pe.NoReader as missing:
        raise CannotRun(str(missing))
    if decided:
        mode = decided
    else:
        try:
            mode, reason = decide.start_mode(wine, program_machine, answers)
        except kernel.CannotTell as error:
            raise CannotRun(f"cannot tell what this kernel can: {error}")
        if mode is None:
            raise CannotRun(reason, Exit.KERNEL_CANNOT)
    for path, what in wine.installed:
        if not os.access(path, os.X_OK):
            raise CannotRun(f"{what} is not installed; scripts/setup installs it")
    if program_machine and not wine.runs(program_machine):
        raise CannotRun(f"{wine.title} runs "
                        f"{', '.join(facts.BITS[m] for m in wine.machines)} programs only")
    return mode


def wine_run(wine, display, times, limit, command, answers, prepare=False, streams=None,
             relay_from=(), each=None, passed=(), sandbox_required=False, made=(), beside=(),
             variables=None, tell=None, mode=None, desktop=None, xauthority="",
             sandboxed=None):
    """Runs command (PROGRAM.exe [ARGS...]) under wine, or the runs that the
    file each lists (parser()), in a sandbox of their own; how they ended
    (Outcome). answers is the kernel's (kernel.Kernel). The runs see the
    prefix through a layer of their own, or a copy where there is no
    sandbox. relay_from names the modules whose calls alone a relay log
    shows; passed, the caller's variables that the runs are given. With
    sandbox_required, nothing runs where no sandbox can be made. made names
    folders that the caller made for the runs, which they see whole, and
    beside folders whose DLLs they see beside each file that a command names
    (sandbox_for()). variables stand for this command's environment, and
    tell(line) takes each line that wine-run says, in place of standard
    error. mode is how the programs start, and sandboxed whether in a
    sandbox, where a Plan decided them; desktop
    the caller's own X11 desktop (userdesktop.Desktop) that the runs use,
    whose cookie is in the file xauthority.
    Interrupted passes through, after everything started has ended."""
    tell = tell or (lambda line: print(line, file=sys.stderr))
    environment = run_environment(wine, display, variables)
    # The run starts in a folder of its own: a program named from the
    # caller's folder is named by its whole path.
    if command and os.path.isfile(command[0]):
        command = [os.path.abspath(command[0]), *command[1:]]
    try:
        with cache.Held() as held:
            runs = read_each(each) if each else []
            commands = [run["command"] for run in runs] or [command]
            mode = check_wine(wine, commands, answers, mode)
            root = enter_root(held) if wine.in_root else None
            where = sandbox_for(wine, root, commands, runs, answers, passed, sandbox_required,
                                made, beside, emulation(mode, held), desktop, xauthority,
                                sandboxed)

            def boot(first_start, folder):
                try:
                    outcome = in_display(where.making_in(folder), "x11", 1, facts.PREFIX_LIMIT,
                                         first_start, dict(environment, WINEDEBUG="-all"),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                except CannotRun as stop:
                    return str(stop)
                return first_start_failure(outcome)
            prefix = cache.prefix_of(wine)
            try:
                with timings.timed("prefix", prefix):
                    prefixes.enter(wine, prefix, boot, held, root)
                if prepare:
                    return Outcome()
                where, kept = seen_prefix(where, prefix, relay_from, held)
            except prefixes.CannotMake as error:
                raise CannotRun(str(error))
            with timings.timed("session", f"{wine.option} {display} "
                               f"{f'x{len(runs)} listed' if runs else f'x{times}'}"):
                outcome = in_display(where, display, 0 if runs else times, limit,
                                     [wine.loader_path(), *command], environment, runs,
                                     kept=kept, **(streams or {}))
    except CannotRun as stop:
        if str(stop):
            tell(f"wine-run: {stop}")
        return Outcome(stop=stop.code)
    for folder in outcome.full:
        tell(f"wine-run: the run filled its space in {folder}, to the bound that a run is "
             "given there")
    if outcome.timed_out:
        tell(f"wine-run: the program ran longer than {limit} s and was ended")
    elif outcome.signal:
        tell(f"wine-run: Wine was ended by signal {outcome.signal} "
             f"({signal_name(outcome.signal)}) before the program returned")
    elif outcome.not_started:
        tell("wine-run: a run could not start in its folder, or with its output files")
    return outcome


def run_plan(plan, command, answers, streams, variables, made=(), tell=None):
    """Runs command once as plan (decide.Plan) says: under its Wine, on its
    display (the caller's desktop, with the cookie that the run's folder,
    the first of made, holds), in its mode and its isolation, within
    facts.RUN_LIMIT; how it ended (wine_run())."""
    return wine_run(plan.wine_object, plan.display, 1, facts.RUN_LIMIT, command, answers,
                    streams=streams, sandbox_required=plan.sandbox_required, made=made,
                    variables=variables, tell=tell, mode=plan.mode, sandboxed=plan.sandboxed,
                    desktop=plan.desktop,
                    xauthority=plan.desktop and plan.desktop.xauthority and os.path.join(
                        made[0], facts.DESKTOP_COOKIE) or "")


def kept_cookie(desktop, held):
    """The file that holds desktop's cookie for the runs, in a folder of
    TMPDIR that they read and that this command holds (held) until it ends,
    and that folder, as the runs' made; none where the desktop asked for no
    cookie. Raises OSError."""
    if not desktop.xauthority:
        return "", ()
    folder, descriptor = cache.held_folder(tempfile.gettempdir(), COOKIE_FOLDER)
    held.callback(cache.let_go, folder, descriptor)
    return userdesktop.write_cookie(desktop, folder, facts.DESKTOP_COOKIE), (folder,)


# The folders of TMPDIR that hold a desktop run's cookie, each held by its
# wine-run (cache.held_folder()).
COOKIE_FOLDER = "wine-run-desktop-"


def main(arguments):
    """scripts/wine-run."""
    catch_signals()
    parsed = parser().parse_args(arguments)
    if "/" not in parsed.wine and parsed.wine not in facts.WINES:
        parser().error(f"--wine {parsed.wine}: name one of {', '.join(facts.WINES)}, or a "
                       "path to a Wine (holding a /)")
    wine = facts.WINES.get(parsed.wine)
    # A Wine that the user brings runs on X11 alone: this machine has no
    # compositor for it.
    displays, title = (wine.displays, wine.title) if wine else (("x11",), parsed.wine)
    if parsed.display == "desktop" and (not wine or wine.in_root):
        parser().error(f"the desktop goes to this machine's Wine alone, not {title}")
    if parsed.display not in displays + ("none", "desktop"):
        parser().error(f"{title} has no {parsed.display} driver here")
    if not parsed.command and not parsed.prepare and not parsed.each:
        parser().error("name the program to run")
    if parsed.each and (parsed.command or parsed.times != 1):
        parser().error("--each lists the runs: name no program, and no --times")
    try:
        # The cache's folder, for the scripts that wine-run starts.
        cache.hand_on()
    except cache.CannotUse as error:
        print(f"wine-run: {error}", file=sys.stderr)
        return Exit.CANNOT_RUN
    try:
        if "/" in parsed.wine:
            try:
                wines, which = users_wines(parsed.wine, kernel.Kernel())
            except CannotRun as stop:
                print(f"wine-run: {stop}", file=sys.stderr)
                return stop.code
            print(f"wine-run: {which}", file=sys.stderr)
            program = parsed.command[0] if parsed.command else (
                read_each(parsed.each)[0]["command"][0] if parsed.each else None)
            wine = wine_for(wines, program and os.path.isfile(program) and pe.machine(program))
        with cache.Held() as held:
            desktop, xauthority, made = None, "", ()
            if parsed.display == "desktop":
                try:
                    desktop = userdesktop.reached(os.environ)
                    xauthority, made = kept_cookie(desktop, held)
                except (userdesktop.Refused, OSError) as refused:
                    print(f"wine-run: {refused}", file=sys.stderr)
                    return Exit.CANNOT_RUN
            # The runs hold pipes alone, never this command's own streams.
            out, err = run_streams.Passed(sys.stdout), run_streams.Passed(sys.stderr)
            try:
                return wine_run(wine, parsed.display, parsed.times, parsed.timeout,
                                parsed.command, kernel.Kernel(), prepare=parsed.prepare,
                                relay_from=parsed.relay_from, each=parsed.each,
                                passed=parsed.passed, beside=parsed.beside, made=made,
                                streams={"stdout": out.writing, "stderr": err.writing},
                                desktop=desktop, xauthority=xauthority).exit_code()
            finally:
                if not run_streams.closed(out, err):
                    print(f"wine-run: {run_streams.OUTLIVED}", file=sys.stderr)
    except Interrupted as signalled:
        return Exit.SIGNALLED + signalled.number
