"""Where the harness's time goes, for tests/bench/where_time_goes.py: when
GLSHARECHECK_TIMINGS names a file, each step that waits or starts something
(a lock's wait, a prefix's check, a Wine session; in-display's display start,
each run and the Wine server's end) adds a line to it: KIND, SECONDS, WHAT,
separated by tabs. Without it, nothing is written."""
import os
import time
from contextlib import contextmanager

SETTING = "GLSHARECHECK_TIMINGS"


def file():
    return os.environ.get(SETTING) or None


def note(kind, seconds, what):
    """Adds a line, where the file can be written: a run as another user, say,
    goes on without."""
    path = file()
    if path:
        try:
            # Runs may write the file too: never through a link, never
            # waiting on a FIFO.
            with open(os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW
                              | os.O_NONBLOCK | os.O_CLOEXEC, 0o600), "a",
                      encoding="utf-8") as f:
                f.write(f"{kind}\t{seconds:.3f}\t{what}\n")
        except OSError:
            pass


@contextmanager
def timed(kind, what):
    start = time.monotonic()
    try:
        yield
    finally:
        note(kind, time.monotonic() - start, what)
