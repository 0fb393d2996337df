"""The project's own Wine prefixes, entries of the cache like the root: each
made by its Wine's first start, aside, then stamped, recorded whole and
renamed into place, and made again once when its Wine changes.

No run writes a made prefix. Runs hold it shared, side by side, and each
sees it through a layer of its own (scripts/layer), gone with the run; where
the kernel refuses user namespaces, a run has a copy of its own in TMPDIR
instead, removed at its end, or by the next run if it was killed. Only the
making holds a prefix alone. A prefix shares no file with the WoW64 root or
with another prefix."""
import dataclasses
import glob
import os
import re
import shlex
import shutil
import stat
import tempfile

import cache
import facts
import handback

# The stamp's first line: the prefix is whole and shares no file.
MADE = "made by wine-run, sharing no file"
# Wine's own mark, in a prefix, of the Wine that made it: the time of that
# Wine's wine.inf. A Wine that finds another time there updates the prefix,
# which a run would then do at every start and throw away with its layer.
UPDATED = ".update-timestamp"
# The copies of a prefix that runs without a layer take, in TMPDIR, each held
# by its run (cache.held_folder()).
COPY = "glsharecheck-prefix-"
# The lines of the stamp of the prefix of a Wine that the user brought that
# give its identity: its version, its wine.inf and each file and folder of
# it that a run sees (escaped, as a record writes names); the names of such
# prefixes.
VERSION = "version "
INF = "wine.inf "
SEEN = "sees "
USER_PREFIX_NAME = re.compile(re.escape(facts.USER_PREFIX) + "[0-9a-f]{16}")
# The names of a new prefix that the harness reads or writes, with the kind
# each must be where it is there at all; anything else there is refused.
USED = {facts.PREFIX_STAMP: "file", facts.RECORD: "file", facts.RECORD + ".new": "file",
        UPDATED: "file", facts.WINE_SERVER_NAMED: "file",
        **{name: "file" for name in facts.PREFIX_CHECKED}, "drive_c": "folder",
        "drive_c/windows": "folder", "drive_c/windows/syswow64": "folder"}
# The steps of Wine's first start in a new prefix, in the sandbox of the
# making, each with the exit code by which the step's shell tells its
# failure and what a line then says.
WINDOWS_MISSING = 103
FIRST_START = {101: "wineboot --init failed", 102: "Wine's server did not end well",
               WINDOWS_MISSING: "the new prefix holds no folder drive_c/windows"}


class CannotMake(Exception):
    """A prefix that cannot be made, copied or held: one line why."""


def found():
    """The prefixes in the cache: of the project's Wines, where made, and of
    Wines that the user brought."""
    made = {cache.prefix_of(wine) for wine in facts.WINES.values()}
    return sorted(prefix for prefix in made if os.path.isdir(prefix)) + user_prefixes(
        cache.cache())


def tidy():
    """Removes what a killed making left beside any prefix, and the prefixes
    of Wines that the user brought that are gone or changed, where no run
    holds them; the lines that say what went."""
    said = []
    for prefix in found():
        sweep_leftovers(prefix)
    for prefix in user_prefixes(cache.cache()):
        if gone(prefix) and remove_user_prefix(prefix):
            said.append(f"{prefix} was made by a Wine that is gone or was changed; removed it")
    return said


# Entries of the cache (cache.Kind): recorded whole, taken out of use by
# their stamp, their registry checked before each run. A run's rule is its
# Wine's (kind()).
KIND = cache.Kind("the Wine prefix", found, stamp=facts.PREFIX_STAMP, whole=True,
                  checked=facts.PREFIX_CHECKED, tidy=tidy)


def kind(wine, root=None):
    """wine's prefix as its run takes it: whole() for wine, whose root (for
    a Wine in the WoW64 root) is root."""
    return dataclasses.replace(KIND, found=lambda: [cache.prefix_of(wine)],
                               usable=lambda prefix: whole(wine, prefix, root))


