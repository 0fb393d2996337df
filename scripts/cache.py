"""The per-user cache that every clone shares: the WoW64 root, the Wine
prefixes, qemu-i386, Mesa's WGL and the builds of a tree that cannot be
written.

The cache is the user's alone: its folders are made 0700, and one that is
owned by another user, or that another user may write, is refused. An entry
appears whole or not at all: it is made in a work folder beside its place,
with a record of what it holds (the packages it came from; each file's
SHA-256), and renamed into place. Each file is checked against the record
before it is used."""
import fcntl
import hashlib
import os
import urllib.parse
import pwd
import shlex
import stat

import facts
import handback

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


def check_before_use(entry, names, stamp, what, held, record=facts.RECORD, whole=False):
    """Checks names of entry, or whole, every file and link, against its
    record (check_entry()) before a run uses it; held is the entry's lock,
    which the caller holds. One that does not match is taken out of use by
    its stamp, where the lock can be held alone, so that the next run makes
    it again; then CannotUse is raised, saying so; what names the entry."""
    try:
        check_entry(entry, names, record, whole, besides=(stamp,) if whole else ())
    except CannotUse as error:
        try:
            # Held alone for the while, whether the caller held it shared or not.
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise CannotUse(f"{error}; the first run that finds no other run using it makes "
                            f"{what} again")
        try:
            os.remove(os.path.join(entry, stamp))
        except OSError:
            pass
        raise CannotUse(f"{error}; the next run makes {what} again")
