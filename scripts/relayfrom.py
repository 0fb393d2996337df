"""Whose calls Wine's relay log shows. Left alone, a run with WINEDEBUG=+relay
logs every call between Wine's modules, in every process of its session: some
fifty megabytes a run, nearly all of it Wine's own modules and services
calling each other. A run that names modules logs the calls made from those
alone, a few hundred lines.

Wine reads the setting (HKCU\\Software\\Wine\\Debug: RelayFromInclude, and
RelayFromExclude, which overrides it) from the prefix's user.reg when its
server starts. A run that names modules is given a user.reg of its own that
says so, in its layer (or its copy) of the prefix: the made prefix is never
changed."""
import re

import facts
import handback

REGISTRY = "user.reg"
KEY = "[Software\\\\Wine\\\\Debug]"
VALUES = ('"RelayFromInclude"=', '"RelayFromExclude"=')
# A module's file name, as the setting lists them (";" between them).
MODULE = re.compile(r"[\w.-]+\Z", re.ASCII)


def read(prefix):
    """prefix's user.reg, as bytes, read as what a Wine wrote (handback.py)."""
    return handback.read(prefix, REGISTRY, facts.REGISTRY_LIMIT)


def only(registry, modules):
    """user.reg's bytes registry, with the relay log showing the calls made
    from modules (file names) alone: the key's relay-from values replaced, or
    the key added before the file's last line break."""
    lines = registry.decode("latin-1").split("\n")
    values = ['"RelayFromInclude"="' + ";".join(modules) + '"']
    for start, line in enumerate(lines):
        if line.split(" ", 1)[0] == KEY:
            break
    else:
        return "\n".join(lines[:-1] + ["", KEY + " 0", *values] + lines[-1:]).encode("latin-1")
    end = start + 1
    while end < len(lines) and lines[end] and not lines[end].startswith("["):
        end += 1
    others = [line for line in lines[start + 1:end] if not line.startswith(VALUES)]
    return "\n".join(lines[:start + 1] + others + values + lines[end:]).encode("latin-1")
