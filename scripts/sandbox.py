"""The sandbox in which wine-run runs every Windows program, and Wine and the
display server with it: bubblewrap, with new user, pid, ipc, network and uts
namespaces, ended with its parent. It sees the system read-only (the host's,
or the WoW64 root), a /tmp of its own that holds an empty HOME and the
display's sockets, the folders that the run names read-only, and nothing of
the machine's writable but the files that the caller asked to be written.
Its Wine prefix is seen through a layer of the run's own (scripts/layer):
what the run writes there is gone with it. No socket of the machine can be
reached, and its environment holds only what the run needs.

A kernel that refuses user namespaces can make no sandbox: there the run
has the reduced environment alone, and scripts/run says so."""
import itertools
import os
import stat
from dataclasses import dataclass, replace

import cache
import facts
import kernel
import userdesktop
from processes import CannotRun


# The system that a run sees, the host's for a Wine of this machine or the
# WoW64 root's: /usr, and the links into it that Debian's merged /usr keeps
# at the top (or the folders, elsewhere). Of the host's /etc, only what
# programs read to start: the loader's cache, the alternatives that name
# Wine's programs, fonts, the user and group names; the root's /etc holds
# nothing of the user's, and is seen whole. Of /var, the system's caches of
# fonts, without which each run would read every font anew.
SYSTEM = "usr"
CACHES = ("var/cache/fontconfig",)
TOP = ("bin", "sbin", "lib", "lib32", "lib64", "libx32")
HOST_ETC = ("alternatives", "fonts", "glvnd", "group", "ld.so.cache", "ld.so.conf",
            "ld.so.conf.d", "localtime", "nsswitch.conf", "passwd", "X11")
# What runs as root of the user and mount namespaces around the sandbox,
# before it: the layer over the prefix, and qemu-i386's binfmt_misc rule.
LAYER = os.path.join(facts.HERE, "layer")
EMULATE = os.path.join(facts.HERE, "emulate")
MAKING = os.path.join(facts.HERE, "making")
# The sandbox's own /tmp, and the empty HOME and display runtime in it.
TMP = "/tmp"
SHM = "/dev/shm"
HOME = "/tmp/home"
RUNTIME = "/tmp/display"


