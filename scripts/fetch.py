#!/usr/bin/python3
"""Fetches from Debian 12's archive and keeps what it fetched in the per-user
cache: apt with a private configuration (the host's sources and state stay as
they are; signatures and hashes are checked as apt checks them, against
Debian's archive keyring alone), and qemu-i386 from Debian 12's backports.

The cache is the user's alone: its folders are made 0700, and one that is
owned by another user, or that another user may write, is refused. An entry
appears whole or not at all: it is made in a work folder beside its place,
with a record of what it holds (the package, its version and the SHA-256 of
the .deb that apt checked; each file's SHA-256), and renamed into place. Each
file is checked against the record before it is used."""
import glob
import hashlib
import os
import pwd
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

import cli
import locks
import platforms

RECORD = "RECORD"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


class CannotFetch(Exception):
    """What could not be fetched or used, and what to do, in one line."""


def say(line):
    """One line on standard error, in the name of the command that fetches."""
    print(f"{os.path.basename(sys.argv[0])}: {line}", file=sys.stderr)


def check_owned(path):
    """Refuses a folder of the cache that is not the caller's (or root's) or
    that someone else may write to, the rule that ssh applies to its files."""
    status = os.stat(path)
    if status.st_uid not in (os.getuid(), 0):
        try:
            owner = pwd.getpwuid(status.st_uid).pw_name
        except KeyError:
            owner = f"user {status.st_uid}"
        raise CannotFetch(f"{path} belongs to {owner}, not to you; set XDG_CACHE_HOME to a "
                          "folder of your own")
    if status.st_mode & 0o022 and status.st_uid == os.getuid():
        raise CannotFetch(f"{path} may be written by others; run: chmod 700 {shlex.quote(path)}")
    if status.st_mode & 0o022:
        raise CannotFetch(f"{path} may be written by others than its owner, root; set "
                          "XDG_CACHE_HOME to a folder of your own")


