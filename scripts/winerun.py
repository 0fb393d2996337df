"""wine-run: a Windows program under one of the Wines of facts.WINES, in a
display of its own, with the project's own prefix. The part that runs where
the Wine is (inside the WoW64 root, which has no Python) is scripts/in-display.

Everything it starts runs in a process group of its own, which ends with it:
a signal (INT, TERM, HUP) ends the group, TERM first and KILL after
facts.KILL_AFTER seconds, removes the run's folders and exits 128 and the
signal's number; if wine-run itself is killed, its child is sent TERM."""
import argparse
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import cache
import cli
import decide
import kernel
import locks
import pe
import facts
import qemu
import relayfrom
import timings
from dataclasses import dataclass

from facts import Exit

IN_DISPLAY = os.path.join(facts.HERE, "in-display")
EMULATE = os.path.join(facts.HERE, "emulate")
WOW64_ROOT = os.path.join(facts.HERE, "wow64-root")
# Wine's own offers to fetch Mono and Gecko, which the program needs neither
# of; its debugger, which would wait for a user; and its menu builder, which
# would write menu entries and file types into the user's home, outside the
# prefix, at every Wine start.
OVERRIDES = "mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
# With its X11 driver off, Wine's Wayland driver serves every process of a run.
WAYLAND_OVERRIDES = "winex11.drv=d"
STAMP = "glsharecheck-prefix"
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class CannotRun(Exception):
    """wine-run stops: the message says why, the exit code what kind of stop."""

    def __init__(self, message, code=Exit.CANNOT_RUN):
        super().__init__(message)
        self.code = code


