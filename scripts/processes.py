"""The processes that the harness starts, and the signals that end them.

Each starts in a session of its own and is registered while it lives
(STARTED), so that a signal caught by the main thread ends every one, and all
that each started, whichever thread started it (end_all()): TERM first, KILL
after facts.GROUP_KILL_AFTER seconds. Every process of a Wine's or a DLL's
code starts through launch(): it dies with the command, and has a session
keyring of its own."""
import ctypes
import os
import select
import signal
import subprocess
import threading
import time

import facts
from facts import Exit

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


# The sessions that this command's threads have started and that have not
# ended yet (in_session(), in_display()): where runs go on side by side
# (scripts/run --all), a signal caught by the main thread ends them all
# (end_all()).
STARTED = set()
ENDING = threading.Event()


def end_all():
    """Ends every session in STARTED; none starts from now on."""
    ENDING.set()
    for process in list(STARTED):
        end_group(process)


def check_not_ending():
    if ENDING.is_set():
        raise CannotRun("ended by a signal")


def catch_signals():
    """From now on INT, TERM and HUP raise Interrupted, so that whatever was
    started is ended and cleaned up on the way out."""
    for number in SIGNALS:
        signal.signal(number, raise_interrupted)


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
    check_not_ending()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, text=True,
                               start_new_session=True, **options)
    STARTED.add(process)
    try:
        out, _ = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        end_group(process)
        raise CannotRun(f"{os.path.basename(command[0])} took longer than {limit} s and was "
                        "ended")
    except BaseException:
        end_group(process)
        raise
    finally:
        STARTED.discard(process)
    if process.returncode != 0:
        raise CannotRun(what)
    return out


def setup(arguments, environment=None, own_session=True):
    """Runs scripts/setup with arguments; its exit code. An apt step in it is
    let finish when a signal comes: setup says so and ends, and then
    Interrupted is raised. In a session of its own, setup is handed the
    signal; otherwise, as a shell runs it, it shares the caller's group and
    gets what the group gets."""
    process = subprocess.Popen([os.path.join(facts.HERE, "setup"), *arguments], env=environment,
                               start_new_session=own_session, stdin=subprocess.DEVNULL)
    signalled = None
    while True:
        try:
            process.wait()
            break
        except Interrupted as interrupted:
            signalled = signalled or interrupted
            if own_session:
                os.kill(process.pid, interrupted.number)
    if signalled:
        raise signalled
    return process.returncode


def dies_with_parent():
    """In the child, before it starts: TERM when wine-run ends, however it
    ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_pdeathsig = 1
    libc.prctl(pr_set_pdeathsig, signal.SIGTERM)


def starts_a_run():
    """In the child that starts a run's sandbox: it dies with wine-run, and
    it joins a session keyring of its own, so that the run can neither read
    the caller's keys nor leave one there."""
    dies_with_parent()
    libc = ctypes.CDLL(None, use_errno=True)
    # keyctl(KEYCTL_JOIN_SESSION_KEYRING, NULL): a new, anonymous keyring.
    keyctl, join_session_keyring = 250, 1
    if libc.syscall(keyctl, join_session_keyring, None) < 0:
        os.write(2, b"wine-run: cannot give the run a keyring of its own\n")
        os._exit(Exit.CANNOT_RUN)


def end_group(process):
    """Ends process's group: TERM, then KILL after GROUP_KILL_AFTER seconds."""
    for number in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, number)
        except ProcessLookupError:
            return
        try:
            process.wait(facts.GROUP_KILL_AFTER)
            return
        except subprocess.TimeoutExpired:
            continue


def in_session_of(leader):
    """The processes of the session that leader (a pid) leads, by pid:
    whatever group each is in."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if len(fields) > 3 and fields[3] == str(leader).encode():
            found.append(int(name))
    return found


def ended_with_session(process, limit):
    """process's exit code, once it has ended, within limit seconds (else
    subprocess.TimeoutExpired): what is left of its session (each run of the
    display's script has a group of its own in it) is ended first, by KILL,
    while process is not yet reaped, so that its pid, and with it the
    session's, cannot have been taken by another."""
    deadline = time.monotonic() + limit
    while os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
        if time.monotonic() > deadline:
            raise subprocess.TimeoutExpired(process.args, limit)
        time.sleep(0.01)
    for pid in in_session_of(process.pid):
        if pid != process.pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    return process.wait()


def launch(command, **options):
    """Starts command as every process of a Wine's or a DLL's code starts
    (starts_a_run(): a session and a keyring of its own, ended with this
    command), with standard input empty unless options say otherwise, and
    registers it where a signal ends it (STARTED) until forget(). Raises
    CannotRun once a signal has asked everything to end."""
    check_not_ending()
    options.setdefault("stdin", subprocess.DEVNULL)
    process = subprocess.Popen(command, start_new_session=True, preexec_fn=starts_a_run,
                               **options)
    STARTED.add(process)
    return process


def forget(process):
    """Takes process, which has ended or been ended, out of STARTED."""
    STARTED.discard(process)


class Group:
    """The set-up steps that a command starts side by side (start()), each
    in a session of its own, registered while it lives; those that still
    run are ended when the group is left, however it is left."""

    def __init__(self):
        self.processes = []

    def start(self, command, **options):
        """Starts command in the tree, its standard output going nowhere
        unless options say where."""
        check_not_ending()
        options.setdefault("stdout", subprocess.DEVNULL)
        process = subprocess.Popen(command, start_new_session=True, stdin=subprocess.DEVNULL,
                                   cwd=facts.TREE, **options)
        STARTED.add(process)
        self.processes.append(process)
        return process

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for process in self.processes:
            if process.poll() is None:
                end_group(process)
            forget(process)


def started(command, limit, most, descriptors=()):
    """Starts command as every process of a run starts (starts_a_run(): a
    session and a keyring of its own, ended with this command, registered
    where a signal ends it), with standard input empty and no descriptor
    but descriptors, and reads at most most bytes of its standard output and
    error through a pipe; its exit code (None when it took longer than limit
    seconds) and what it said. Its group is ended on the way out."""
    reading, writing = os.pipe()
    try:
        process = launch(command, stdout=writing, stderr=writing, pass_fds=descriptors)
    except BaseException:
        os.close(reading)
        raise
    finally:
        os.close(writing)
    try:
        said, deadline = b"", time.monotonic() + limit
        with os.fdopen(reading, "rb", buffering=0) as pipe:
            os.set_blocking(pipe.fileno(), False)
            while time.monotonic() < deadline:
                ready, _, _ = select.select([pipe], [], [], deadline - time.monotonic())
                chunk = pipe.read(65536) if ready else b""
                if ready and not chunk:
                    break
                said += (chunk or b"")[:max(0, most - len(said))]
        try:
            return process.wait(max(0.1, deadline - time.monotonic())), said
        except subprocess.TimeoutExpired:
            return None, said
    finally:
        end_group(process)
        forget(process)
