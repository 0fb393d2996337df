"""The project's own Wine prefixes, in the cache: made by Wine's first start,
copied for runs that go on side by side, and handed to one run at a time.
A prefix shares no file with the WoW64 root or with another prefix, so that
what a run writes in its prefix reaches nothing else."""
import os
import shutil
import subprocess
import tempfile

import cache
import facts
import locks
import timings

STAMP = "glsharecheck-prefix"
# The stamp's first line: the prefix is whole and shares no file.
MADE = "made by wine-run, sharing no file"


class CannotMake(Exception):
    """A prefix that cannot be made, copied or held: one line why."""


def hold(folder):
    try:
        return locks.hold(folder, f"the Wine prefix {folder}")
    except locks.Unheld as unheld:
        raise CannotMake(str(unheld))


def whole(wine, prefix):
    """Whether prefix is whole for wine: its stamp, written last, says how it
    was made, and holds what wine needs of it."""
    try:
        with open(os.path.join(prefix, STAMP), encoding="ascii") as f:
            lines = f.read().splitlines()
    except OSError:
        return False
    return lines[:1] == [MADE] and (not wine.prefix_holds or wine.prefix_holds in lines)


def strip_copies(windows):
    """Strips the copies of Wine's Windows-side DLLs in a new Wine 8 prefix,
    each side's with that side's strip. Debian 12 ships them with their debug
    sections and symbols, most of their size; the copies go without, and
    Wine still loads its own builtin DLLs for them, by the mark in their DOS
    header."""
    # find runs in windows, so that its paths are matched relative to it: the
    # cache's own path is never taken as a pattern.
    side32 = ["(", "-path", "./syswow64/*", "-o", "-path", "./winsxs/x86_*", ")"]
    for strip, where in [("i686-w64-mingw32-strip", side32),
                         ("x86_64-w64-mingw32-strip", ["!", *side32])]:
        subprocess.run(["find", ".", "-type", "f", *where, "-exec", strip, "--strip-all",
                        "{}", "+"], cwd=windows, stderr=subprocess.DEVNULL)


def make(wine, prefix, boot):
    """Makes wine's prefix unless it is whole (whole()). boot(command) runs
    Wine's first start in it, which takes several seconds, apart from the
    program, so that the run itself is not slowed or disturbed by it; it
    returns None when that ended well, else why not (empty where what failed
    has said so itself)."""
    if os.path.isdir(prefix):
        try:
            cache.check_owned(prefix)
        except cache.CannotUse as error:
            raise CannotMake(str(error))
    if whole(wine, prefix):
        return
    shutil.rmtree(prefix, ignore_errors=True)
    try:
        os.makedirs(prefix, mode=0o700)
    except OSError as error:
        raise CannotMake(f"cannot make the Wine prefix {prefix}: {error.strerror}")
    failure = boot(["sh", "-c", f"{wine.boot_loader} wineboot --init && wineserver -w"])
    if failure is not None:
        shutil.rmtree(prefix, ignore_errors=True)
        raise CannotMake(f"could not make the Wine prefix {prefix}"
                         + (f": {failure}" if failure else ""))
    if not wine.in_root:
        strip_copies(os.path.join(prefix, "drive_c", "windows"))
    lines = [MADE]
    if os.path.isfile(os.path.join(prefix, "drive_c", "windows", "syswow64", "kernel32.dll")):
        lines.append(facts.SIDE_32)
    with open(os.path.join(prefix, STAMP), "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


def copy(prefix, target):
    """Makes target a copy of prefix, which is whole, sharing no file with it:
    made aside, then renamed into place."""
    aside = tempfile.mkdtemp(prefix=os.path.basename(target) + ".new.",
                             dir=os.path.dirname(target))
    try:
        os.rmdir(aside)
        shutil.copytree(prefix, aside, symlinks=True)
        shutil.rmtree(target, ignore_errors=True)
        os.rename(aside, target)
    except OSError as error:
        raise CannotMake(f"could not copy the Wine prefix {prefix}: {error}")
    finally:
        shutil.rmtree(aside, ignore_errors=True)


def free(wine, prefix, held, boot):
    """The first of wine's prefix and its copies that no other run holds,
    held (added to held), and whole; a copy that is not is copied again from
    the prefix, which is made first if need be (boot: make())."""
    for number in range(1, facts.PREFIX_COPIES + 1):
        target = f"{prefix}-copy{number}"
        try:
            held.append(locks.hold(target, f"the Wine prefix {target}", limit=0))
        except locks.Busy:
            continue
        except locks.Unheld as unheld:
            raise CannotMake(str(unheld))
        if not whole(wine, target):
            # The prefix is held until it is copied: a run in it changes it.
            with timings.timed("prefix-copy", target), hold(prefix):
                make(wine, prefix, boot)
                copy(prefix, target)
        return target
    # Every copy is in use: the prefix itself, as for any run.
    held.append(hold(prefix))
    return prefix