class Interrupted(BaseException):
    """A signal asked the command to end."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


def raise_interrupted(number, _frame):
    raise Interrupted(number)


def catch_signals():
    """From now on INT, TERM and HUP raise Interrupted, so that whatever was
    started is ended and cleaned up on the way out."""
    for number in SIGNALS:
        signal.signal(number, raise_interrupted)


def parser():
    wayland = " or ".join(facts.wines_with("wayland"))
    made = cli.Parser(prog="wine-run", description="Runs a Windows program under Wine in a "
                      "private virtual display, passing its standard output and error through "
                      "and exiting with its exit code (README.md: Which Wine runs which build).")
    made.add_argument("--wine", choices=list(facts.WINES), default="wow64",
                      help="which Wine: wow64 is Wine 10 in the WoW64 root; wine64 and wine32 "
                      "are Debian 12's Wine 8, its 64-bit and its 32-bit side")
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
    made.add_argument("--any-prefix", action="store_true",
                      help="run in the first of the prefix and its copies that no other run "
                      "holds, making the copy from the prefix if need be, so that runs on one "
                      "Wine go on side by side (for the tests)")
    made.add_argument("--relay-from", type=modules, default=(), metavar="MODULE,...",
                      help="with WINEDEBUG=+relay, log the calls made from these modules (file "
                      "names) alone, not the calls among Wine's own")
    made.add_argument("--each", metavar="RUNS.json",
                      help="runs the commands that RUNS.json lists one after the other, in one "
                      "display and one Wine session: a list of objects, each with its "
                      "\"command\" (a list of strings), the folder it starts in (\"cwd\"), and "
                      "the files that its standard output (\"stdout\"; null for none at all) "
                      "and error (\"stderr\") go to; prints each run's exit code, a line each, "
                      "and exits with the last non-zero one, if any")
    made.add_argument("command", nargs=argparse.REMAINDER, help="PROGRAM.exe [ARGS...]")
    return made


def positive(text):
    if not (text.isascii() and text.isdigit()) or text.startswith("0"):
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number above 0")
    return int(text)


def modules(text):
    names = text.split(",")
    if not all(relayfrom.MODULE.match(name) for name in names):
        raise argparse.ArgumentTypeError(f"{text!r} is not a comma-separated list of file names")
    return names


def run_environment(wine, display):
    """The environment of a run: the project's own prefix, never the caller's."""
    environment = dict(os.environ)
    environment["WINEPREFIX"] = cache.prefix_of(wine, environment)
    environment["WINEARCH"] = "win64"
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
            if not (isinstance(run, dict) and set(run) == {"command", "cwd", "stdout", "stderr"}
                    and isinstance(run["command"], list) and run["command"]
                    and all(isinstance(arg, str) and arg and "\0" not in arg
                            for arg in [*run["command"], run["cwd"], run["stderr"]])
                    and (run["stdout"] is None or isinstance(run["stdout"], str)
                         and run["stdout"] and "\0" not in run["stdout"])):
                raise ValueError(f"{run!r} is no run with a command, cwd, stdout and stderr")
    except (OSError, ValueError) as error:
        raise CannotRun(f"cannot read the runs in {path}: {error}")
    return runs


def each_file(runs, work):
    """The file that in-display reads the runs from (its --each)."""
    path = os.path.join(work, "each")
    with open(path, "wb") as f:
        for run in runs:
            fields = [run["cwd"], run["stdout"] or "", run["stderr"], *run["command"], ""]
            f.write(b"".join(os.fsencode(field) + b"\0" for field in fields))
    return path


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


def hold(folder, what, shared=False):
    try:
        return locks.hold(folder, what, shared)
    except locks.Busy as busy:
        raise CannotRun(str(busy))
    except OSError as error:
        raise CannotRun(f"cannot lock {folder}: {error.strerror}")


def root_ready(root):
    """Whether the WoW64 root is whole and up to date: its stamp, written last
    by wow64-root, names the way it is made now and the packages it must
    hold, and its record is there."""
    try:
        with open(os.path.join(root, facts.ROOT_STAMP), encoding="utf-8") as f:
            stamp = f.read().splitlines()
    except OSError:
        return False
    return (stamp[:2] == [facts.ROOT_FORMAT, " ".join(facts.ROOT_PACKAGES)]
            and os.path.isfile(os.path.join(root, facts.ROOT_RECORD)))


def enter_root(command, held, folders=()):
    """The command that enters the WoW64 root for a run of command, making the
    root first where it is not ready: the root's own system, with this
    machine's /tmp (so that virtual displays are numbered apart from the
    host's) and the caller's TMPDIR, the source tree, the cache, the folder
    of every file named on the command line, and folders. The root is held
    in use until the run ends: a rebuild waits."""
    named = list(folders)
    root = cache.in_cache("root")
    if not root_ready(root):
        # wow64-root says why, when it fails.
        in_session([WOW64_ROOT, root], limit=facts.making_limit(facts.ROOT_LIMIT),
                   stdout=subprocess.DEVNULL)
    folders = ["/tmp", facts.TREE, cache.cache(), *named]
    if os.path.isdir(os.environ.get("TMPDIR", "")):
        folders.append(os.environ["TMPDIR"])
    folders += [os.path.dirname(os.path.abspath(arg)) for arg in command if os.path.isfile(arg)]
    binds = [word for folder in folders for word in ("--bind", folder, folder)]
    held.append(hold(root, "the WoW64 root", shared=True))
    if not root_ready(root):
        raise CannotRun("the WoW64 root was changed while this run waited; run again")
    try:
        cache.check_entry(root, facts.ROOT_CHECKED, facts.ROOT_RECORD)
    except cache.CannotUse as error:
        # Without its stamp, the root is made again by the next run.
        try:
            os.remove(os.path.join(root, facts.ROOT_STAMP))
        except OSError:
            pass
        raise CannotRun(f"{error}; the next run makes the WoW64 root again")
    return root, ["bwrap", "--bind", root, "/", "--proc", "/proc", "--dev", "/dev", *binds,
                  "--unshare-pid", "--die-with-parent",
                  "--setenv", "PATH", facts.ROOT_WINE + ":/usr/bin:/bin"]


def emulated(command, work):
    """command, run with 32-bit Linux programs started by qemu-i386: in user
    and mount namespaces of its own, which end with it (scripts/emulate),
    with its binfmt_misc mounted on a folder of work."""
    try:
        rule = qemu.binfmt_rule(qemu.qemu_i386())
    except cache.CannotUse as error:
        raise CannotRun(str(error))
    folder = os.path.join(work, "binfmt_misc")
    os.mkdir(folder)
    return ["unshare", "--user", "--map-root-user", "--mount", EMULATE, rule, folder,
            str(os.getuid()), str(os.getgid()), *command]


@dataclass(frozen=True)
class Outcome:
    """How a call's runs ended, as scripts/limited wrote it for each run: the
    exit code of the last run that did not exit 0 (0 when every run did), or
    that it was ended for its limit or by a signal, or that it could not
    start; or wine-run's own stop, when it ran nothing (having said why)."""
    code: int = 0
    signal: int = 0
    timed_out: bool = False
    not_started: bool = False
    stop: int = 0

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


