"""wine-run: a Windows program under one of the Wines of facts.WINES, in a
display of its own, with the project's own prefix. The part that runs where
the Wine is (inside the WoW64 root, which has no Python) is scripts/in-display.

Everything it starts runs in a process group of its own, which ends with it:
a signal (INT, TERM, HUP) ends the group, TERM first and KILL after
facts.GROUP_KILL_AFTER seconds, and exits 128 and the signal's number; if
wine-run itself is killed, its child is sent TERM, and the run's sandbox ends
with it (scripts/sandbox.py)."""
import argparse
import dataclasses
import fcntl
import itertools
import json
import os
import re
import stat
import subprocess
import sys
import tempfile

import cache
import cli
import decide
import facts
import handback
import kernel
import pe
import prefixes
import processes
import qemu
import relayfrom
import wow64root
import sandbox
import streams as run_streams
import timings
import userwine

from facts import Exit
from processes import CannotRun, Interrupted, catch_signals, end_group, in_session, \
    signal_name, started

IN_DISPLAY = os.path.join(facts.HERE, "in-display")
WOW64_ROOT = os.path.join(facts.HERE, "wow64-root")
# Wine's own offers to fetch Mono and Gecko, which the program needs neither
# of; its debugger, which would wait for a user; and its menu builder, which
# would write menu entries and file types into the user's home, outside the
# prefix, at every Wine start.
OVERRIDES = "mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
# With its X11 driver off, Wine's Wayland driver serves every process of a run.
WAYLAND_OVERRIDES = "winex11.drv=d"
# The display's folder of a run without a sandbox, in TMPDIR, held by its run
# (cache.held_folder()).
RUNTIME = "wine-run-"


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
    made.add_argument("--display", choices=("x11", "wayland"), default="x11",
                      help=f"x11 (Xvfb) or wayland (headless weston; {wayland} only)")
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


def read_each(path):
    """The runs that a --each file lists (parser()), checked."""
    try:
        with open(path, encoding="utf-8") as f:
            runs = json.load(f)
        if not isinstance(runs, list) or not runs:
            raise ValueError("it is no list of runs")
        for run in runs:
            if not (isinstance(run, dict)
                    and set(run) - {"writable"} == {"command", "cwd", "stdout", "stderr"}
                    and isinstance(run.get("writable", False), bool)
                    and isinstance(run["command"], list) and run["command"]
                    and all(isinstance(arg, str) and arg and "\0" not in arg
                            for arg in [*run["command"], run["cwd"], run["stderr"]])
                    and (run["stdout"] is None or isinstance(run["stdout"], str)
                         and run["stdout"] and "\0" not in run["stdout"])):
                raise ValueError(f"{run!r} is no run with a command, cwd, stdout and stderr")
    except (OSError, ValueError) as error:
        raise CannotRun(f"cannot read the runs in {path}: {error}")
    return runs


def each_list(runs):
    """What in-display reads the runs from (its --each)."""
    return b"".join(os.fsencode(field) + b"\0" for run in runs for field in
                    [run["cwd"], run["stdout"] or "", run["stderr"], *run["command"], ""])


def check_wine(wine, commands, answers):
    """Stops unless this machine can run the commands' programs under wine,
    each the same way; how wine starts them."""
    modes = {check_program(wine, command, answers) for command in commands}
    if len(modes) > 1:
        raise CannotRun("the runs of one session must all run natively, or all emulated")
    return modes.pop()


def check_program(wine, command, answers):
    """Stops unless this machine can run the command's program under wine;
    how wine starts it."""
    program = command[0] if command else None
    if program and os.path.isfile(program):
        refusal = facts.windows_refusal(os.path.abspath(program), "the program's path")
        if refusal:
            raise CannotRun(refusal)
    try:
        program_machine = pe.machine(program) if program and os.path.isfile(program) else None
    except pe.NoReader as missing:
        raise CannotRun(str(missing))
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


def enter_root(held):
    """The WoW64 root, made first where it is not ready, and checked. It is
    held in use until the run ends: a rebuild waits."""
    root = cache.in_cache("root")

    def make():
        # wow64-root says why, when it fails.
        in_session([WOW64_ROOT, root], limit=facts.making_limit(facts.ROOT_LIMIT),
                   stdout=subprocess.DEVNULL)
    try:
        return cache.use(wow64root.KIND, root, make, held)
    except (cache.CannotUse, cache.Unheld) as error:
        raise CannotRun(str(error))


