"""Whose calls Wine's relay log shows in a prefix. Left alone, a run with
WINEDEBUG=+relay logs every call between Wine's modules, in every process of
its session: some fifty megabytes a run, nearly all of it Wine's own modules
and services calling each other. A run that names modules logs the calls
made from those alone, a few hundred lines.

Wine reads the setting (HKCU\\Software\\Wine\\Debug: RelayFromInclude, and
RelayFromExclude, which overrides it) from the prefix's user.reg when its
server starts, and writes it back there when the server ends. The values that
a run replaces are kept in a file of the prefix until they are put back, so
that a run that was killed before it could put them back leaves that to the
next run in the prefix."""
import os
import re

REGISTRY = "user.reg"
KEY = "[Software\\\\Wine\\\\Debug]"
VALUES = ('"RelayFromInclude"=', '"RelayFromExclude"=')
KEPT = "glsharecheck-relay-from"
# What the kept file holds when the prefix had no such key.
NO_KEY = ";no key"
# A module's file name, as the setting lists them (";" between them).
MODULE = re.compile(r"[\w.-]+\Z", re.ASCII)


def _read(prefix):
    with open(os.path.join(prefix, REGISTRY), encoding="latin-1", newline="") as f:
        return f.read().split("\n")


def _write(prefix, lines):
    """Writes user.reg whole: aside, then renamed into place."""
    path = os.path.join(prefix, REGISTRY)
    with open(path + ".new", "w", encoding="latin-1", newline="") as f:
        f.write("\n".join(lines))
    os.replace(path + ".new", path)


def _replace(lines, values):
    """lines with the key's relay-from values replaced by values (lines of
    user.reg), and the lines they replaced; [NO_KEY] in either stands for
    no key at all."""
    for start, line in enumerate(lines):
        if line.split(" ", 1)[0] == KEY:
            break
    else:
        if values == [NO_KEY]:
            return lines, [NO_KEY]
        # A new key, before the file's last line break.
        return lines[:-1] + ["", KEY + " 0", *values] + lines[-1:], [NO_KEY]
    end = start + 1
    while end < len(lines) and lines[end] and not lines[end].startswith("["):
        end += 1
    body = lines[start + 1:end]
    old = [line for line in body if line.startswith(VALUES)]
    if values == [NO_KEY]:
        # The key that a run added goes, with the empty line before it.
        return lines[:start - 1] + lines[end:], old
    others = [line for line in body if not line.startswith(VALUES)]
    return lines[:start + 1] + others + values + lines[end:], old


def put_back(prefix):
    """Puts back the values that a run replaced in prefix, if any."""
    kept = os.path.join(prefix, KEPT)
    try:
        with open(kept, encoding="latin-1") as f:
            old = f.read().splitlines()
    except FileNotFoundError:
        return
    lines, _ = _replace(_read(prefix), old)
    _write(prefix, lines)
    os.remove(kept)


def only(prefix, modules):
    """Makes the relay log of the runs in prefix show the calls made from
    modules (file names) alone, until put_back()."""
    put_back(prefix)
    lines, old = _replace(_read(prefix), ['"RelayFromInclude"="' + ";".join(modules) + '"'])
    # What is replaced is kept first, so that it is never lost.
    with open(os.path.join(prefix, KEPT), "w", encoding="latin-1") as f:
        f.write("".join(line + "\n" for line in old))
    _write(prefix, lines)
