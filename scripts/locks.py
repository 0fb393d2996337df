"""The harness's locks: a run holds a lock on a folder of the cache (a Wine
prefix, the WoW64 root, a build, a fetch) while it uses or makes it. Every
wait has a limit, and a wait that gives up names who held the lock."""
import fcntl
import os
import time

import cache
import facts
import timings


class Unheld(Exception):
    """A lock that could not be held, in one line why."""


class Busy(Unheld):
    """Another run held the lock for longer than the limit: who, and where."""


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
    """Holds the lock of folder (cache.lock_of) until the returned file is
    closed or the process ends, waiting at most limit seconds for another run
    that holds it. Raises Busy, or Unheld when the lock cannot be made."""
    path = cache.lock_of(folder)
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