def hold(prefix, shared=False, limit=facts.LOCK_LIMIT, what=None):
    try:
        return cache.hold(prefix, what or f"the Wine prefix {prefix}", shared, limit)
    except cache.Unheld as unheld:
        raise CannotMake(str(unheld))


def wine_inf(wine, root=None):
    """The wine.inf of wine: its own, for a Wine that the user brought, or
    the one in root (the WoW64 root), or of this machine's."""
    return wine.wine_inf or os.path.join(root or "/", facts.WINE_INF)


def text(prefix, name):
    """The text of a small file of prefix, read as what a Wine wrote
    (handback.read()); raises OSError."""
    return handback.read(prefix, name, facts.HANDED_BACK_TEXT_LIMIT).decode(
        "utf-8", errors="surrogateescape")


def current(prefix, inf):
    """Whether prefix was made by the Wine whose wine.inf is inf, as it is
    installed now (UPDATED)."""
    try:
        made = text(prefix, UPDATED).split()[:1]
        return made == [str(int(os.stat(inf).st_mtime))]
    except (OSError, ValueError):
        return False


def identity(wine):
    """The lines of the stamp that name the Wine that the user brought:
    its version, its wine.inf and what a run sees of it; none for the
    project's own Wines."""
    if not wine.version:
        return []
    return [f"{VERSION}{wine.version}", f"{INF}{cache.escaped(wine.wine_inf)}",
            *(f"{SEEN}{cache.escaped(path)}" for path in wine.seen())]


def stamp_lines(prefix):
    try:
        return text(prefix, facts.PREFIX_STAMP).splitlines()
    except OSError:
        return None


def whole(wine, prefix, root=None):
    """Whether prefix is whole for wine: its stamp, written before its
    record, says how it was made, holds what wine needs of it and, for a
    Wine that the user brought, names that very Wine; its record holds every
    file; and the Wine installed now made it."""
    lines = stamp_lines(prefix)
    if lines is None:
        return False
    named = [line for line in lines if line.startswith((VERSION, INF, SEEN))]
    return (lines[:1] == [MADE] and (not wine.prefix_holds or wine.prefix_holds in lines)
            and named == identity(wine)
            and cache.recorded_whole(prefix) and current(prefix, wine_inf(wine, root)))


def first_start(wine):
    """The shell's command of Wine's first start in a new prefix (the
    folder WINEPREFIX names), in the sandbox of the making: wineboot, the
    server's end, then, for a Wine outside the root, its copies of Wine's
    Windows-side DLLs stripped, each side's with that side's strip. Debian 12
    ships them with their debug sections and symbols, most of their size;
    the copies go without, and Wine still loads its own builtin DLLs for
    them, by the mark in their DOS header. (The root's Wine has its DLLs
    stripped already.) They stay copies, not links to Wine's own files: Wine
    writes and deletes through a link, and a run without a sandbox would
    reach the system's files. The strip runs in the sandbox, where nothing
    but the new prefix can be written, and takes the regular files found
    there without following a link; a file that is no PE image is left as
    it is. A failing step exits with its code of FIRST_START."""
    wineboot, server, windows = FIRST_START
    steps = [f"{shlex.quote(wine.boot_loader_path())} wineboot --init || exit {wineboot}",
             f"{shlex.quote(wine.server_path())} -w || exit {server}",
             'cd "$WINEPREFIX/drive_c/windows" 2>/dev/null && [ ! -L "$WINEPREFIX/drive_c" ] '
             f"|| exit {windows}"]
    if not wine.in_root:
        # find runs in windows, so that its paths are matched relative to it.
        side32 = "\\( -path './syswow64/*' -o -path './winsxs/x86_*' \\)"
        for strip, where in [("i686-w64-mingw32-strip", side32),
                             ("x86_64-w64-mingw32-strip", f"! {side32}")]:
            steps.append(f"find . -type f {where} -exec {strip} --strip-all {{}} + "
                         "2>/dev/null || true")
    return ["sh", "-c", "; ".join(steps)]


