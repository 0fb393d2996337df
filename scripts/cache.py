#!/usr/bin/python3
"""The per-user cache that every clone shares: the WoW64 root, the Wine
prefixes, qemu-i386, Mesa's WGL and the builds of a tree that cannot be
written.

The cache is the user's alone: its folders are made 0700, and one that is
owned by another user, or that another user may write, is refused. An entry
appears whole or not at all: it is made in a work folder beside its place,
with a record of what it holds (the packages it came from; each file's
SHA-256), and renamed into place. Each file is checked against the record
before it is used.

As a command, it writes or checks an entry's record, for the shell scripts."""
import hashlib
import os
import pwd
import shlex
import sys

import cli
import facts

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


def lock_of(folder):
    """The lock that a run holds while it uses folder, or makes it."""
    return folder + facts.LOCK_SUFFIX


def check_owned(path):
    """Refuses a folder of the cache that is not the caller's (or root's) or
    that someone else may write to, the rule that ssh applies to its files."""
    status = os.stat(path)
    if status.st_uid not in (os.getuid(), 0):
        try:
            owner = pwd.getpwuid(status.st_uid).pw_name
        except KeyError:
            owner = f"user {status.st_uid}"
        raise CannotUse(f"{path} belongs to {owner}, not to you; set XDG_CACHE_HOME to a "
                        "folder of your own")
    if status.st_mode & 0o022 and status.st_uid == os.getuid():
        raise CannotUse(f"{path} may be written by others; run: chmod 700 {shlex.quote(path)}")
    if status.st_mode & 0o022:
        raise CannotUse(f"{path} may be written by others than its owner, root; set "
                        "XDG_CACHE_HOME to a folder of your own")


def folder(*names):
    """A folder of the cache, made 0700 where missing, each folder on the way
    from the cache down checked as check_owned checks it."""
    path = cache()
    try:
        os.makedirs(path, mode=0o700, exist_ok=True)
        check_owned(path)
        for name in names:
            path = os.path.join(path, name)
            os.makedirs(path, mode=0o700, exist_ok=True)
            check_owned(path)
    except OSError as error:
        raise CannotUse(f"cannot use the cache folder {path}: {error.strerror}; set "
                        "XDG_CACHE_HOME to a folder that you can write")
    return path


def hand_on():
    """The cache's folder, checked, and handed on to what this command
    starts."""
    os.environ[CACHE_SETTING] = folder()
    return os.environ[CACHE_SETTING]


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_record(entry, packages, names, record=facts.RECORD):
    """Writes an entry's record: a line "package NAME VERSION SHA256" for each
    of packages (the SHA-256 of what apt fetched and checked, or "-" where
    apt kept none), and "file SHA256 NAME" for each of names, paths in
    entry."""
    lines = [f"package {' '.join(package)}" for package in packages]
    lines += [f"file {sha256(os.path.join(entry, name))} {name}" for name in names]
    path = os.path.join(entry, record)
    with open(path + ".new", "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(path + ".new", path)


def read_record(entry, record=facts.RECORD):
    """The files' hashes that an entry's record holds, by name; None when it
    has none."""
    try:
        with open(os.path.join(entry, record), encoding="ascii") as f:
            lines = [line.split() for line in f]
    except OSError:
        return None
    return {words[2]: words[1] for words in lines if words[:1] == ["file"] and len(words) == 3}


def recorded_version(entry, record=facts.RECORD):
    """The version of the first package that an entry's record names, or
    None."""
    try:
        with open(os.path.join(entry, record), encoding="ascii") as f:
            return next((line.split()[2] for line in f if line.startswith("package ")), None)
    except (OSError, IndexError):
        return None


def check_entry(entry, names, record=facts.RECORD):
    """Checks that an entry is the caller's and holds each of names as its
    record says; raises CannotUse naming the first file that does not."""
    check_owned(entry)
    hashes = read_record(entry, record)
    if hashes is None:
        raise CannotUse(f"{entry} has no record of what it holds")
    for name in names:
        path = os.path.join(entry, name)
        if name not in hashes:
            raise CannotUse(f"{path} is not in its entry's record")
        try:
            if sha256(path) != hashes[name]:
                raise CannotUse(f"{path} does not match its record")
        except OSError:
            raise CannotUse(f"{path} is missing from its entry")


def main(arguments):
    parser = cli.Parser(prog="cache.py", description="Writes the record of an entry of the "
                        "cache (record), or checks files of an entry against it (check), for "
                        "the shell scripts.")
    commands = parser.add_subparsers(dest="command", required=True)
    record = commands.add_parser("record", help="writes the record of the entry FOLDER")
    check = commands.add_parser("check", help="checks FILES of the entry FOLDER against its "
                                "record")
    for command in (record, check):
        command.add_argument("folder")
        command.add_argument("--record", default=facts.RECORD,
                             help="the record's path in FOLDER")
        command.add_argument("files", nargs="+")
    record.add_argument("--package", nargs=3, action="append", default=[],
                        metavar=("NAME", "VERSION", "SHA256"))
    parsed = parser.parse_args(arguments)
    try:
        if parsed.command == "record":
            write_record(parsed.folder, parsed.package, parsed.files, parsed.record)
        else:
            check_entry(parsed.folder, parsed.files, parsed.record)
    except (CannotUse, OSError) as error:
        print(f"cache.py: {error}", file=sys.stderr)
        return facts.Exit.CANNOT
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
