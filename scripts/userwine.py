"""A Wine that the user brings (scripts/run --wine PATH), learned from its
files before anything of it runs: its loaders, the folders of its Unix and
Windows parts, its kind, its wineserver and its wine.inf. PATH names one of
its loaders (or a link to one), its bin/ folder, or the top of an unpacked
build (the folder that holds bin/, or Proton's files/).

A loader finds its Unix parts from where it is: each names the path of its
ntdll.so relative to its own folder (and, where it was built for one place,
an absolute one), which is read from the loader itself (its first
facts.LOADER_READ_LIMIT bytes alone), so that an installed Wine that was
moved is found where it is now. Nothing here starts a process or writes a
file.

The Wine's tree bounds what a run sees of it: its top is the folder above
bin/, or above lib/wine (F/usr for a moved copy of a distribution's Wine).
Each file that a run is shown (its loaders, servers, preloaders and
wine.inf) must be a regular file whose real path lies in that top, and each
folder (its Unix parts' folders, with its DLLs; share/wine) must lie there,
reached without a link; otherwise the Wine is refused, naming the path that
leaves the tree. A tree's link can thus show a run nothing of the user's.

wines() makes, from what was learned and the Wine's version (which only
running it tells: brought.users_wines()), the Wines of facts.WINES' kind that
a run takes."""
import hashlib
import os
import re
import shlex
import stat
from dataclasses import dataclass

import facts
import handback
from facts import NEW_WOW64, OLD_WOW64, ONLY_32, ONLY_64

# The loaders, by the names that an installed or unpacked Wine gives them,
# and the preloaders that a loader starts first where they lie beside it.
LOADERS = ("wine", "wine64")
PRELOADERS = ("wine-preloader", "wine64-preloader")
# A word of a wrapper script that names a loader of Wine: what it starts.
WRAPPED = re.compile(r"/.*/wine(?:64)?")
# Where a loader names its ntdll.so, as "../lib/wine/x86_64-unix/ntdll.so".
NTDLL = re.compile(rb"[\w./+-]*(?:x86_64|i386)-unix/ntdll\.so")
# The ELF classes of a file's header.
ELF_CLASSES = {b"\x7fELF\x01": 32, b"\x7fELF\x02": 64}
# The Unix side that a loader of each ELF class starts.
SIDES = {64: "x86_64-unix", 32: "i386-unix"}


class NotAWine(Exception):
    """PATH names no Wine that can be run here: one line why."""


@dataclass(frozen=True)
class Layout:
    """A Wine's files: its loaders by their bits (32, 64), the folder of its
    parts for each of its Unix sides ("x86_64-unix", "i386-unix"), whether
    it has a 32-bit Windows side (i386-windows/ntdll.dll), its ELF
    wineservers by their bits, its wine.inf, the top of its tree and the
    preloaders beside its loaders."""
    loaders: dict
    unix: dict
    windows_32: bool
    servers: dict
    wine_inf: str
    top: str = "/"
    preloaders: tuple = ()

    @property
    def kind(self):
        if "i386-unix" in self.unix and "x86_64-unix" in self.unix:
            return OLD_WOW64
        if "x86_64-unix" in self.unix:
            return NEW_WOW64 if self.windows_32 else ONLY_64
        return ONLY_32

    def files(self):
        """The files of the Wine that a run's sandbox shows one by one: its
        loaders, preloaders, servers and wine.inf."""
        return sorted({*self.loaders.values(), *self.preloaders, *self.servers.values(),
                       self.wine_inf})

    def folders(self):
        """The folders of the Wine that a run's sandbox shows whole: those of
        its Unix parts (with its DLLs), and share/wine."""
        return sorted({*self.unix.values(), os.path.dirname(self.wine_inf)})