def read_outcome(path):
    """The outcome that a status file of scripts/limited gives; None when it
    tells of no run at all."""
    try:
        with open(path, encoding="ascii") as f:
            lines = [line.split() for line in f]
    except OSError:
        return None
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
    return last


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def in_session(command, what="", limit=None, **options):
    """Runs a step of the set-up (a build, wow64-root, mesa-wgl) in a session
    of its own, so that a signal to this command ends it and all it
    started, letting go of the locks they hold; what it printed on standard
    output, unless options send it elsewhere. Raises CannotRun with what
    when it fails (nothing, where the step says why itself), and when it
    takes longer than limit seconds, which is above the step's own limits."""
    options.setdefault("stdout", subprocess.PIPE)
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, text=True,
                               start_new_session=True, **options)
    try:
        out, _ = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        end_group(process)
        raise CannotRun(f"{os.path.basename(command[0])} took longer than {limit} s and was "
                        "ended")
    except BaseException:
        end_group(process)
        raise
    if process.returncode != 0:
        raise CannotRun(what)
    return out


def dies_with_parent():
    """In the child, before it starts: TERM when wine-run ends, however it
    ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_pdeathsig = 1
    libc.prctl(pr_set_pdeathsig, signal.SIGTERM)


def end_group(process):
    """Ends process's group: TERM, then KILL after KILL_AFTER seconds."""
    for number in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, number)
        except ProcessLookupError:
            return
        try:
            process.wait(facts.KILL_AFTER)
            return
        except subprocess.TimeoutExpired:
            continue


def in_display(launcher, work, display, times, limit, command, environment, each=None,
               **streams):
    """Runs command where the Wine is (launcher: the command that starts a
    program there), in a display of its own, times times, then the runs that
    the file each lists, each run ended after limit seconds; how they ended
    (Outcome). Raises CannotRun when no run started (the display server did
    not start, having said so). The display's
    runtime folder is a new one in work, removed whatever happens."""
    runtime = tempfile.mkdtemp(prefix="display-", dir=work)
    status = os.path.join(runtime, "status")
    try:
        process = subprocess.Popen(
            [*launcher, "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", IN_DISPLAY,
             "--display", display, "--runtime", runtime, "--times", str(times),
             "--timeout", str(limit), "--kill-after", str(facts.KILL_AFTER),
             "--status", status,
             "--display-limit", str(facts.DISPLAY_LIMIT),
             "--no-display-exit", str(int(Exit.CANNOT_RUN)),
             *(["--timings", timings.file()] if timings.file() else []),
             *(["--each", each] if each else []), "--", *command],
            env=environment, start_new_session=True, preexec_fn=dies_with_parent, **streams)
        try:
            code = process.wait()
        except BaseException:
            end_group(process)
            raise
        outcome = read_outcome(status)
        if outcome is None:
            raise CannotRun("" if code == Exit.CANNOT_RUN else
                            f"the display's script ended with {code} before any run")
        return outcome
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


def strip_copies(windows):
    """Strips the copies of Wine's Windows-side DLLs in a new Wine 8 prefix,
    each side's with that side's strip. Debian 12 ships them with their debug
    sections and symbols, most of their size; the copies go without, and
    Wine still loads its own builtin DLLs for them, by the mark in their DOS
    header."""
    side32 = ["(", "-path", f"{windows}/syswow64/*", "-o", "-path", f"{windows}/winsxs/x86_*", ")"]
    for strip, where in [("i686-w64-mingw32-strip", side32),
                         ("x86_64-w64-mingw32-strip", ["!", *side32])]:
        subprocess.run(["find", windows, "-type", "f", *where, "-exec", strip, "--strip-all",
                        "{}", "+"], stderr=subprocess.DEVNULL)


def whole(wine, prefix):
    """Whether prefix is whole for wine: it has the stamp, and the stamp holds
    what wine needs of it."""
    try:
        with open(os.path.join(prefix, STAMP), encoding="ascii") as f:
            return not wine.prefix_holds or wine.prefix_holds in f.read().splitlines()
    except OSError:
        return False


