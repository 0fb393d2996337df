"""qemu-i386, which starts 32-bit Linux programs where the kernel does not:
Debian 12's backports' qemu-user, fetched into the cache's qemu/ on first
use (fetch.py's private apt), kept as an entry of its own version with its
record, asked at most once a day whether a newer one is there, and the
binfmt_misc rule that has it start them."""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time

import cache
import facts
import fetch
from cache import sha256, write_record
from fetch import CannotFetch, say


def version_key(version):
    return tuple(int(part) for part in version.split(".") if part.isdigit())


QEMU_NAMES = [os.path.basename(name) for name in facts.QEMU_FILES]
# The name of a qemu-i386 entry: its upstream version, as "10.0.2". The
# fetch's own folders are named otherwise (fetch.*, ask.*).
QEMU_ENTRY = re.compile(r"[0-9]+(\.[0-9]+)*")


def qemu_entries(folder):
    """The names of the qemu-i386 entries in folder, the newest first."""
    return sorted((name for name in os.listdir(folder) if QEMU_ENTRY.fullmatch(name)),
                  key=version_key, reverse=True)


def found():
    """The qemu-i386 entries of the cache, the newest first."""
    folder = cache.in_cache("qemu")
    try:
        return [os.path.join(folder, name) for name in qemu_entries(folder)]
    except OSError:
        return []


# An entry of the cache (cache.Kind): named for its upstream version, taken
# from QEMU_LEAST on, checked file by file, removed whole when it fails.
KIND = cache.Kind("qemu-i386", found, checked=tuple(QEMU_NAMES), again="fetched",
                  usable=lambda entry: version_key(os.path.basename(entry)) >= (facts.QEMU_LEAST,))


def cached_qemu(held=False):
    """The newest whole qemu-i386 entry of version QEMU_LEAST or later, checked
    against its record. With the fetch's lock held, one that fails the check
    is removed, saying so; without it, it is passed over."""
    entry = cache.current(KIND, (lambda refused: say(str(refused))) if held else None)
    return entry and os.path.join(entry, "qemu-i386")


def fetch_qemu(folder):
    """Fetches qemu-user from Debian 12's backports into a new entry of
    folder, keeping only qemu-i386 and its binfmt rule; its path."""
    work = tempfile.mkdtemp(prefix="fetch.", dir=folder)
    log = os.path.join(folder, "fetch.log")
    try:
        options = fetch.private_apt(work, "deb", facts.BACKPORTS)
        say(f"fetching qemu-i386 from Debian 12's backports into {folder} (log in {log})")
        with open(log, "w"):
            pass
        for command in (["update"], ["download", facts.QEMU_PACKAGE]):
            if not fetch.run_logged(["apt-get", *options, *command], log, cwd=work):
                raise CannotFetch(f"could not fetch {facts.QEMU_PACKAGE} from Debian 12's "
                                  f"backports (see {log})")
        debs = glob.glob(os.path.join(glob.escape(work), f"{facts.QEMU_PACKAGE}_*.deb"))
        if len(debs) != 1:
            raise CannotFetch(f"apt gave no one {facts.QEMU_PACKAGE} package (see {log})")
        unpacked = os.path.join(work, "unpacked")
        os.mkdir(unpacked)
        if not fetch.run_logged(["sh", "-c", 'set -o pipefail 2>/dev/null || true; '
                           'dpkg-deb --fsys-tarfile "$1" | tar -x -C "$2" "${@:3}"', "bash",
                           debs[0], unpacked, *("./" + name for name in facts.QEMU_FILES)],
                          log, executable="/bin/bash"):
            raise CannotFetch(f"could not unpack {debs[0]} (see {log})")
        sums = subprocess.run(["dpkg-deb", "-I", debs[0], "md5sums"], stdout=subprocess.PIPE,
                              text=True).stdout
        listed = {line.split(None, 1)[1].strip(): line.split()[0] for line in sums.splitlines()
                  if len(line.split()) == 2}
        entry = os.path.join(work, "entry")
        os.mkdir(entry, mode=0o700)
        for name in facts.QEMU_FILES:
            with open(os.path.join(unpacked, name), "rb") as f:
                if hashlib.md5(f.read()).hexdigest() != listed.get(name):
                    raise CannotFetch(f"{name} does not match its package's md5sums (see {log})")
            os.rename(os.path.join(unpacked, name), os.path.join(entry, os.path.basename(name)))
        version = subprocess.run(["dpkg-deb", "-f", debs[0], "Version"], stdout=subprocess.PIPE,
                                 text=True).stdout.strip()
        said = subprocess.run([os.path.join(entry, "qemu-i386"), "--version"],
                              stdout=subprocess.PIPE, text=True).stdout.split()
        number = said[2] if len(said) > 2 and said[1] == "version" else ""
        if version_key(number) < (facts.QEMU_LEAST,):
            raise CannotFetch(f"{facts.QEMU_PACKAGE} from Debian 12's backports gave no "
                              f"qemu-i386 of version {facts.QEMU_LEAST} or later (see {log})")
        write_record(entry, [(facts.QEMU_PACKAGE, version, sha256(debs[0]))], QEMU_NAMES)
        kept = os.path.join(folder, number)
        # The same upstream version, packaged anew, replaces the older, unless
        # a run uses it, which then stays.
        if not cache.rename_in(entry, kept, old=os.path.join(work, "older")):
            return os.path.join(kept, "qemu-i386")
        # The new entry is whole: older ones go, but those that runs use, and
        # so do what failed fetches left, since no other fetch runs while this
        # one holds the lock.
        cache.settle(KIND, kept)
        for other in os.listdir(folder):
            if other.startswith("fetch.") and not other.endswith(facts.LOCK_SUFFIX):
                shutil.rmtree(os.path.join(folder, other), ignore_errors=True)
        return os.path.join(kept, "qemu-i386")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def hold_fetch(folder):
    """The lock of a fetch into qemu's folder, held: one at a time."""
    return cache.hold(os.path.join(folder, "fetch"), "the fetch of qemu-i386")