def head(path, size):
    """The first size bytes of the regular file path (through a link); b""
    for anything else, never waiting on a FIFO."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError:
        return b""
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return b""
        return handback.up_to(descriptor, size)
    except OSError:
        return b""
    finally:
        os.close(descriptor)


def elf_bits(path):
    """32 or 64 for an ELF file, None for any other file."""
    return ELF_CLASSES.get(head(path, 5))


def is_script(path):
    return head(path, 2) == b"#!"


def script_refusal(path, script):
    """The line that refuses a wrapper script where a loader should be,
    naming the loader that it starts where the script names one."""
    words = []
    for line in os.fsdecode(head(script, facts.HANDED_BACK_TEXT_LIMIT)).splitlines():
        try:
            words += shlex.split(line, comments=True)
        except ValueError:
            words += line.split()
    loaders = [word for word in dict.fromkeys(words)
               if WRAPPED.fullmatch(word) and elf_bits(word)]
    instead = (f"it starts {loaders[0]}: give that path, or the folder of Wine's own files"
               if loaders else "name the loader that it starts, or the folder of Wine's own "
               "files")
    return f"{path} is a script, not one of Wine's loaders: {instead}"


def loader_folder(path):
    """The folder of PATH's loaders: PATH's own where it names a loader,
    PATH where it is a bin/ folder, PATH/bin for the top of a build."""
    if os.path.isfile(path):
        return os.path.dirname(os.path.realpath(path))
    for folder in (path, os.path.join(path, "bin")):
        if any(os.path.isfile(os.path.join(folder, name)) for name in LOADERS):
            return os.path.realpath(folder)
    raise NotAWine(f"{path} is not a Wine: it is no loader ({' or '.join(LOADERS)}), nor a "
                   "folder that holds one or a bin/ that does")


def named_ntdll(loader):
    """The ntdll.so paths that a loader names, relative ones first."""
    found = [name.decode("ascii") for name in
             NTDLL.findall(head(loader, facts.LOADER_READ_LIMIT))]
    return sorted(dict.fromkeys(found), key=os.path.isabs)


def unix_parts(loader):
    """The folder of each Unix side that a loader finds, by where it names
    its ntdll.so: the "*-unix" folder's parent, by side."""
    found = {}
    folder = os.path.dirname(loader)
    for named in named_ntdll(loader):
        path = os.path.normpath(os.path.join(folder, named))
        side = os.path.basename(os.path.dirname(path))
        if side not in found and os.path.isfile(path):
            found[side] = os.path.dirname(os.path.dirname(path))
    return found


def learn(path):
    """The Layout of the Wine that PATH names (see the module's text), read
    from its files; raises NotAWine with the line why."""
    given = os.path.realpath(path) if os.path.isfile(path) else None
    if given and is_script(given):
        raise NotAWine(script_refusal(path, given))
    if given and elf_bits(given) is None:
        raise NotAWine(f"{path} is not one of Wine's loaders ({' or '.join(LOADERS)}): it is no "
                       "ELF program")
    folder = loader_folder(path)
    loaders, unix, scripts = {}, {}, []
    for name in LOADERS:
        loader = os.path.join(folder, name)
        bits = elf_bits(loader) if os.path.isfile(loader) else None
        if bits is None:
            scripts += [loader] if is_script(loader) else []
            continue
        found = unix_parts(loader)
        side = SIDES[bits]
        if side not in found:
            named = ", ".join(named_ntdll(loader)) or "nothing"
            raise NotAWine(f"{loader} finds no {side}/ntdll.so where it looks for it ({named}): "
                           f"the {bits}-bit side of this Wine cannot start")
        loaders.setdefault(bits, loader)
        unix.setdefault(side, found[side])
    if not loaders and scripts:
        raise NotAWine(script_refusal(scripts[0], scripts[0]))
    if not loaders:
        raise NotAWine(f"{folder} holds no loader of Wine that is an ELF program")
    if not unix:
        raise NotAWine(f"{path} is not a Wine: no ntdll.so where its loaders look for it")
    servers = {}
    for name in ("wineserver", "wineserver64", "wineserver32"):
        server = os.path.join(folder, name)
        bits = elf_bits(server) if os.path.isfile(server) else None
        if bits:
            servers.setdefault(bits, server)
    if not servers:
        raise NotAWine(f"{folder} holds no wineserver that is an ELF program")
    windows_32 = any(os.path.isfile(os.path.join(parts, "i386-windows", "ntdll.dll"))
                     for parts in unix.values())
    inf = next((candidate for candidate in (
        os.path.normpath(os.path.join(parts, relative)) for parts in unix.values()
        for relative in ("../../share/wine/wine.inf", "../../../share/wine/wine.inf",
                         "../../../../share/wine/wine.inf"))
        if os.path.isfile(candidate)), None)
    if inf is None:
        raise NotAWine(f"{path} is not a whole Wine: no share/wine/wine.inf beside its parts")
    preloaders = tuple(os.path.join(folder, name) for name in PRELOADERS
                       if os.path.lexists(os.path.join(folder, name)))
    layout = Layout(loaders, unix, windows_32, servers, inf, tree_top(folder), preloaders)
    check_tree(layout)
    return layout


