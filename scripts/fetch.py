"""Fetches from Debian 12's archive through apt with a private configuration:
the host's sources and state stay as they are, and signatures and hashes are
checked as apt checks them, against Debian's archive keyring alone."""
import os
import pwd
import subprocess
import sys

import cache
import facts


class CannotFetch(cache.CannotUse):
    """What could not be fetched, and what to do, in one line."""


def say(line):
    """One line on standard error, in the name of the command that fetches
    (scripts/run's, whose Python is run.py, is "run")."""
    print(f"{os.path.basename(sys.argv[0]).removesuffix('.py')}: {line}", file=sys.stderr)


def debian12_archive():
    """Debian 12's archive, as the host's apt sources name it; never written
    down."""
    listed = subprocess.run(["apt-get", "indextargets", "--format",
                             "$(REPO_URI) $(TARGET_OF) $(CODENAME)"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    for line in listed.splitlines():
        words = line.split()
        if len(words) == 3 and words[1] == "deb" and words[2] == facts.DEBIAN12:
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
        f.write(f"{kind} [signed-by={facts.KEYRING}] {archive} {suite} main\n")
    options = {"Dir::Etc::SourceList": os.path.join(work, "sources.list"),
               "Dir::Etc::SourceParts": "/nonexistent",
               "Dir::State::Lists": os.path.join(work, "lists"), "Dir::Cache": work,
               "Debug::NoLocking": "true", "APT::Sandbox::User": pwd.getpwuid(os.getuid())[0]}
    return [word for name, value in options.items() for word in ("-o", f"{name}={value}")]


def run_logged(command, log, **options):
    """Runs command with its output appended to log; whether it succeeded."""
    with open(log, "a") as output:
        return subprocess.run(command, stdout=output, stderr=output, stdin=subprocess.DEVNULL,
                              **options).returncode == 0