@dataclass(frozen=True)
class Sandbox:
    """Where a run's commands start: the system (the WoW64 root, or None for
    the host's), Wine's programs folder, first on PATH, the folders it reads
    and the paths it may write, and whether user namespaces are there to
    make a sandbox at all; and the caller's variables that the run is given
    besides those of facts.RUN_VARIABLES. It gets PATH and HOME of its own,
    and in-display sets the display's.

    layer names the Wine prefix that the run sees through a layer of its own,
    and user_reg a file that the layer holds as its user.reg; emulation, the
    binfmt_misc rule and the qemu-i386 by which 32-bit Linux programs start
    (scripts/emulate). Either needs user and mount namespaces around the
    sandbox, whose root runs them first."""
    root: str
    programs: str
    readable: tuple = ()
    writable: tuple = ()
    isolated: bool = True
    passed: tuple = ()
    layer: str = ""
    user_reg: str = ""
    emulation: tuple = ()
    # The descriptors that the command names (as /dev/fd/N), which its
    # starter passes on.
    descriptors: tuple = ()
    # Files shown read-only at other paths: (file, where it is shown).
    placed: tuple = ()
    # Folders of the system that the run sees empty.
    hidden: tuple = ()
    # The folder in which a prefix is made, a bounded tmpfs while the making
    # lasts, copied out after (scripts/making).
    making: str = ""
    # The Wine prefix that the run's WINEPREFIX names: the one seen through
    # the layer, a copy of the run's own, or the one being made. The
    # caller's WINEPREFIX never reaches a run.
    prefix: str = ""
    # The caller's own X11 desktop (userdesktop.Desktop), for a desktop run
    # alone: its socket at the same path, its cookie in a file of the run's
    # own (XAUTHORITY, in a folder that the run reads), the GPU's device
    # nodes and the parts of /sys that the GL loader reads, each (on this
    # machine, in the run).
    desktop: object = None
    xauthority: str = ""
    devices: tuple = ()
    sysfs: tuple = ()

    def making_in(self, folder):
        """The sandbox of the making of a prefix in folder: the same, with
        folder writable (a bounded tmpfs over it while the making lasts,
        where there is a sandbox) and named as the prefix."""
        return replace(self, writable=(*self.writable, folder),
                       making=folder if self.isolated else "", prefix=folder)

    def seeing(self, prefix, user_reg=""):
        """The sandbox of the runs in prefix: through a layer of their own
        over it, with user_reg as its user.reg where given; without a
        sandbox, prefix is the run's own copy, which it writes."""
        if self.isolated:
            return replace(self, layer=prefix, user_reg=user_reg, prefix=prefix)
        return replace(self, prefix=prefix)

    def path(self):
        return f"{self.programs}:/usr/bin:/bin"

    def variables(self, environment, home, caches):
        named = {name: value for name, value in environment.items()
                 if name != "WINEPREFIX" and (
                     facts.reaches_runs(name) or name in facts.HARNESS_VARIABLES
                     or name in self.passed and name not in facts.WINE_PARTS_VARIABLES)}
        if self.prefix:
            named["WINEPREFIX"] = self.prefix
        # Caches (Mesa's shaders, fontconfig's) go to a folder of the run's
        # own, never to the user's, where one run would leave them for the
        # next.
        named.update(PATH=self.path(), HOME=home)
        if caches:
            named["XDG_CACHE_HOME"] = caches
        if self.desktop:
            named["DISPLAY"] = self.desktop.display
            if self.xauthority:
                named["XAUTHORITY"] = self.xauthority
        return named

    def command(self, environment, writable=(), caches=""):
        """The command that starts a program in the sandbox, with the
        caller's environment reduced to what the run needs, and writable
        besides the sandbox's own writable paths. Without a sandbox, the
        run's caches go to the folder caches, which the caller removes."""
        if not self.isolated:
            variables = self.variables(environment, environment.get("HOME", "/"), caches)
            return ["env", "-i", *(f"{name}={value}" for name, value in variables.items())]
        words = self.around()
        # No new user namespace inside, so that a run cannot use up the
        # user's; no capability in its own, so that it cannot remount its
        # bounded folders larger, even where the caller is root.
        words += ["bwrap", "--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-net",
                  "--unshare-uts", "--unshare-cgroup-try", "--disable-userns", "--cap-drop", "ALL",
                  "--die-with-parent", "--new-session", "--clearenv"]
        if words[0] != "bwrap":
            # The namespaces around made the caller root; Wine runs as the
            # caller again, whose own the prefix is.
            words += ["--uid", str(os.getuid()), "--gid", str(os.getgid())]
        words += system(self.root)
        # Its /tmp and /dev/shm are bounded; the rest of /dev is read-only.
        words += ["--proc", "/proc", "--dev", "/dev"]
        for source, target in self.devices:
            words += ["--dev-bind", source, target]
        words += ["--size", str(facts.RUN_SHM_SIZE), "--tmpfs", SHM, "--remount-ro", "/dev",
                  "--size", str(facts.RUN_TMP_SIZE), "--tmpfs", TMP, "--dir", HOME,
                  "--dir", RUNTIME]
        for source, target in self.sysfs:
            words += ["--ro-bind", source, target]
        if self.desktop:
            # The desktop's socket alone, where its clients look for it; an
            # X server's abstract socket is out of reach of the run's own
            # network.
            words += ["--ro-bind", self.desktop.socket, self.desktop.socket]
        for path in readable(self.readable):
            words += ["--ro-bind", path, path]
        for source, target in self.placed:
            words += ["--ro-bind", source, target]
        for folder in self.hidden:
            words += ["--tmpfs", folder, "--remount-ro", folder]
        if self.layer:
            writable = [*writable, self.layer]
        for path in sorted(set(self.writable) | set(writable)):
            words += ["--bind", path, path]
        # Its HOME is empty: the user's, which the password file names, is
        # not there.
        for name, value in self.variables(environment, HOME,
                                          os.path.join(HOME, ".cache")).items():
            words += ["--setenv", name, value]
        # The sandbox's own root, which holds the mount points, is read-only too.
        words += ["--remount-ro", "/", "--chdir", HOME, "prlimit", "--core=0"]
        if os.getuid() != 0:
            # The kernel holds no limit on the number of root's processes.
            words.append(f"--nproc={facts.RUN_PROCESSES}")
        return words + ["--"]

    def around(self):
        """The user and mount namespaces around the sandbox, and what their
        root does first, where the run needs them; they end with it."""
        if not (self.layer or self.emulation or self.making):
            return []
        words = ["unshare", "--user", "--map-root-user", "--mount"]
        if self.making:
            words += [MAKING, "--size", str(facts.PREFIX_MAKING_SIZE), "--failed",
                      str(int(facts.Exit.NOT_COPIED)), self.making]
        if self.layer:
            words += [LAYER, "--size", str(facts.RUN_LAYER_SIZE),
                      *(["--user-reg", self.user_reg] if self.user_reg else []), self.layer]
        if self.emulation:
            words += [EMULATE, *self.emulation, str(os.getuid()), str(os.getgid())]
        return words


def readable(paths):
    """What of paths (folders and files) the sandbox shows read-only: each
    folder whole, but one that would hide the sandbox's own /tmp (/tmp
    itself, or /), and each file that no folder shown holds."""
    folders = {path for path in paths if os.path.isdir(path)}
    hiding = {folder for folder in folders
              if folder == TMP or (TMP + "/").startswith(folder.rstrip("/") + "/")}
    shown = sorted(folders - hiding)
    shown += sorted({path for path in paths if not os.path.isdir(path) and not any(
        path.startswith(folder.rstrip("/") + "/") for folder in shown)})
    return shown