def tree_top(folder):
    """The top of the tree of a Wine whose loaders lie in folder (a real
    path): the folder above bin/, or above lib/wine (lib64/wine, ...), or
    folder's parent."""
    above, name = os.path.split(folder)
    if name == "wine" and os.path.basename(above).startswith("lib"):
        return os.path.dirname(above)
    return above


def inside(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")


def check_tree(layout):
    """Refuses a Wine that would show a run anything outside its tree: a
    file of it that is not a regular file whose real path lies in the top,
    or a folder that is reached through a link or lies outside."""
    top = layout.top
    for path in layout.files():
        real = os.path.realpath(path)
        if not inside(real, top):
            raise NotAWine(f"{path} leads out of the Wine's tree {top}, to {real}: a run sees "
                           "the Wine's own files alone")
        if not stat.S_ISREG(os.stat(real).st_mode):
            raise NotAWine(f"{path} is not a regular file: a run sees the Wine's own files "
                           "alone")
    for path in layout.folders():
        real = os.path.realpath(path)
        if real != path or not inside(real, top):
            raise NotAWine(f"{path} leads out of the Wine's tree {top}, to {real}: a run sees "
                           "the Wine's own folders alone, never one that a link names")


# The kinds, for a person.
KIND_TITLES = {NEW_WOW64: "new WoW64", OLD_WOW64: "old WoW64", ONLY_64: "64-bit only",
               ONLY_32: "32-bit only"}


def is_hosts_own(layout):
    """Whether layout is Debian 12's Wine on this machine, whose Wines the
    project has (facts.WINES)."""
    return all(os.path.realpath(parts) in facts.HOST_WINE for parts in layout.unix.values())


def prefix_name(layout, version):
    """The name of the prefix of the Wine of layout, of version, in the
    cache: the hash of its identity, so that no other Wine shares it."""
    seen = facts.seen_paths(layout.files(), layout.folders())
    identity = b"\0".join(os.fsencode(path) for path in [version, *seen])
    return facts.USER_PREFIX + hashlib.sha256(identity).hexdigest()[:16]


def server(layout):
    return layout.servers.get(64) or layout.servers[32]


def wines(layout, version):
    """The Wines, by option, that run the programs of each machine under the
    Wine of layout, of the given version: one for a WoW64 Wine of the new
    kind, whose 64-bit loader runs both, and one for each loader otherwise."""
    kind = layout.kind
    folder = os.path.dirname(layout.loaders.get(64) or layout.loaders[32])
    title = f"the Wine {version} ({KIND_TITLES[kind]}) in {folder}"
    common = dict(in_root=False, prefix=prefix_name(layout, version), server=server(layout),
                  wine_inf=layout.wine_inf, folders=tuple(layout.folders()),
                  files=tuple(layout.files()), version=version,
                  boot_loader=layout.loaders.get(64) or layout.loaders[32],
                  label=f"user-wine-{version}-{kind.replace('-', '')}", kind=kind)
    if kind == NEW_WOW64:
        loader = layout.loaders[64]
        return {facts.USER_WINE: facts.Wine(
            facts.USER_WINE, programs=os.path.dirname(loader), loader=loader, title=title,
            short="your Wine", needs={facts.I386: ("run-32bit-code",)},
            installed=((loader, title),), **common)}
    made = {}
    if 32 in layout.loaders:
        loader = layout.loaders[32]
        made[facts.USER_WINE_32] = facts.Wine(
            facts.USER_WINE_32, programs=os.path.dirname(loader), loader=loader,
            title=f"the 32-bit side of {title}", short="your 32-bit Wine",
            needs={None: ("start-32bit-programs",)},
            emulated_by={"start-32bit-programs": "emulate-32bit-programs"},
            machines=(facts.I386,), installed=((loader, title),),
            prefix_holds=facts.SIDE_32 if 64 in layout.loaders else "", **common)
    if 64 in layout.loaders:
        loader = layout.loaders[64]
        made[facts.USER_WINE_64] = facts.Wine(
            facts.USER_WINE_64, programs=os.path.dirname(loader), loader=loader, title=title,
            short="your Wine", machines=(facts.X86_64,), installed=((loader, title),), **common)
    return made