def emulation(mode, held):
    """What the sandbox of a run of mode takes for 32-bit Linux programs to
    start through qemu-i386 (scripts/emulate): the binfmt_misc rule, and the
    checked qemu-i386 by the descriptor that was checked; nothing where they
    start natively. The entry and the descriptor are held (added to held)
    until the run ends."""
    if mode != decide.EMULATED:
        return {}
    try:
        descriptor, program = qemu.opened_qemu(held)
        held.append(os.fdopen(descriptor, "rb"))
        return {"emulation": (qemu.binfmt_rule(program), f"/dev/fd/{descriptor}"),
                "descriptors": (descriptor,)}
    except cache.CannotUse as error:
        raise CannotRun(str(error))


def passed_on(content=b""):
    """A file in memory that holds content, for a process that this one
    starts: its descriptor, above those that the scripts use themselves,
    and the path by which the process opens it."""
    made = os.memfd_create("wine-run")
    try:
        descriptor = fcntl.fcntl(made, fcntl.F_DUPFD_CLOEXEC, 10)
    finally:
        os.close(made)
    os.write(descriptor, content)
    return descriptor, f"/dev/fd/{descriptor}"


def read_back(descriptor):
    """What a process wrote to a file of passed_on(), up to
    facts.STATUS_LIMIT bytes."""
    with open(f"/proc/self/fd/{descriptor}", "rb") as f:
        return f.read(facts.STATUS_LIMIT)


@dataclasses.dataclass(frozen=True)
class Outcome:
    """How a call's runs ended, as scripts/in-display wrote it for each run: the
    exit code of the last run that did not exit 0 (0 when every run did), or
    that it was ended for its limit or by a signal, or that it could not
    start; or wine-run's own stop, when it ran nothing (having said why)."""
    code: int = 0
    signal: int = 0
    timed_out: bool = False
    not_started: bool = False
    stop: int = 0
    # The bounded folders that the runs filled.
    full: tuple = ()

    def ran(self):
        """Whether the program returned an exit code of its own."""
        return not (self.stop or self.timed_out or self.not_started or self.signal)

    def exit_code(self):
        """The one exit code of wine-run that tells it: the program's, or
        wine-run's own for a stop, a time-out, a run that could not start, or
        128 and the signal's number."""
        if self.stop:
            return self.stop
        if self.timed_out:
            return Exit.TIMED_OUT
        if self.not_started:
            return Exit.CANNOT_RUN
        return Exit.SIGNALLED + self.signal if self.signal else self.code


def read_outcome(text):
    """The outcome that the status lines of scripts/in-display give; None when
    they tell of no run at all."""
    lines = [line.split(" ") for line in text.splitlines()]
    full = tuple(" ".join(words[1:]) for words in lines if words[0] == "full")
    lines = [words for words in lines if words[0] != "full"]
    if not lines:
        return None
    last = Outcome()
    for words in lines:
        if words == ["timed-out"]:
            last = Outcome(timed_out=True)
        elif words == ["not-started"]:
            last = Outcome(not_started=True)
        elif len(words) == 2 and words[0] == "signal":
            last = Outcome(signal=int(words[1]))
        elif len(words) == 2 and words[0] == "exit" and words[1] != "0":
            last = Outcome(code=int(words[1]))
    return dataclasses.replace(last, full=full)


def whole_limit(display, runs, limit):
    """How long a display script may take from outside, whatever its runs
    do: its display's start, each run's limit and end, the Wine server's
    end, and a margin."""
    return (facts.DISPLAY_LIMIT if display != "none" else 0) + runs * (
        limit + facts.KILL_AFTER) + 2 * facts.KILL_AFTER + facts.GROUP_KILL_AFTER