def qemu_i386():
    """A whole qemu-i386 of version QEMU_LEAST or later from the cache's qemu/,
    fetched from Debian 12's backports on first use. Needs no privilege."""
    folder = cache.folder(facts.CACHE_ENTRIES["qemu"])
    program = cached_qemu()
    if program:
        return program
    try:
        held = hold_fetch(folder)
    except cache.Unheld as unheld:
        raise CannotFetch(str(unheld))
    with held:
        # Another run may have fetched it while this one waited.
        return cached_qemu(held=True) or fetch_qemu(folder)


def opened_qemu(held):
    """A whole qemu-i386 of the cache (qemu_i386()), its entry held shared
    (added to held) so that no fetch removes it meanwhile, opened, and
    checked against its record through the descriptor, which is what runs:
    the descriptor, and the program's path. Raises cache.CannotUse."""
    program = qemu_i386()
    entry = os.path.dirname(program)
    try:
        held.append(cache.hold(entry, "qemu-i386", shared=True))
    except cache.Unheld as unheld:
        raise cache.CannotUse(str(unheld))
    try:
        descriptor = os.open(program, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as error:
        raise cache.CannotUse(f"cannot open {program}: {error.strerror}")
    digest = hashlib.sha256()
    with open(f"/proc/self/fd/{descriptor}", "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    if digest.hexdigest() != (cache.read_record(entry) or {}).get("qemu-i386"):
        os.close(descriptor)
        raise cache.CannotUse(f"{program} does not match its record")
    return descriptor, program


# How often scripts/run asks the archive whether a newer qemu-i386 is there.
UPDATE_EVERY = 24 * 60 * 60


def update_qemu():
    """At most once every UPDATE_EVERY seconds, asks Debian 12's backports for
    the version of qemu-user; when it is newer than the cached one, fetches
    it as a new entry, keeping the older until the new one is whole. When the
    archive cannot be reached, the cached one stays, and one line says so."""
    folder = cache.folder(facts.CACHE_ENTRIES["qemu"])
    asked = os.path.join(folder, "asked")
    try:
        if time.time() - os.stat(asked).st_mtime < UPDATE_EVERY:
            return
    except OSError:
        pass
    current = cached_qemu()
    if not current:
        return
    with open(asked, "w"):
        pass
    work = tempfile.mkdtemp(prefix="ask.", dir=folder)
    try:
        options = fetch.private_apt(work, "deb", facts.BACKPORTS)
        shown = subprocess.run(["apt-get", *options, "update"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL).returncode == 0 and subprocess.run(
            ["apt-cache", *options, "show", "--no-all-versions", facts.QEMU_PACKAGE],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        newest = next((line.split()[1] for line in (shown or "").splitlines()
                       if line.startswith("Version: ")), None)
        if newest is None:
            say("could not ask Debian 12's backports for a newer qemu-i386; keeping the one in "
                "the cache")
            return
        older = cache.recorded_version(os.path.dirname(current))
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
    except cache.Unheld:
        return
    with held:
        try:
            fetch_qemu(folder)
        except CannotFetch as error:
            say(f"{error}; keeping the qemu-i386 in the cache")


# The interpreter that the rule names: the descriptor on which scripts/emulate
# opens qemu-i386 while it registers the rule. The cache's path never stands
# in a rule, whose fields a ':' would part and a line break end.
INTERPRETER = "/proc/self/fd/9"


def binfmt_rule(qemu):
    """The binfmt_misc rule that has qemu start 32-bit Linux programs: the
    magic and mask of its package's own rule, with qemu itself opened when
    the rule is registered (F), so that it serves in any mount namespace."""
    with open(os.path.join(os.path.dirname(qemu), "qemu-i386.conf"), encoding="ascii") as f:
        fields = f.read().strip().split(":")
    return f":glsharecheck-i386:M::{fields[4]}:{fields[5]}:{INTERPRETER}:F"
