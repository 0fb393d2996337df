"""The per-user cache that every clone shares: the WoW64 root, the Wine
prefixes, qemu-i386, Mesa's WGL and the builds of a tree that cannot be
written.

The cache is the user's alone: its folders are made 0700, and one that is
owned by another user, or that another user may write, is refused. An entry
appears whole or not at all: it is made in a work folder beside its place,
with a record of what it holds (the packages it came from; each file's
SHA-256), and renamed into place. Each file is checked against the record
before it is used."""
import contextlib
import fcntl
import hashlib
import os
import shutil
import urllib.parse
import pwd
import shlex
import stat
from dataclasses import dataclass
from typing import Callable, Optional

import facts
import handback
import locks

# The variable through which a command hands the cache's folder to what it
# starts; the shell scripts read it too.
CACHE_SETTING = "GLSHARECHECK_CACHE"


class CannotUse(Exception):
    """A folder of the cache that cannot be used, and what to do, in one
    line."""


def cache(environment=None):
    """The cache's folder: the one handed on, or glsharecheck/ in the user's
    XDG cache folder."""
    environment = os.environ if environment is None else environment
    if environment.get(CACHE_SETTING):
        return environment[CACHE_SETTING]
    base = environment.get("XDG_CACHE_HOME") or os.path.join(
        environment.get("HOME") or os.path.expanduser("~"), ".cache")
    return os.path.join(base, "glsharecheck")


def in_cache(entry, environment=None):
    """The path of an entry of facts.CACHE_ENTRIES."""
    return os.path.join(cache(environment), facts.CACHE_ENTRIES[entry])


def prefix_of(wine, environment=None):
    """The path of wine's prefix."""
    return os.path.join(cache(environment), wine.prefix)


def owner_of(status):
    try:
        return pwd.getpwuid(status.st_uid).pw_name
    except KeyError:
        return f"user {status.st_uid}"


def check_owned(path):
    """Refuses a folder of the cache that is not the caller's (or root's) or
    that someone else may write to, the rule that ssh applies to its files."""
    status = os.stat(path)
    if status.st_uid not in (os.getuid(), 0):
        raise CannotUse(f"{path} belongs to {owner_of(status)}, not to you; set XDG_CACHE_HOME "
                        "to a folder of your own")
    if status.st_mode & 0o022 and status.st_uid == os.getuid():
        raise CannotUse(f"{path} may be written by others; run: chmod 700 {shlex.quote(path)}")
    if status.st_mode & 0o022:
        raise CannotUse(f"{path} may be written by others than its owner, root; set "
                        "XDG_CACHE_HOME to a folder of your own")


def folders_to(path):
    """Every folder from / down to path, as written and with links resolved."""
    found = []
    for whole in (os.path.abspath(path), os.path.realpath(path)):
        parts = whole.split(os.sep)
        found += [os.sep.join(parts[:end]) or os.sep for end in range(1, len(parts) + 1)]
    return list(dict.fromkeys(found))


def check_chain(path, what=None):
    """Refuses path unless every folder from / down to it that is there
    belongs to the caller or to root, and may be written by nobody else, but
    root's with the sticky bit (as /tmp): otherwise another user could put
    something else in its place between a check and a use. what names what
    path holds, where it is not the cache."""
    held = f"the cache {path}" if what is None else what
    advice = ("set XDG_CACHE_HOME to a folder " if what is None else
              "a run trusts what it loads from there: move it to a folder ")
    for folder in folders_to(path):
        try:
            status = os.stat(folder)
        except FileNotFoundError:
            continue
        if status.st_uid not in (os.getuid(), 0):
            raise CannotUse(f"{folder} belongs to {owner_of(status)}, not to you, and holds "
                            f"{held}; {advice}of your own")
        sticky = status.st_uid == 0 and status.st_mode & stat.S_ISVTX
        if status.st_mode & 0o022 and not sticky:
            raise CannotUse(f"{folder} may be written by others, and holds {held}; "
                            f"{advice}that only you may write")