def in_display(where, display, times, limit, command, environment, runs=(), kept=(),
               **streams):
    """Runs command in the sandbox where, in a display of its own, times
    times, then the runs listed (read_each()), each run ended after limit
    seconds; how they ended (Outcome). kept are the descriptors of files that
    the sandbox names (passed_on()). Raises CannotRun when no run started
    (the display server did not start, having said so). What the runs report comes back in memory;
    only without a sandbox does the display's runtime folder live in TMPDIR,
    removed whatever happens, and with it Wine's server's folder and the
    run's caches."""
    written = [timings.file()] if timings.file() else []
    if where.isolated:
        runtime = sandbox.RUNTIME
        launcher = where.command(environment, writable=written)
    else:
        try:
            runtime, held_runtime = cache.held_folder(tempfile.gettempdir(), RUNTIME)
        except OSError as error:
            raise CannotRun(f"cannot make the display's folder in {tempfile.gettempdir()}: "
                            f"{error.strerror}")
        # Without a sandbox the prefix is the run's own copy, or one being
        # made, never the one that runs share.
        try:
            prefixes.keep_server_in(where.prefix, runtime)
        except OSError as error:
            cache.let_go(runtime, held_runtime)
            raise CannotRun(f"cannot name the Wine server's folder in the prefix: {error}")
        launcher = where.command(environment, writable=written,
                                 caches=os.path.join(runtime, "cache"))
    status, status_path = passed_on()
    each, each_path = passed_on(each_list(runs)) if runs else (None, None)
    # The bounded folders of the sandbox, which in-display says were filled.
    bounded = [sandbox.TMP, sandbox.SHM, *[folder for folder in (where.layer, where.making)
                                           if folder]] if where.isolated else []
    whole = whole_limit(display, times + len(runs), limit)
    try:
        process = processes.launch(
            [*launcher, IN_DISPLAY, "--display", display, "--runtime", runtime,
             "--times", str(times), "--timeout", str(limit),
             "--kill-after", str(facts.KILL_AFTER), "--status", status_path,
             "--display-limit", str(facts.DISPLAY_LIMIT),
             "--no-display-exit", str(int(Exit.CANNOT_RUN)),
             *(["--timings", written[0]] if written else []),
             *(["--each", each_path] if runs else []),
             *[word for folder in bounded for word in ("--bounded", folder)],
             "--", *command],
            pass_fds=[status, *([each] if runs else []), *kept, *where.descriptors],
            **streams)
        try:
            code = process.wait(whole)
        except subprocess.TimeoutExpired:
            # A run stopped or held the display script, which keeps the runs'
            # limits: the whole sandbox ends, or without one, the session.
            end_group(process)
            raise CannotRun(f"the runs did not end within {whole} s, the most that they may "
                            "take together, and were ended", Exit.TIMED_OUT)
        except BaseException:
            end_group(process)
            raise
        finally:
            processes.forget(process)
        if where.making and code == Exit.NOT_COPIED:
            raise CannotRun("what Wine's first start made could not be copied out of the "
                            "bounded folder in which it was made")
        # Bytes as the system's paths are, which a line may name.
        outcome = read_outcome(os.fsdecode(read_back(status)))
        if outcome is None:
            raise CannotRun("" if code == Exit.CANNOT_RUN else
                            f"the display's script ended with {code} before any run")
        return outcome
    finally:
        os.close(status)
        if runs:
            os.close(each)
        if not where.isolated:
            try:
                prefixes.let_server_go(where.prefix)
            except OSError:
                pass
            cache.let_go(runtime, held_runtime)


def first_start_failure(outcome):
    """Why Wine's first start in a new prefix failed, by how it ended
    (Outcome); None when it ended well."""
    if outcome == Outcome():
        return None
    if outcome.full:
        return (f"Wine's first start filled the {facts.PREFIX_MAKING_SIZE >> 20} MiB that a "
                "prefix's making is given")
    if outcome.code in prefixes.FIRST_START:
        return prefixes.FIRST_START[outcome.code]
    if outcome.timed_out:
        return f"Wine's first start took longer than {facts.PREFIX_LIMIT} s"
    if outcome.signal:
        return f"Wine's first start was ended by signal {outcome.signal}"
    return f"Wine's first start ended with exit code {outcome.code}"


def sandbox_for(wine, root, commands, runs, answers, passed=(), required=False, made=(),
                beside=(), emulated=None):
    """The sandbox of a call's runs (sandbox.py): wine's system, read-only,
    with the harness's scripts, every file that a command names (the file
    alone, never its folder), each run's folder and the folders that the
    caller made for the runs (made), read-only, and the DLLs of each folder
    of beside shown beside each file named; the output files of the runs
    that it lists, made first where missing, and the folders of those that
    write in them, writable. Without user namespaces, no sandbox, and the
    DLLs of beside must lie beside the files named already; where one is
    required (for code that someone sent), no run. emulated gives the parts
    by which 32-bit Linux programs start (emulation())."""
    try:
        isolated = not answers.lacks("user-namespaces")
    except kernel.CannotTell as error:
        raise CannotRun(f"cannot tell what this kernel can: {error}")
    if required and not isolated:
        raise CannotRun(f"{answers.lacks('user-namespaces')}, and the run needs a sandbox")
    readable = [facts.HERE, *(run["cwd"] for run in runs), *made, *wine.folders, *wine.files]
    named = [os.path.abspath(arg) for command in commands for arg in command
             if os.path.isfile(arg)]
    readable += named
    placed = placed_beside(beside, {os.path.dirname(path) for path in named}, isolated)
    if wine.server and isolated:
        # Wine starts the server in its loader's folder before any other:
        # there, the run sees the Wine's own.
        placed.append((wine.server, os.path.join(wine.programs, "wineserver")))
    written = [os.path.abspath(run["cwd"]) for run in runs if run.get("writable")]
    for path in (path for run in runs for path in (run["stdout"], run["stderr"]) if path):
        path = os.path.abspath(path)
        # The sandbox has devices of its own (/dev/full among them). A file
        # that cannot be made is left out: its run cannot start, and says so.
        if not path.startswith("/dev/"):
            try:
                open(path, "ab").close()
                written.append(path)
            except OSError:
                pass
    return sandbox.Sandbox(root, wine.programs, tuple(readable), tuple(written), isolated,
                           tuple(passed), placed=tuple(placed), hidden=hidden_for(wine),
                           **(emulated or {}))