def make(wine, prefix, boot, root=None):
    """Makes wine's prefix unless it is whole (whole()); the caller holds it
    alone. boot(command, folder) runs Wine's first start in folder, which
    takes several seconds, apart from the program, so that the run itself is
    not slowed or disturbed by it; it returns None when that ended well,
    else why not (empty where what failed has said so itself). What the
    first start left is read as hostile (handback.py): a name that the
    harness uses that is not of its kind, or no drive_c/windows, refuses the
    prefix, and the stamp and record are written new."""
    if os.path.isdir(prefix):
        try:
            cache.check_owned(prefix)
        except cache.CannotUse as error:
            raise CannotMake(str(error))
    if whole(wine, prefix, root):
        return
    aside, old = prefix + ".new", prefix + ".old"
    for left in (aside, old):
        shutil.rmtree(left, ignore_errors=True)
    try:
        os.makedirs(aside, mode=0o700)
    except OSError as error:
        raise CannotMake(f"cannot make the Wine prefix {prefix}: {error.strerror}")
    try:
        # One making at a time in a cache: each fills a tmpfs of its own.
        with hold(os.path.join(os.path.dirname(prefix), facts.MAKING_SLOT),
                  limit=facts.PREFIX_LIMIT, what="another prefix's making"):
            failure = boot(first_start(wine), aside)
        if failure is not None:
            raise CannotMake(f"could not make the Wine prefix {prefix}"
                             + (f": {failure}" if failure else ""))
        try:
            handback.require(aside, USED)
        except handback.Refused as refused:
            raise CannotMake(f"could not make the Wine prefix {prefix}: Wine left {refused}")
        if handback.lstat(aside, "drive_c/windows") is None:
            raise CannotMake(f"could not make the Wine prefix {prefix}: "
                             f"{FIRST_START[WINDOWS_MISSING]}")
        others = cache.walked(aside)[2]
        if others:
            raise CannotMake(f"could not make the Wine prefix {prefix}: Wine left "
                             f"{os.path.join(aside, others[0])}, which is neither a file, a "
                             "folder nor a link")
        lines = [MADE]
        kernel32 = handback.lstat(aside, "drive_c/windows/syswow64/kernel32.dll")
        if kernel32 and stat.S_ISREG(kernel32.st_mode):
            lines.append(facts.SIDE_32)
        # A Wine that the user brought: its version, its wine.inf and what a
        # run sees of it, by which a later run tells that it is gone, changed
        # or another.
        lines += identity(wine)
        handback.write(aside, facts.PREFIX_STAMP, ("\n".join(lines) + "\n").encode(
            "utf-8", errors="surrogateescape"), 0o644)
        cache.write_record(aside, [], [], whole=True)
        cache.rename_in(aside, prefix, held=True, old=old)
    except OSError as error:
        raise CannotMake(f"could not keep the Wine prefix {prefix}: {error}")
    finally:
        for left in (aside, old):
            shutil.rmtree(left, ignore_errors=True)


def sweep_leftovers(prefix):
    """Removes what a making of prefix that was killed left beside it (the
    folder being made, or the one that it replaced), unless a run holds the
    prefix (a making holds it alone)."""
    leftovers = [left for left in (prefix + ".new", prefix + ".old") if os.path.lexists(left)]
    if not leftovers:
        return
    held = cache.alone(prefix)
    if held is None:
        return
    with held:
        for left in leftovers:
            shutil.rmtree(left, ignore_errors=True)


def user_prefixes(parent):
    """The prefixes in parent of Wines that the user brought."""
    return sorted(path for path in glob.glob(os.path.join(glob.escape(parent),
                                                          facts.USER_PREFIX + "*"))
                  if USER_PREFIX_NAME.fullmatch(os.path.basename(path)) and os.path.isdir(path))


def gone(prefix):
    """Whether the Wine that the user brought and that made prefix is gone
    or was changed (its wine.inf, which its stamp names, is not the one that
    made the prefix); a prefix that says nothing of it is gone too."""
    lines = stamp_lines(prefix)
    if lines is None or not any(line.startswith(SEEN) for line in lines):
        # No stamp, or one of the form before a stamp named what a run sees
        # of its Wine: such a prefix was named by its Wine's Unix parts alone.
        return True
    inf = next((cache.unescaped(line[len(INF):]) for line in lines if line.startswith(INF)),
               None)
    return inf is None or not current(prefix, inf)