def folder(*names):
    """A folder of the cache, made 0700 where missing, each folder on the way
    from / to the cache checked as check_chain checks it, before and after
    the missing ones are made, and from the cache down as check_owned does;
    one of the caller's that others may read or enter is made 0700."""
    path = cache()
    try:
        check_chain(os.path.dirname(path))
        for name in [None, *names]:
            path = os.path.join(path, name) if name else path
            os.makedirs(path, mode=0o700, exist_ok=True)
            check_owned(path)
            if os.stat(path).st_uid == os.getuid():
                os.chmod(path, 0o700)
        # Again, now that the folders that were missing have been made, by
        # this run or by another meanwhile.
        check_chain(path)
    except OSError as error:
        raise CannotUse(f"cannot use the cache folder {path}: {error.strerror}; set "
                        "XDG_CACHE_HOME to a folder that you can write")
    return path


def hand_on():
    """The cache's folder, checked, and handed on to what this command
    starts."""
    os.environ[CACHE_SETTING] = folder()
    return os.environ[CACHE_SETTING]


def log_file(path):
    """path, made or emptied and opened for writing in binary, never through
    a link planted in its place."""
    return open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW
                        | os.O_CLOEXEC, 0o644), "wb")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def escaped(name):
    """A path as a record holds it: any byte that a file name may hold,
    spaces and line breaks among them, survives as %XX."""
    return urllib.parse.quote(os.fsencode(name), safe="/")


def unescaped(word):
    return os.fsdecode(urllib.parse.unquote_to_bytes(word))


def walked(entry):
    """Every regular file and every symbolic link of entry, as paths in it,
    the links with what they name, and every entry of another kind (a FIFO,
    a socket, a device), found without following a link."""
    files, found, others = [], {}, []
    for name, status in handback.walk(entry):
        if stat.S_ISREG(status.st_mode):
            files.append(name)
        elif stat.S_ISLNK(status.st_mode):
            found[name] = handback.readlink(entry, name)
        elif not stat.S_ISDIR(status.st_mode):
            others.append(name)
    return files, found, others


def regular_files(entry, record=facts.RECORD, besides=()):
    """Every regular file of entry but its record and besides, as paths in
    it."""
    return [name for name in walked(entry)[0] if name not in (record, record + ".new", *besides)]


def links(entry):
    """Every symbolic link of entry, as a path in it, with what it names."""
    return walked(entry)[1]


def write_record(entry, packages, names, record=facts.RECORD, whole=False):
    """Writes an entry's record: a line "package NAME VERSION SHA256" for each
    of packages (the SHA-256 of what apt fetched and checked, or "-" where
    apt kept none), and "file SHA256 NAME" for each of names, paths in
    entry; whole, for every regular file of entry, the first line saying
    so, and "link TARGET NAME" for every symbolic link. It is written new,
    never through a link left in its place, and renamed into place."""
    lines = [facts.RECORD_WHOLE] if whole else []
    lines += [f"package {' '.join(package)}" for package in packages]
    names = regular_files(entry, record) if whole else names
    lines += [f"file {handback.sha256(entry, name, facts.ENTRY_FILE_LIMIT)} {escaped(name)}"
              for name in names]
    if whole:
        lines += [f"link {escaped(target)} {escaped(name)}"
                  for name, target in sorted(links(entry).items())]
    handback.write(entry, record + ".new", ("\n".join(lines) + "\n").encode("ascii"), 0o644)
    handback.rename(entry, record + ".new", record)


def record_lines(entry, record=facts.RECORD):
    """The lines of an entry's record, each split into its words; None when
    it has none (or one that is no regular file, or too large)."""
    try:
        text = handback.read(entry, record, facts.RECORD_LIMIT).decode("ascii")
    except (OSError, UnicodeDecodeError):
        return None
    return [line.split() for line in text.splitlines()]


def hashes_in(lines):
    """The files' hashes that a record's lines (record_lines()) hold, by
    name."""
    return {unescaped(words[2]): words[1] for words in lines
            if words[:1] == ["file"] and len(words) == 3}


def links_in(lines):
    """The symbolic links that a whole record's lines hold, with what each
    names."""
    return {unescaped(words[2]): unescaped(words[1]) for words in lines
            if words[:1] == ["link"] and len(words) == 3}


def read_record(entry, record=facts.RECORD):
    """The files' hashes that an entry's record holds, by name; None when it
    has none."""
    lines = record_lines(entry, record)
    return None if lines is None else hashes_in(lines)


def recorded_whole(entry, record=facts.RECORD):
    """Whether entry's record holds every regular file of it, by its first
    line alone: a record of a root's thousands of files is not read whole
    for that."""
    try:
        first = handback.head(entry, record, facts.RECORD_LIMIT, 4096).split(b"\n", 1)[0]
    except OSError:
        return False
    return says_whole([first.decode("ascii", errors="replace").split()])