def system(root=None):
    """bwrap's arguments that show a system read-only: the WoW64 root's, or
    the host's."""
    base = root or "/"
    words = ["--ro-bind", os.path.join(base, SYSTEM), "/" + SYSTEM]
    for top in TOP:
        path = os.path.join(base, top)
        if os.path.islink(path):
            words += ["--symlink", os.readlink(path), "/" + top]
        elif os.path.isdir(path):
            words += ["--ro-bind", path, "/" + top]
    for folder in CACHES:
        if os.path.isdir(os.path.join(base, folder)):
            words += ["--ro-bind", os.path.join(base, folder), "/" + folder]
    if root:
        return words + ["--ro-bind", os.path.join(root, "etc"), "/etc"]
    for name in HOST_ETC:
        path = os.path.join("/etc", name)
        if os.path.exists(path):
            words += ["--ro-bind", path, path]
    return words


def sandbox_for(wine, root, commands, runs, answers, passed=(), required=False, made=(),
                beside=(), emulated=None, desktop=None, xauthority="", sandboxed=None):
    """The sandbox of a call's runs (sandbox.py): wine's system, read-only,
    with the harness's scripts, every file that a command names (the file
    alone, never its folder), each run's folder and the folders that the
    caller made for the runs (made), read-only, and the DLLs of each folder
    of beside shown beside each file named; the output files of the runs
    that it lists, made first where missing, and the folders of those that
    write in them, writable. Without user namespaces, no sandbox, and the
    DLLs of beside must lie beside the files named already; where one is
    required (for code that someone sent), no run. emulated gives the parts
    by which 32-bit Linux programs start (emulation()); desktop, the
    caller's X11 desktop (userdesktop.Desktop), whose cookie is in the file
    xauthority, with the GPU's devices, /sys's parts and the variables that
    pick a GPU. sandboxed is whether there is a sandbox, where a Plan
    decided it (decide.Plan.sandboxed); else the kernel's answers tell."""
    try:
        isolated = not answers.lacks("user-namespaces") if sandboxed is None else sandboxed
    except kernel.CannotTell as error:
        raise CannotRun(f"cannot tell what this kernel can: {error}")
    if required and not isolated:
        raise CannotRun(f"{answers.lacks('user-namespaces')}, and the run needs a sandbox")
    readable = [facts.HERE, *(run["cwd"] for run in runs), *made, *wine.folders, *wine.files]
    named = [os.path.abspath(arg) for command in commands for arg in command
             if os.path.isfile(arg)]
    readable += named
    placed = placed_beside(beside, {os.path.dirname(path) for path in named}, isolated)
    if wine.server and isolated:
        # Wine starts the server in its loader's folder before any other:
        # there, the run sees the Wine's own.
        placed.append((wine.server, os.path.join(wine.programs, "wineserver")))
    written = [os.path.abspath(run["cwd"]) for run in runs if run.get("writable")]
    for path in (path for run in runs for path in (run["stdout"], run["stderr"]) if path):
        path = os.path.abspath(path)
        # The sandbox has devices of its own (/dev/full among them). A file
        # that cannot be made is left out: its run cannot start, and says so.
        if not path.startswith("/dev/"):
            try:
                open(path, "ab").close()
                written.append(path)
            except OSError:
                pass
    seen = {}
    if desktop:
        seen = {"desktop": desktop, "xauthority": xauthority,
                "devices": userdesktop.devices() if isolated else (),
                "sysfs": userdesktop.sysfs() if isolated else ()}
        passed = (*passed, *userdesktop.GPU_VARIABLES)
    return Sandbox(root, wine.programs, tuple(readable), tuple(written), isolated,
                   tuple(passed), placed=tuple(placed), hidden=hidden_for(wine),
                   **(emulated or {}), **seen)


def hidden_for(wine):
    """The folders of this machine's Wine that a run under a Wine that the
    user brought never sees, so that nothing of the host's Wine serves it."""
    if not wine.folders:
        return ()
    return tuple(folder for folder in facts.HOST_WINE
                 if os.path.isdir(folder) and folder not in wine.folders)


def placed_beside(beside, folders, isolated):
    """The regular *.dll files of each folder of beside, each with the path
    in each of folders where the sandbox shows it. Without a sandbox, where
    nothing can be shown elsewhere, each must lie there already."""
    placed = []
    for given in beside:
        try:
            names = sorted(name for name in os.listdir(given) if name.lower().endswith(".dll")
                           and stat.S_ISREG(os.lstat(os.path.join(given, name)).st_mode))
        except OSError as error:
            raise CannotRun(f"cannot read the DLLs of {given}: {error.strerror}")
        for name, folder in itertools.product(names, sorted(folders)):
            source, target = os.path.join(os.path.abspath(given), name), os.path.join(folder, name)
            if isolated:
                placed.append((source, target))
            elif source != target and not (os.path.isfile(target)
                                           and cache.sha256(source) == cache.sha256(target)):
                raise CannotRun(f"without a sandbox, {source} cannot be shown beside the "
                                f"program: copy it into {folder}")
    return placed
