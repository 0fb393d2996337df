"""A Wine that the user brought, made ready to run: learned from its files
(userwine.py), its folders checked as the cache's are, and its version asked
of its loader and its server, in a sandbox that shows its files alone."""
import os
import re

import cache
import decide
import facts
import kernel
import streams as run_streams
import userwine
from prepared import emulation
from processes import CannotRun, started
from sandbox import sandbox_for


def users_wines(path, answers, no_sandbox=False):
    """The Wines, by option, of the Wine that PATH names (a relative PATH
    from the caller's folder), learned from its files (userwine.learn()),
    its folders checked as the cache's are, since a run trusts what it loads
    from them, and its version told by its loader in the sandbox; Debian 12's
    Wine of this machine is the project's own. And the line that says which
    Wine it is. A Wine that the user brings is code that nobody checked: it
    runs only in a sandbox, unless no_sandbox. Raises CannotRun with the line
    why it cannot run."""
    try:
        layout = userwine.learn(os.path.abspath(path))
    except userwine.NotAWine as error:
        raise CannotRun(str(error))
    if userwine.is_hosts_own(layout):
        loaders = set(layout.loaders.values())
        return ({name: facts.WINES[name] for name in ("wine32", "wine64")
                 if facts.WINES[name].loader_path() in loaders},
                f"{path} is Debian 12's Wine of this machine: the project's own")
    try:
        lacking = answers.lacks("user-namespaces")
    except kernel.CannotTell as error:
        raise CannotRun(f"cannot tell what this kernel can: {error}")
    if lacking and not no_sandbox:
        raise CannotRun(decide.BROUGHT_REFUSAL)
    seen = {*layout.folders(), *(os.path.dirname(os.path.realpath(file))
                                 for file in layout.files())}
    for folder in sorted(seen):
        try:
            cache.check_chain(folder, f"the Wine {path}")
        except cache.CannotUse as error:
            raise CannotRun(str(error))
    version = user_version(layout, answers)
    folder = os.path.dirname(layout.loaders.get(64) or layout.loaders[32])
    return (userwine.wines(layout, version),
            f"under the Wine {version}, of the {userwine.KIND_TITLES[layout.kind]} kind, in "
            f"{folder}")


def wine_for(wines, program_machine):
    """Of wines (users_wines()), the one that runs programs of
    program_machine, or the first."""
    return next((wine for wine in wines.values() if program_machine
                 and wine.runs(program_machine)), next(iter(wines.values())))


def user_version(layout, answers):
    """The version of the Wine of layout (userwine.learn()), which its
    loader tells (--version) in a sandbox that shows the Wine's files alone,
    and its server must tell alike; raises CannotRun with the line why not:
    a part that cannot start, with its own error, or a server of another
    version."""
    # Its 64-bit side where it has one, which starts on any kernel here; the
    # version is not known yet, and no prefix is made.
    made = userwine.wines(layout, "")
    probe = made.get(facts.USER_WINE_64) or made.get(facts.USER_WINE) or made[facts.USER_WINE_32]
    loader, server = probe.loader, probe.server_path()
    held = []
    try:
        mode, reason = decide.start_mode(probe, None, answers)
        if mode is None:
            raise CannotRun(f"{reason}; this Wine cannot start here at all")
        where = sandbox_for(probe, None, [], [], answers, emulated=emulation(mode, held))
        environment = {name: value for name, value in os.environ.items()
                       if name not in facts.WINE_PARTS_VARIABLES}
        return same_version(loader, server, [version_of(where, part, environment)
                                             for part in (loader, server)])
    except kernel.CannotTell as error:
        raise CannotRun(f"cannot tell what this kernel can: {error}")
    finally:
        for each in held:
            each.close()


def version_of(where, part, environment):
    """The version that a part of a Wine (its loader, its server) tells with
    --version in the sandbox where, started as a run is (started()); raises
    CannotRun with the part's own error, escaped, when it cannot start."""
    code, said = started(where.command(environment) + [part, "--version"], facts.VERSION_LIMIT,
                         facts.VERSION_OUTPUT_LIMIT, where.descriptors)
    if code is None:
        raise CannotRun(f"{part} --version did not end within {facts.VERSION_LIMIT} s")
    said = said.decode("utf-8", errors="replace").strip()
    number = re.search(r"\b\d+\.\d+(?:\.\d+)?(?:-rc\d+)?", said)
    if code != 0 or not number:
        last = said.splitlines()[-1] if said else f"exit code {code}"
        raise CannotRun(f"{part} cannot start: "
                        + os.fsdecode(run_streams.escaped(os.fsencode(last[:200]))))
    return number.group()


def same_version(loader, server, versions):
    """The version of a Wine whose loader and server told versions, which
    must be one; raises CannotRun naming both otherwise."""
    loader_version, server_version = versions
    if loader_version != server_version:
        raise CannotRun(f"{server} is of Wine {server_version}, but {loader} of Wine "
                        f"{loader_version}: each Wine needs its own server")
    return loader_version
