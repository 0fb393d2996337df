"""The harness's locks: a run holds a lock on a folder of the cache (a Wine
prefix, the WoW64 root, a build, a fetch) while it uses or makes it. Every
wait has a limit, and a wait that gives up names who held the lock."""
import fcntl
import glob
import os
import shutil
import tempfile
import time

import facts
import timings


class Unheld(Exception):
    """A lock that could not be held, in one line why."""


class Busy(Unheld):
    """Another run held the lock for longer than the limit: who, and where."""


def lock_of(folder):
    """The lock that a run holds while it uses folder, or makes it."""
    return folder + facts.LOCK_SUFFIX


def holders(path):
    """The processes that hold a lock on path, each as "PID (COMMAND)"."""
    try:
        inode = os.stat(path).st_ino
        with open("/proc/locks", encoding="ascii") as f:
            pids = {words[4] for words in map(str.split, f)
                    if len(words) > 5 and words[5].endswith(f":{inode}")}
    except OSError:
        return []
    commands = []
    for pid in sorted(pids):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        commands.append(f"{pid} ({' '.join(w.decode(errors='replace') for w in words[:4])})")
    return commands


def hold(folder, what, shared=False, limit=facts.LOCK_LIMIT):
    """Holds the lock of folder (lock_of()) until the returned file is
    closed or the process ends, waiting at most limit seconds for another run
    that holds it. Raises Busy, or Unheld when the lock cannot be made."""
    path = lock_of(folder)
    try:
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        held = open(path, "a")
    except OSError as error:
        raise Unheld(f"cannot lock {folder}: {error.strerror}")
    kind = fcntl.LOCK_SH if shared else fcntl.LOCK_EX
    start = time.monotonic()
    deadline = start + limit
    while True:
        try:
            fcntl.flock(held, kind | fcntl.LOCK_NB)
            timings.note("lock-wait", time.monotonic() - start, path)
            return held
        except BlockingIOError:
            if time.monotonic() > deadline:
                others = ", ".join(holders(path)) or "another run"
                held.close()
                raise Busy(f"waited {limit} s for {what}, which {others} holds ({path})")
            time.sleep(0.2)


def alone(folder):
    """The lock of folder, held alone, or None at once when a run holds it
    (a run holds the entry that it uses shared, until it ends)."""
    try:
        return hold(folder, "", limit=0)
    except Unheld:
        return None


def remove_alone(folder):
    """Removes folder, an entry of the cache, under its lock held alone;
    leaves it where a run holds it. Whether it is gone."""
    held = alone(folder)
    if held is None:
        return False
    with held:
        shutil.rmtree(folder, ignore_errors=True)
    return True


# A folder that a run holds while it uses it (held_folder()) is made under a
# hidden name, locked, then renamed to its own: a folder under that name is
# always locked until its run ends, however it ends.
NEW = ".new-"


def sweep(parent, prefix):
    """Removes the folders of parent named prefix... that no run holds:
    those of runs that were killed."""
    for folder in glob.glob(os.path.join(glob.escape(parent), glob.escape(prefix) + "*")):
        try:
            descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            shutil.rmtree(folder, ignore_errors=True)
        except BlockingIOError:
            pass
        finally:
            os.close(descriptor)


def held_folder(parent, prefix):
    """A new folder of parent, named prefix and a random part, that this run
    holds until let_go(): the folder and the open folder whose lock says so.
    First removes those that no run holds. Raises OSError."""
    sweep(parent, prefix)
    made = tempfile.mkdtemp(prefix=NEW + prefix, dir=parent)
    try:
        descriptor = os.open(made, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError:
        shutil.rmtree(made, ignore_errors=True)
        raise
    fcntl.flock(descriptor, fcntl.LOCK_EX)
    folder = os.path.join(parent, prefix + os.path.basename(made)[len(NEW + prefix):])
    try:
        os.rename(made, folder)
    except OSError:
        let_go(made, descriptor)
        raise
    return folder, descriptor


def let_go(folder, descriptor):
    """Removes a folder of held_folder(), then lets go of it."""
    shutil.rmtree(folder, ignore_errors=True)
    os.close(descriptor)