def used(prefix):
    """When a run last started in prefix (its USED_SUFFIX file's time)."""
    try:
        return os.stat(prefix + facts.USED_SUFFIX).st_mtime
    except OSError:
        return 0


def sweep_user_prefixes(parent, keep):
    """Removes the prefixes in parent of Wines that the user brought that
    are gone or changed (gone()), and all but the facts.USER_PREFIXES_KEPT
    most recently used, each only where no run holds it; never keep."""
    found = [prefix for prefix in user_prefixes(parent) if prefix != keep]
    stale = [prefix for prefix in found if gone(prefix)]
    kept = sorted((prefix for prefix in found if prefix not in stale), key=used, reverse=True)
    for prefix in stale + kept[facts.USER_PREFIXES_KEPT - 1:]:
        remove_user_prefix(prefix)


def remove_user_prefix(prefix):
    """Removes the prefix of a Wine that the user brought, and the mark of
    its use, where no run holds it; whether it is gone."""
    if not cache.remove_alone(prefix):
        return False
    try:
        os.remove(prefix + facts.USED_SUFFIX)
    except OSError:
        pass
    return True


def enter(wine, prefix, boot, held, root=None):
    """wine's prefix, made first where it is not whole (make()), and checked
    against its record; held shared (added to held) until the run ends, so
    that a making waits for it. For a Wine that the user brought, the run's
    start is marked beside it, and the prefixes of such Wines that are not
    kept are removed (sweep_user_prefixes())."""
    sweep_leftovers(prefix)

    def made():
        with hold(prefix):
            make(wine, prefix, boot, root)
    try:
        cache.use(kind(wine, root), prefix, made, held)
    except (cache.CannotUse, cache.Unheld) as error:
        raise CannotMake(str(error))
    if wine.version:
        with open(prefix + facts.USED_SUFFIX, "w"):
            pass
        sweep_user_prefixes(os.path.dirname(prefix), prefix)
    return prefix


def copy(prefix):
    """A copy of prefix in TMPDIR for one run: the folder that holds it, and
    the open folder, whose lock says that a run holds it until it is closed.
    The caller removes it (remove_copy())."""
    try:
        folder, descriptor = cache.held_folder(tempfile.gettempdir(), COPY)
    except OSError as error:
        raise CannotMake(f"cannot make a copy of the Wine prefix in {tempfile.gettempdir()}: "
                         f"{error.strerror}")
    try:
        # As what a Wine wrote: a prefix that a run without a sandbox made
        # was written by Wine's code with every right of the user's.
        handback.copy(prefix, os.path.join(folder, "prefix"), facts.ENTRY_FILE_LIMIT)
    except OSError as error:
        cache.let_go(folder, descriptor)
        raise CannotMake(f"could not copy the Wine prefix {prefix} into {folder}: {error}")
    return folder, descriptor


remove_copy = cache.let_go


def keep_server_in(prefix, folder):
    """Has Debian's Wine keep its server's folder for prefix, which no other
    run uses, in folder: left to itself, the server makes one in /tmp and
    leaves it there. Once the run has ended, the caller calls
    let_server_go() and removes folder (after a run that was killed, the
    next run removes it). Other Wines never read the file. Raises OSError."""
    let_server_go(prefix)
    # Both resolved, so that the path from one to the other holds where
    # either is reached through a link.
    path = os.path.relpath(os.path.join(os.path.realpath(folder), "wineserver"),
                           os.path.realpath(facts.WINE_SERVER_BASE))
    handback.write(prefix, facts.WINE_SERVER_NAMED, os.fsencode(path), 0o400)


def let_server_go(prefix):
    """Removes the name of the server's folder from prefix, so that a
    prefix made by a run that keep_server_in() served never names the run's
    folder: the server of each later run makes one of its own."""
    try:
        os.remove(os.path.join(prefix, facts.WINE_SERVER_NAMED))
    except FileNotFoundError:
        pass