def cache_folder(*names):
    """A folder of the cache, made 0700 where missing, each folder on the way
    from the cache down checked as check_owned checks it."""
    path = platforms.cache()
    try:
        os.makedirs(path, mode=0o700, exist_ok=True)
        check_owned(path)
        for name in names:
            path = os.path.join(path, name)
            os.makedirs(path, mode=0o700, exist_ok=True)
            check_owned(path)
    except OSError as error:
        raise CannotFetch(f"cannot use the cache folder {path}: {error.strerror}; set "
                          "XDG_CACHE_HOME to a folder that you can write")
    return path


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_record(folder, packages, names, record=RECORD):
    """Writes an entry's record: a line "package NAME VERSION SHA256" for each
    of packages (the SHA-256 of what apt fetched and checked, or "-" where
    apt kept none), and "file SHA256 NAME" for each of names, paths in
    folder."""
    lines = [f"package {' '.join(package)}" for package in packages]
    lines += [f"file {sha256(os.path.join(folder, name))} {name}" for name in names]
    path = os.path.join(folder, record)
    with open(path + ".new", "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(path + ".new", path)


def read_record(folder, record=RECORD):
    """The files' hashes that an entry's record holds, by name; None when it
    has none."""
    try:
        with open(os.path.join(folder, record), encoding="ascii") as f:
            lines = [line.split() for line in f]
    except OSError:
        return None
    return {words[2]: words[1] for words in lines if words[:1] == ["file"] and len(words) == 3}


def check_entry(folder, names, record=RECORD):
    """Checks that an entry is the caller's and holds each of names as its
    record says; raises CannotFetch naming the first file that does not."""
    check_owned(folder)
    hashes = read_record(folder, record)
    if hashes is None:
        raise CannotFetch(f"{folder} has no record of what it holds")
    for name in names:
        path = os.path.join(folder, name)
        if name not in hashes:
            raise CannotFetch(f"{path} is not in its entry's record")
        try:
            if sha256(path) != hashes[name]:
                raise CannotFetch(f"{path} does not match its record")
        except OSError:
            raise CannotFetch(f"{path} is missing from its entry")


def debian12_archive():
    """Debian 12's archive, as the host's apt sources name it; never written
    down."""
    listed = subprocess.run(["apt-get", "indextargets", "--format",
                             "$(REPO_URI) $(TARGET_OF) $(CODENAME)"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    for line in listed.splitlines():
        words = line.split()
        if len(words) == 3 and words[1] == "deb" and words[2] == "bookworm":
            return words[0]
    return None


def private_apt(work, kind, suite):
    """apt's options for a configuration of its own in work, with one source
    (kind "deb" or "deb-src", suite of Debian 12's archive) signed by Debian's
    archive keyring, which leaves the host's sources and state as they are.
    The rest of the host's apt configuration holds, which says how to reach
    the archive."""
    archive = debian12_archive()
    if archive is None:
        raise CannotFetch("the host's apt sources name no Debian 12 archive")
    for folder in ("lists/partial", "archives/partial"):
        os.makedirs(os.path.join(work, folder), exist_ok=True)
    with open(os.path.join(work, "sources.list"), "w", encoding="ascii") as f:
        f.write(f"{kind} [signed-by={KEYRING}] {archive} {suite} main\n")
    options = {"Dir::Etc::SourceList": os.path.join(work, "sources.list"),
               "Dir::Etc::SourceParts": "/nonexistent",
               "Dir::State::Lists": os.path.join(work, "lists"), "Dir::Cache": work,
               "Debug::NoLocking": "true", "APT::Sandbox::User": pwd.getpwuid(os.getuid())[0]}
    return [word for name, value in options.items() for word in ("-o", f"{name}={value}")]


def version_key(version):
    return tuple(int(part) for part in version.split(".") if part.isdigit())


QEMU_NAMES = [os.path.basename(name) for name in platforms.QEMU_FILES]
# The name of a qemu-i386 entry: its upstream version, as "10.0.2". The
# fetch's own folders are named otherwise (fetch.*, ask.*).
QEMU_ENTRY = re.compile(r"[0-9]+(\.[0-9]+)*")


def qemu_entries(folder):
    """The names of the qemu-i386 entries in folder, the newest first."""
    return sorted((name for name in os.listdir(folder) if QEMU_ENTRY.fullmatch(name)),
                  key=version_key, reverse=True)


def cached_qemu(folder, held=False):
    """The newest whole qemu-i386 entry of version QEMU_LEAST or later, checked
    against its record. With the fetch's lock held, one that fails the check
    is removed, saying so; without it, it is passed over."""
    for entry in qemu_entries(folder):
        if version_key(entry) < (platforms.QEMU_LEAST,):
            continue
        path = os.path.join(folder, entry)
        try:
            check_entry(path, QEMU_NAMES)
            return os.path.join(path, "qemu-i386")
        except CannotFetch as error:
            if held:
                say(f"{error}; removing the entry, to fetch it again")
                shutil.rmtree(path, ignore_errors=True)
    return None


def run_logged(command, log, **options):
    with open(log, "a") as output:
        return subprocess.run(command, stdout=output, stderr=output, stdin=subprocess.DEVNULL,
                              **options).returncode == 0


def fetch_qemu(folder):
    """Fetches qemu-user from Debian 12's backports into a new entry of
    folder, keeping only qemu-i386 and its binfmt rule; its path."""
    work = tempfile.mkdtemp(prefix="fetch.", dir=folder)
    log = os.path.join(folder, "fetch.log")
    try:
        options = private_apt(work, "deb", "bookworm-backports")
        say(f"fetching qemu-i386 from Debian 12's backports into {folder} (log in {log})")
        with open(log, "w"):
            pass
        for command in (["update"], ["download", platforms.QEMU_PACKAGE]):
            if not run_logged(["apt-get", *options, *command], log, cwd=work):
                raise CannotFetch(f"could not fetch {platforms.QEMU_PACKAGE} from Debian 12's "
                                  f"backports (see {log})")
        debs = glob.glob(os.path.join(work, f"{platforms.QEMU_PACKAGE}_*.deb"))
        if len(debs) != 1:
            raise CannotFetch(f"apt gave no one {platforms.QEMU_PACKAGE} package (see {log})")
        unpacked = os.path.join(work, "unpacked")
        os.mkdir(unpacked)
        if not run_logged(["sh", "-c", 'set -o pipefail 2>/dev/null || true; '
                           'dpkg-deb --fsys-tarfile "$1" | tar -x -C "$2" "${@:3}"', "bash",
                           debs[0], unpacked, *("./" + name for name in platforms.QEMU_FILES)],
                          log, executable="/bin/bash"):
            raise CannotFetch(f"could not unpack {debs[0]} (see {log})")
        sums = subprocess.run(["dpkg-deb", "-I", debs[0], "md5sums"], stdout=subprocess.PIPE,
                              text=True).stdout
        listed = {line.split(None, 1)[1].strip(): line.split()[0] for line in sums.splitlines()
                  if len(line.split()) == 2}
        entry = os.path.join(work, "entry")
        os.mkdir(entry, mode=0o700)
        for name in platforms.QEMU_FILES:
            with open(os.path.join(unpacked, name), "rb") as f:
                if hashlib.md5(f.read()).hexdigest() != listed.get(name):
                    raise CannotFetch(f"{name} does not match its package's md5sums (see {log})")
            os.rename(os.path.join(unpacked, name), os.path.join(entry, os.path.basename(name)))
        version = subprocess.run(["dpkg-deb", "-f", debs[0], "Version"], stdout=subprocess.PIPE,
                                 text=True).stdout.strip()
        said = subprocess.run([os.path.join(entry, "qemu-i386"), "--version"],
                              stdout=subprocess.PIPE, text=True).stdout.split()
        number = said[2] if len(said) > 2 and said[1] == "version" else ""
        if version_key(number) < (platforms.QEMU_LEAST,):
            raise CannotFetch(f"{platforms.QEMU_PACKAGE} from Debian 12's backports gave no "
                              f"qemu-i386 of version {platforms.QEMU_LEAST} or later (see {log})")
        write_record(entry, [(platforms.QEMU_PACKAGE, version, sha256(debs[0]))], QEMU_NAMES)
        kept = os.path.join(folder, number)
        if os.path.exists(kept):
            # The same upstream version, packaged anew: the older goes once
            # the newer is in place.
            os.rename(kept, os.path.join(work, "older"))
        os.rename(entry, kept)
        # The new entry is whole: older ones go, and so do what failed fetches
        # left, since no other fetch runs while this one holds the lock.
        for other in os.listdir(folder):
            if other != number and (QEMU_ENTRY.fullmatch(other) or other.startswith("fetch.")):
                shutil.rmtree(os.path.join(folder, other), ignore_errors=True)
        return os.path.join(kept, "qemu-i386")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def hold_fetch(folder):
    """The lock of a fetch into qemu's folder, held: one at a time."""
    return locks.hold(os.path.join(folder, "fetch"), "the fetch of qemu-i386")


def qemu_i386():
    """A whole qemu-i386 of version QEMU_LEAST or later from the cache's qemu/,
    fetched from Debian 12's backports on first use. Needs no privilege."""
    folder = cache_folder(platforms.CACHE_ENTRIES["qemu"])
    found = cached_qemu(folder)
    if found:
        return found
    try:
        held = hold_fetch(folder)
    except locks.Busy as busy:
        raise CannotFetch(str(busy))
    with held:
        # Another run may have fetched it while this one waited.
        return cached_qemu(folder, held=True) or fetch_qemu(folder)


# How often scripts/run asks the archive whether a newer qemu-i386 is there.
UPDATE_EVERY = 24 * 60 * 60


def recorded_version(entry):
    """The package version that an entry's record names, or None."""
    try:
        with open(os.path.join(entry, RECORD), encoding="ascii") as f:
            return next((line.split()[2] for line in f if line.startswith("package ")), None)
    except (OSError, IndexError):
        return None


def update_qemu():
    """At most once every UPDATE_EVERY seconds, asks Debian 12's backports for
    the version of qemu-user; when it is newer than the cached one, fetches
    it as a new entry, keeping the older until the new one is whole. When the
    archive cannot be reached, the cached one stays, and one line says so."""
    folder = cache_folder(platforms.CACHE_ENTRIES["qemu"])
    asked = os.path.join(folder, "asked")
    try:
        if time.time() - os.stat(asked).st_mtime < UPDATE_EVERY:
            return
    except OSError:
        pass
    current = cached_qemu(folder)
    if not current:
        return
    with open(asked, "w"):
        pass
    work = tempfile.mkdtemp(prefix="ask.", dir=folder)
    try:
        options = private_apt(work, "deb", "bookworm-backports")
        shown = subprocess.run(["apt-get", *options, "update"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL).returncode == 0 and subprocess.run(
            ["apt-cache", *options, "show", "--no-all-versions", platforms.QEMU_PACKAGE],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        newest = next((line.split()[1] for line in (shown or "").splitlines()
                       if line.startswith("Version: ")), None)
        if newest is None:
            say("could not ask Debian 12's backports for a newer qemu-i386; keeping the one in "
                "the cache")
            return
        older = recorded_version(os.path.dirname(current))
        if older and subprocess.run(["dpkg", "--compare-versions", newest, "gt", older],
                                    stderr=subprocess.DEVNULL).returncode != 0:
            return
    except CannotFetch as error:
        say(f"{error}; keeping the qemu-i386 in the cache")
        return
    finally:
        shutil.rmtree(work, ignore_errors=True)
    try:
        held = hold_fetch(folder)
    except locks.Busy:
        return
    with held:
        try:
            fetch_qemu(folder)
        except CannotFetch as error:
            say(f"{error}; keeping the qemu-i386 in the cache")


def binfmt_rule(qemu):
    """The binfmt_misc rule that has qemu start 32-bit Linux programs: the
    magic and mask of its package's own rule, with qemu itself opened when
    the rule is registered (F), so that it serves in any mount namespace."""
    # A rule's fields are parted by ":" and the rule ends at a line break.
    if any(mark in qemu for mark in (":", "\n")):
        raise CannotFetch(f"the cache's path {qemu!r} holds a ':' or a line break, which a "
                          "binfmt_misc rule cannot hold; set XDG_CACHE_HOME to a folder "
                          "whose path has neither")
    with open(os.path.join(os.path.dirname(qemu), "qemu-i386.conf"), encoding="ascii") as f:
        fields = f.read().strip().split(":")
    return f":glsharecheck-i386:M::{fields[4]}:{fields[5]}:{qemu}:F"


def main(arguments):
    parser = cli.Parser(prog="fetch.py", description="Fetches from Debian 12's archive and keeps "
                        "it, for the shell scripts: the archive's address (archive), apt's "
                        "options for a private configuration with one source, one a line "
                        "(private-apt), the path of a whole qemu-i386, fetched on first use "
                        "(qemu-i386), and the record of an entry of the cache, written (record) "
                        "or checked (check).")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("archive")
    apt = commands.add_parser("private-apt")
    apt.add_argument("work")
    apt.add_argument("kind", choices=("deb", "deb-src"))
    apt.add_argument("suite")
    commands.add_parser("qemu-i386")
    record = commands.add_parser("record", help="writes the record of an entry of FOLDER")
    check = commands.add_parser("check", help="checks FILES of an entry against its record")
    for command in (record, check):
        command.add_argument("folder")
        command.add_argument("--record", default=RECORD, help="the record's path in FOLDER")
        command.add_argument("--package", nargs=3, action="append", default=[],
                             metavar=("NAME", "VERSION", "SHA256"))
        command.add_argument("files", nargs="+")
    parsed = parser.parse_args(arguments)
    try:
        if parsed.command == "archive":
            archive = debian12_archive()
            if archive is None:
                raise CannotFetch("the host's apt sources name no Debian 12 archive")
            print(archive)
        elif parsed.command == "private-apt":
            print("\n".join(private_apt(parsed.work, parsed.kind, parsed.suite)))
        elif parsed.command == "record":
            write_record(parsed.folder, parsed.package, parsed.files, parsed.record)
        elif parsed.command == "check":
            check_entry(parsed.folder, parsed.files, parsed.record)
        else:
            print(qemu_i386())
    except CannotFetch as error:
        print(f"fetch.py: {error}", file=sys.stderr)
        return platforms.Exit.CANNOT
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