def hidden_for(wine):
    """The folders of this machine's Wine that a run under a Wine that the
    user brought never sees, so that nothing of the host's Wine serves it."""
    if not wine.folders:
        return ()
    return tuple(folder for folder in facts.HOST_WINE
                 if os.path.isdir(folder) and folder not in wine.folders)


def users_wines(path, answers, no_sandbox=False):
    """The Wines, by option, of the Wine that PATH names (a relative PATH
    from the caller's folder), learned from its files (userwine.learn()),
    its folders checked as the cache's are, since a run trusts what it loads
    from them, and its version told by its loader in the sandbox; Debian 12's
    Wine of this machine is the project's own. And the line that says which
    Wine it is. A Wine that the user brings is code that nobody checked: it
    runs only in a sandbox, unless no_sandbox. Raises CannotRun with the line
    why it cannot run."""
    try:
        layout = userwine.learn(os.path.abspath(path))
    except userwine.NotAWine as error:
        raise CannotRun(str(error))
    if userwine.is_hosts_own(layout):
        loaders = set(layout.loaders.values())
        return ({name: facts.WINES[name] for name in ("wine32", "wine64")
                 if facts.WINES[name].loader_path() in loaders},
                f"{path} is Debian 12's Wine of this machine: the project's own")
    try:
        lacking = answers.lacks("user-namespaces")
    except kernel.CannotTell as error:
        raise CannotRun(f"cannot tell what this kernel can: {error}")
    if lacking and not no_sandbox:
        raise CannotRun(decide.BROUGHT_REFUSAL)
    seen = {*layout.folders(), *(os.path.dirname(os.path.realpath(file))
                                 for file in layout.files())}
    for folder in sorted(seen):
        try:
            cache.check_chain(folder, f"the Wine {path}")
        except cache.CannotUse as error:
            raise CannotRun(str(error))
    version = user_version(layout, answers)
    folder = os.path.dirname(layout.loaders.get(64) or layout.loaders[32])
    return (userwine.wines(layout, version),
            f"under the Wine {version}, of the {userwine.KIND_TITLES[layout.kind]} kind, in "
            f"{folder}")


def wine_for(wines, program_machine):
    """Of wines (users_wines()), the one that runs programs of
    program_machine, or the first."""
    return next((wine for wine in wines.values() if program_machine
                 and wine.runs(program_machine)), next(iter(wines.values())))


def user_version(layout, answers):
    """The version of the Wine of layout (userwine.learn()), which its
    loader tells (--version) in a sandbox that shows the Wine's files alone,
    and its server must tell alike; raises CannotRun with the line why not:
    a part that cannot start, with its own error, or a server of another
    version."""
    # Its 64-bit side where it has one, which starts on any kernel here; the
    # version is not known yet, and no prefix is made.
    made = userwine.wines(layout, "")
    probe = made.get(facts.USER_WINE_64) or made.get(facts.USER_WINE) or made[facts.USER_WINE_32]
    loader, server = probe.loader, probe.server_path()
    held = []
    try:
        mode, reason = decide.start_mode(probe, None, answers)
        if mode is None:
            raise CannotRun(f"{reason}; this Wine cannot start here at all")
        where = sandbox_for(probe, None, [], [], answers, emulated=emulation(mode, held))
        environment = {name: value for name, value in os.environ.items()
                       if name not in facts.WINE_PARTS_VARIABLES}
        return same_version(loader, server, [version_of(where, part, environment)
                                             for part in (loader, server)])
    except kernel.CannotTell as error:
        raise CannotRun(f"cannot tell what this kernel can: {error}")
    finally:
        for each in held:
            each.close()