def says_whole(lines):
    """Whether a record's lines (record_lines()) begin with the line that
    says that it holds every regular file of its entry."""
    return lines[:1] == [[facts.RECORD_WHOLE]]


def recorded_version(entry, record=facts.RECORD):
    """The version of the first package that an entry's record names, or
    None."""
    return next((words[2] for words in record_lines(entry, record) or []
                 if words[:1] == ["package"] and len(words) > 2), None)


def check_entry(entry, names, record=facts.RECORD, whole=False, besides=()):
    """Checks that an entry is the caller's and holds each of names as its
    record says, or, whole, every file that it records, and no other regular
    file but those besides; raises CannotUse naming the first file that does
    not."""
    check_owned(entry)
    lines = record_lines(entry, record)
    if lines is None or whole and not says_whole(lines):
        raise CannotUse(f"{entry} has no record of what it holds")
    hashes = hashes_in(lines)
    if whole:
        names = sorted(hashes)
        files, found, others = walked(entry)
        if others:
            raise CannotUse(f"{os.path.join(entry, others[0])} is neither a file, a folder nor "
                            "a link, which no entry holds")
        unknown = sorted(set(files) - set(hashes) - {record, record + ".new", *besides})
        if unknown:
            raise CannotUse(f"{os.path.join(entry, unknown[0])} is not in its entry's record")
        recorded = links_in(lines)
        for name in sorted(set(recorded) | set(found)):
            if recorded.get(name) != found.get(name):
                raise CannotUse(f"{os.path.join(entry, name)} is not the link that its entry's "
                                "record holds")
    for name in names:
        path = os.path.join(entry, name)
        if name not in hashes:
            raise CannotUse(f"{path} is not in its entry's record")
        try:
            if handback.sha256(entry, name, facts.ENTRY_FILE_LIMIT) != hashes[name]:
                raise CannotUse(f"{path} does not match its record")
        except handback.Refused as refused:
            raise CannotUse(str(refused))
        except OSError:
            raise CannotUse(f"{path} is missing from its entry")


# Every lock of the harness is taken through here, on the cache's entries
# and on the folders that a run holds while it lasts (locks.py's mechanism).
Unheld = locks.Unheld
held_folder = locks.held_folder
let_go = locks.let_go


class Held(contextlib.ExitStack):
    """What a run holds until it ends (the locks of the entries it uses,
    their descriptors, its copies), let go of in the reverse order when it
    is left, however it is left."""

    def append(self, held):
        """Holds held, a file or anything else that closes on leaving, until
        the run ends."""
        return self.enter_context(held)


def hold(folder, what, shared=False, limit=facts.LOCK_LIMIT):
    """The lock of folder, held (shared, or alone) until the returned file
    is closed; raises Unheld, naming what waited and who holds it."""
    return locks.hold(folder, what, shared, limit)


def alone(folder):
    """The lock of folder held alone, or None at once where a run holds it."""
    return locks.alone(folder)


def remove_alone(folder):
    """Removes folder under its lock held alone; whether it is gone."""
    return locks.remove_alone(folder)


# The life of every entry of the cache, whatever its kind (docs/harness.md,
# "The cache's entries"):
#   found      the kind's entries, best first (Kind.found), the first that its
#              rule takes (Kind.usable) and that holds what its record says;
#   made       under the kind's making lock held alone: found again, else made
#              aside, recorded, renamed in, and the rest settled (what is not
#              kept goes, where no run holds it);
#   used       held shared until the run ends, then checked before use
#              (Kind.checked, or all that its record holds);
#   taken out  of use by the kind's rule: a stamped kind loses its stamp, so
#              that the next run makes it again; any other is removed whole,
#              where no run holds it.
@dataclass(frozen=True)
class Kind:
    """What differs between the kinds of entry of the cache: what a line
    calls one; its entries, best first; its record; its stamp, if it is
    taken out of use by one; whether its record holds every file and link;
    the files checked before each use (None: all that its record holds);
    how one that was removed comes again; its rule; and its tidying, which
    removes what it does not keep (leftovers, entries that are gone) where
    no run holds them and gives the lines that say so."""
    what: str
    found: Callable[[], list]
    record: str = facts.RECORD
    stamp: Optional[str] = None
    whole: bool = False
    checked: Optional[tuple] = None
    again: str = "made"
    usable: Callable[[str], bool] = lambda entry: True
    tidy: Callable[[], list] = lambda: []