def make_prefix(wine, launcher, work, root, environment):
    """Makes wine's prefix unless it is whole (whole()). The first start
    takes several seconds; it runs apart from the program, so that the run
    itself is not slowed or disturbed by it."""
    prefix = environment["WINEPREFIX"]
    stamp = os.path.join(prefix, STAMP)
    if os.path.isdir(prefix):
        try:
            cache.check_owned(prefix)
        except cache.CannotUse as error:
            raise CannotRun(str(error))
    if whole(wine, prefix):
        return
    shutil.rmtree(prefix, ignore_errors=True)
    try:
        os.makedirs(prefix, mode=0o700)
    except OSError as error:
        raise CannotRun(f"cannot make the Wine prefix {prefix}: {error.strerror}")
    boot = f"{wine.boot_loader} wineboot --init && wineserver -w"
    try:
        made = in_display(launcher, work, "x11", 1, facts.PREFIX_LIMIT, ["sh", "-c", boot],
                          dict(environment, WINEDEBUG="-all"), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    except CannotRun:
        made = None
    if made != Outcome():
        shutil.rmtree(prefix, ignore_errors=True)
        raise CannotRun(f"could not make the Wine prefix {prefix}")
    if root:
        # A new Wine 10 prefix holds copies of the root's (stripped) DLLs, byte
        # for byte: they become hard links to them, which saves most of its
        # size. Wine writes such a copy only to put the same DLL there again,
        # and a package upgrade in the root replaces its files rather than
        # writing to them, which leaves the prefix's copy alone.
        subprocess.run(["hardlink", "--content", "--quiet",
                        os.path.join(root, facts.ROOT_WINE.lstrip("/")),
                        os.path.join(prefix, "drive_c")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        strip_copies(os.path.join(prefix, "drive_c", "windows"))
    lines = ["made by wine-run"]
    if os.path.isfile(os.path.join(prefix, "drive_c", "windows", "syswow64", "kernel32.dll")):
        lines.append(facts.SIDE_32)
    with open(stamp, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


# The files of a prefix that a copy shares with it, by hard link: Wine's own
# DLLs and programs, which Wine writes only to put the same file there again,
# and which a package upgrade replaces rather than writes to.
SHARED_KINDS = (".dll", ".exe", ".drv", ".sys", ".ocx", ".cpl", ".acm", ".ax", ".tlb", ".ds")


def copy_prefix(prefix, copy):
    """Makes copy a copy of prefix, which is whole: made aside, then renamed
    into place."""
    def link_or_copy(source, target):
        if source.lower().endswith(SHARED_KINDS):
            os.link(source, target)
        else:
            shutil.copy2(source, target)
    aside = tempfile.mkdtemp(prefix=os.path.basename(copy) + ".new.",
                             dir=os.path.dirname(copy))
    try:
        os.rmdir(aside)
        shutil.copytree(prefix, aside, symlinks=True, copy_function=link_or_copy)
        shutil.rmtree(copy, ignore_errors=True)
        os.rename(aside, copy)
    except OSError as error:
        raise CannotRun(f"could not copy the Wine prefix {prefix}: {error}")
    finally:
        shutil.rmtree(aside, ignore_errors=True)


def free_prefix(wine, launcher, work, root, environment, held):
    """The first of wine's prefix and its copies that no other run holds,
    held, and whole; a copy that is not is copied again from the prefix,
    which is made first if need be."""
    prefix = environment["WINEPREFIX"]
    for number in range(1, facts.PREFIX_COPIES + 1):
        copy = f"{prefix}-copy{number}"
        try:
            held.append(locks.hold(copy, f"the Wine prefix {copy}", limit=0))
        except locks.Busy:
            continue
        except OSError as error:
            raise CannotRun(f"cannot lock {copy}: {error.strerror}")
        if not whole(wine, copy):
            # The prefix is held until it is copied: a run in it changes it.
            with timings.timed("prefix-copy", copy), hold(prefix, f"the Wine prefix {prefix}"):
                make_prefix(wine, launcher, work, root, environment)
                copy_prefix(prefix, copy)
        environment["WINEPREFIX"] = copy
        return
    # Every copy is in use: the prefix itself, as for any run.
    held.append(hold(prefix, f"the Wine prefix {prefix}"))


def relay_log(change, prefix, *arguments):
    """Changes whose calls the relay log shows in prefix (relayfrom.py)."""
    try:
        change(prefix, *arguments)
    except OSError as error:
        raise CannotRun(f"cannot set whose calls the relay log shows in {prefix}: {error}")


def wine_run(wine, display, times, limit, command, answers, prepare=False, streams=None,
             any_prefix=False, relay_from=(), each=None):
    """Runs command (PROGRAM.exe [ARGS...]) under wine, or the runs that the
    file each lists (parser()); how they ended (Outcome). answers is
    the kernel's (kernel.Kernel). any_prefix runs it in a copy of the prefix
    that no other run holds. relay_from names the modules whose calls alone a
    relay log shows. Interrupted passes through, after everything started
    has ended."""
    environment = run_environment(wine, display)
    held = []
    # The run's own folders, in TMPDIR: nothing in them is run or mapped as
    # code, so TMPDIR may be mounted noexec.
    work = tempfile.mkdtemp(prefix="wine-run-")
    try:
        runs = read_each(each) if each else []
        mode = check_wine(wine, [run["command"] for run in runs] or [command], answers)
        root = None
        if wine.in_root:
            # The root has devices of its own (/dev/full among them).
            folders = [os.path.dirname(os.path.abspath(path)) for run in runs
                       for path in (run["stdout"], run["stderr"])
                       if path and not os.path.abspath(path).startswith("/dev/")]
            root, launcher = enter_root([arg for run in runs for arg in run["command"]] or command,
                                        held, folders + [run["cwd"] for run in runs])
        else:
            launcher = ["env", f"PATH={wine.programs}:{os.environ.get('PATH', '')}"]
        if mode == decide.EMULATED:
            launcher = emulated(launcher, work)
        # One run at a time per prefix: they would share its Wine server.
        if any_prefix and not prepare:
            free_prefix(wine, launcher, work, root, environment, held)
        elif prepare and whole(wine, environment["WINEPREFIX"]):
            # Nothing to make: no need to wait for a run that holds it. A
            # prefix is remade only when it is not whole, and its stamp is
            # written last.
            pass
        else:
            held.append(hold(environment["WINEPREFIX"],
                             f"the Wine prefix {environment['WINEPREFIX']}"))
        with timings.timed("prefix", environment["WINEPREFIX"]):
            make_prefix(wine, launcher, work, root, environment)
        if prepare:
            return Outcome()
        prefix = environment["WINEPREFIX"]
        try:
            # What an earlier run left kept is put back first (only() does
            # so too).
            if relay_from:
                relay_log(relayfrom.only, prefix, relay_from)
            else:
                relay_log(relayfrom.put_back, prefix)
            with timings.timed("session", f"{wine.option} {display} "
                               f"{f'x{len(runs)} listed' if runs else f'x{times}'}"):
                outcome = in_display(launcher, work, display, 0 if runs else times, limit,
                                  [wine.loader, *command], environment,
                                  each=each_file(runs, work) if runs else None,
                                  **(streams or {}))
        finally:
            try:
                relayfrom.put_back(prefix)
            except OSError:
                pass  # they stay kept, for the next run in the prefix to put back
    except CannotRun as stop:
        if str(stop):
            print(f"wine-run: {stop}", file=sys.stderr)
        return Outcome(stop=stop.code)
    finally:
        for lock in held:
            lock.close()
        shutil.rmtree(work, ignore_errors=True)
    if outcome.timed_out:
        print(f"wine-run: the program ran longer than {limit} s and was ended", file=sys.stderr)
    elif outcome.signal:
        print(f"wine-run: Wine was ended by signal {outcome.signal} "
              f"({signal_name(outcome.signal)}) before the program returned", file=sys.stderr)
    elif outcome.not_started:
        print("wine-run: a run could not start in its folder, or with its output files",
              file=sys.stderr)
    return outcome


def main(arguments):
    """scripts/wine-run."""
    catch_signals()
    parsed = parser().parse_args(arguments)
    wine = facts.WINES[parsed.wine]
    if parsed.display not in wine.displays + ("none",):
        parser().error(f"{wine.title} has no {parsed.display} driver")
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
        return wine_run(wine, parsed.display, parsed.times, parsed.timeout, parsed.command,
                        kernel.Kernel(), prepare=parsed.prepare, any_prefix=parsed.any_prefix,
                        relay_from=parsed.relay_from, each=parsed.each).exit_code()
    except Interrupted as signalled:
        return Exit.SIGNALLED + signalled.number