def version_of(where, part, environment):
    """The version that a part of a Wine (its loader, its server) tells with
    --version in the sandbox where, started as a run is (started()); raises
    CannotRun with the part's own error, escaped, when it cannot start."""
    code, said = started(where.command(environment) + [part, "--version"], facts.VERSION_LIMIT,
                         facts.VERSION_OUTPUT_LIMIT, where.descriptors)
    if code is None:
        raise CannotRun(f"{part} --version did not end within {facts.VERSION_LIMIT} s")
    said = said.decode("utf-8", errors="replace").strip()
    number = re.search(r"\b\d+\.\d+(?:\.\d+)?(?:-rc\d+)?", said)
    if code != 0 or not number:
        last = said.splitlines()[-1] if said else f"exit code {code}"
        raise CannotRun(f"{part} cannot start: "
                        + os.fsdecode(run_streams.escaped(os.fsencode(last[:200]))))
    return number.group()


def same_version(loader, server, versions):
    """The version of a Wine whose loader and server told versions, which
    must be one; raises CannotRun naming both otherwise."""
    loader_version, server_version = versions
    if loader_version != server_version:
        raise CannotRun(f"{server} is of Wine {server_version}, but {loader} of Wine "
                        f"{loader_version}: each Wine needs its own server")
    return loader_version


def placed_beside(beside, folders, isolated):
    """The regular *.dll files of each folder of beside, each with the path
    in each of folders where the sandbox shows it. Without a sandbox, where
    nothing can be shown elsewhere, each must lie there already."""
    placed = []
    for given in beside:
        try:
            names = sorted(name for name in os.listdir(given) if name.lower().endswith(".dll")
                           and stat.S_ISREG(os.lstat(os.path.join(given, name)).st_mode))
        except OSError as error:
            raise CannotRun(f"cannot read the DLLs of {given}: {error.strerror}")
        for name, folder in itertools.product(names, sorted(folders)):
            source, target = os.path.join(os.path.abspath(given), name), os.path.join(folder, name)
            if isolated:
                placed.append((source, target))
            elif source != target and not (os.path.isfile(target)
                                           and cache.sha256(source) == cache.sha256(target)):
                raise CannotRun(f"without a sandbox, {source} cannot be shown beside the "
                                f"program: copy it into {folder}")
    return placed


def seen_prefix(where, prefix, relay_from, held):
    """The sandbox of the runs (sandbox.Sandbox.seeing()), which never write
    prefix: they see it through a layer of their own over it, in the sandbox
    where, or, without a sandbox, in a copy in TMPDIR (prefixes.copy()); with
    a user.reg whose relay log shows the calls made from relay_from, where
    they are named. The copy and the descriptor of the layer's user.reg are
    held (held, a cache.Held) until the run ends; the sandbox, and the
    descriptors that the run keeps."""
    try:
        registry = relayfrom.only(relayfrom.read(prefix), relay_from) if relay_from else None
    except OSError as error:
        raise CannotRun(f"cannot set whose calls the relay log shows: {error}")
    if where.isolated:
        if registry is None:
            return where.seeing(prefix), ()
        user_reg, path = passed_on(registry)
        held.callback(os.close, user_reg)
        return where.seeing(prefix, path), (user_reg,)
    with timings.timed("prefix-copy", prefix):
        copied = prefixes.copy(prefix)
    held.callback(prefixes.remove_copy, *copied)
    copy = os.path.join(copied[0], "prefix")
    if registry is not None:
        try:
            handback.write(copy, relayfrom.REGISTRY, registry)
        except OSError as error:
            raise CannotRun(f"cannot set whose calls the relay log shows: {error}")
    return where.seeing(copy), ()


def wine_run(wine, display, times, limit, command, answers, prepare=False, streams=None,
             relay_from=(), each=None, passed=(), sandbox_required=False, made=(), beside=(),
             variables=None, tell=None):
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
    error.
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
            mode = check_wine(wine, commands, answers)
            root = enter_root(held) if wine.in_root else None
            where = sandbox_for(wine, root, commands, runs, answers, passed, sandbox_required,
                                made, beside, emulation(mode, held))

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
    if parsed.display not in displays + ("none",):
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
        # The runs hold pipes alone, never this command's own streams.
        out, err = run_streams.Passed(sys.stdout), run_streams.Passed(sys.stderr)
        try:
            return wine_run(wine, parsed.display, parsed.times, parsed.timeout, parsed.command,
                            kernel.Kernel(), prepare=parsed.prepare,
                            relay_from=parsed.relay_from, each=parsed.each,
                            passed=parsed.passed, beside=parsed.beside,
                            streams={"stdout": out.writing, "stderr": err.writing}).exit_code()
        finally:
            out.close()
            err.close()
    except Interrupted as signalled:
        return Exit.SIGNALLED + signalled.number