def check(kind, entry, names=None):
    """Checks entry against its record (check_entry()): names, or all that
    its record holds, every file and link where the kind is recorded whole.
    Raises CannotUse naming the first file that does not match."""
    if names is None and kind.whole:
        check_entry(entry, [], kind.record, whole=True,
                    besides=(kind.stamp,) if kind.stamp else ())
    else:
        check_entry(entry, sorted(read_record(entry, kind.record) or {}) if names is None
                    else names, kind.record)


def take_out(kind, entry, held=None):
    """Takes entry out of use by its kind's rule, under its lock held
    alone: held, the caller's own (shared until now), or a lock of its own.
    Whether it was; where a run holds it, it is left as it is."""
    if held is None:
        lock = alone(entry)
        if lock is None:
            return False
    else:
        try:
            # Held alone for the while, whether the caller held it shared or not.
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        lock = None
    try:
        if kind.stamp:
            try:
                os.remove(os.path.join(entry, kind.stamp))
            except OSError:
                pass
        else:
            shutil.rmtree(entry, ignore_errors=True)
    finally:
        if lock:
            lock.close()
    return True


def refusal(kind, entry, error, held=None):
    """error, a fault found in entry, with entry taken out of use
    (take_out()) and what happens next said: the CannotUse to raise."""
    if take_out(kind, entry, held):
        then = (f"the next run makes {kind.what} again" if kind.stamp else
                f"removed it, to be {kind.again} again")
    else:
        then = (f"the first run that finds no other run using it makes {kind.what} again"
                if kind.stamp else "a run uses it, so the first run that finds it unused "
                "removes it")
    return CannotUse(f"{error}; {then}")


def current(kind, faulty=None):
    """The kind's current entry: the first of kind.found() that its rule
    takes and that holds what its record says, or None. One that does not is
    passed over; given faulty, it is taken out of use first and faulty is
    called with the refusal (refusal()), which it may raise."""
    for entry in kind.found():
        if not kind.usable(entry):
            continue
        try:
            check(kind, entry, kind.checked)
            return entry
        except CannotUse as error:
            if faulty is not None:
                faulty(refusal(kind, entry, error))
    return None


def present(kind):
    """Whether the cache holds an entry of kind that its rule takes,
    unchecked: whether a run would find one, rather than make it."""
    return any(kind.usable(entry) for entry in kind.found())


def rename_in(aside, place, held=False, old=None, remove=None):
    """Renames aside, a whole and recorded entry made beside place, to
    place. The entry that was there is renamed to old (place.old unless
    given), under its lock held alone (held: the caller holds it so), and
    removed (by remove, unless given). Whether aside is in place: where a
    run holds the one before, both stay as they are. Raises OSError."""
    old = old or place + ".old"
    remove = remove or (lambda folder: shutil.rmtree(folder, ignore_errors=True))
    lock = None
    if os.path.lexists(place) and not held:
        lock = alone(place)
        if lock is None:
            return False
    try:
        if os.path.lexists(place):
            os.rename(place, old)
        os.rename(aside, place)
    finally:
        if lock:
            lock.close()
    if os.path.lexists(old):
        remove(old)
    return True


def settle(kind, kept):
    """Removes the kind's entries but kept, each where no run holds it: a
    later settling removes those that runs held."""
    for entry in kind.found():
        if entry != kept:
            remove_alone(entry)


def check_before_use(kind, entry, held):
    """Checks entry against its record (check(), Kind.checked) before a run
    uses it; held is its lock, which the caller holds. One that does not
    match is taken out of use (refusal()), and CannotUse says so."""
    try:
        check(kind, entry, kind.checked)
    except CannotUse as error:
        raise refusal(kind, entry, error, held)


def use(kind, entry, make, held):
    """entry, made first by make() where its kind's rule does not take it,
    then held shared until the run ends (its lock added to held), taken by
    the rule again and checked before use. Raises CannotUse, or Unheld."""
    if not kind.usable(entry):
        make()
    lock = hold(entry, kind.what, shared=True)
    held.append(lock)
    if not kind.usable(entry):
        raise CannotUse(f"{kind.what} {entry} was changed while this run waited; run again")
    check_before_use(kind, entry, lock)
    return entry
