"""One call of the display's script (scripts/in-display), which starts the
display server and a call's runs where the Wine is: the runs that it lists,
the status that it writes back, read within its bound, and how the runs
ended (Outcome)."""
import dataclasses
import fcntl
import json
import os
import subprocess
import tempfile

import cache
import facts
import prefixes
import processes
import sandbox
import timings
from facts import Exit
from processes import CannotRun, end_group

IN_DISPLAY = os.path.join(facts.HERE, "in-display")
# The display's folder of a run without a sandbox, in TMPDIR, held by its run
# (cache.held_folder()).
RUNTIME = "wine-run-"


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
            if where.prefix:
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
            # What the runs left in their session (a service of Wine's, where
            # no sandbox ends with them) ends with the script: it would hold
            # the run's streams open.
            code = processes.ended_with_session(process, whole)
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
                if where.prefix:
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
