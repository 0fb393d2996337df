#!/usr/bin/python3
"""What the project knows about the Wines that run its Windows builds: each
Wine, with its loader, its prefix, the kernel ability that it needs for each
machine and the displays it supports; wine-run's exit codes; the time limits,
each derived from the one below it; and the folders of the per-user cache.
scripts/wine-run, scripts/run, the tests and the CMake side all read them
here. README.md says what each Wine is and which kernel runs it.

    platforms.py cache               the cache folder
    platforms.py machine FILE        a PE file's machine: i386, x86-64 or none
    platforms.py start WINE MACHINE  how a Wine starts a program of MACHINE
                                     here: native or emulated; or, exiting 1,
                                     why it cannot (3: the kernel cannot be
                                     asked)
    platforms.py qemu-i386           the qemu-i386 that emulation uses,
                                     fetched into the cache on first use
    platforms.py archive             Debian 12's archive, as apt names it here
    platforms.py private-apt WORK KIND SUITE
                                     apt's options, one a line, for a private
                                     configuration in WORK with one source
    platforms.py shell               the facts that the shell scripts read, as
                                     NAME=VALUE lines for eval
    platforms.py cmake               the same as CMake code
"""
import enum
import fcntl
import glob
import os
import pwd
import shlex
import shutil
import subprocess
import sys
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(HERE)

# A PE file's machine, named as binutils names it ("pei-i386").
I386 = "i386"
X86_64 = "x86-64"
PE_MACHINES = {0x14C: I386, 0x8664: X86_64}


def machine(path):
    """The machine that a Windows program or DLL is built for, or None when
    the file is none (or cannot be read)."""
    # Debian's pefile, which scripts/setup installs: imported here, so that
    # the other facts can be read before setup has run.
    import pefile
    try:
        return PE_MACHINES.get(pefile.PE(path, fast_load=True).FILE_HEADER.Machine)
    except (OSError, pefile.PEFormatError):
        return None


class Exit(enum.IntEnum):
    """wine-run's exit codes beside the program's own."""
    USAGE = 2
    # The kernel lacks what the chosen Wine needs for the program.
    KERNEL_CANNOT = 77
    # A run took longer than its limit and was ended.
    TIMED_OUT = 124
    # The program could not be run at all: no Wine, root, prefix or display.
    CANNOT_RUN = 125


# What timeout(1) exits with when it ended the command: with TERM, or with
# KILL when TERM was not enough. Either way the run took too long.
TIMEOUT_ENDED = (124, 137)

# Limits, in seconds, each one above the one below it.
# One run of a program, unless wine-run's caller names another.
RUN_LIMIT = 60
# What a run may take after TERM before timeout sends KILL.
KILL_AFTER = 5
# A display server's start.
DISPLAY_LIMIT = 10
# Making a new Wine prefix (Wine's first start).
PREFIX_LIMIT = 600
# Beyond its runs, one call of wine-run: a new prefix, two display starts,
# and the work around them.
SETUP_LIMIT = PREFIX_LIMIT + 2 * DISPLAY_LIMIT + 30
# The most runs that one call of wine-run makes in the tests.
MOST_RUNS = 20


def call_limit(runs=1, limit=RUN_LIMIT):
    """How long one call of wine-run may take, at the most: its runs, each
    ended after limit seconds, and its set-up."""
    return runs * (limit + KILL_AFTER) + SETUP_LIMIT


# What ctest allows a test that runs the program under Wine: longer than the
# longest call of wine-run that a test makes, so that the test's own limit
# fires first, with its message, and ends what it started.
TEST_LIMIT = call_limit(MOST_RUNS) + 60


def cache(environment=None):
    """The per-user cache that holds the WoW64 root, the Wine prefixes and
    Mesa's WGL, shared by every clone."""
    environment = os.environ if environment is None else environment
    base = environment.get("XDG_CACHE_HOME") or os.path.join(
        environment.get("HOME") or os.path.expanduser("~"), ".cache")
    return os.path.join(base, "glsharecheck")


# The line of a Wine 8 prefix's stamp that says it holds the 32-bit side too.
SIDE_32 = "32-bit side"


@dataclass(frozen=True)
class Wine:
    """One Wine, as wine-run's --wine names it."""
    option: str
    # Where it is: in the WoW64 root (scripts/wow64-root), or on this machine.
    in_root: bool
    # The folder of its programs, first on PATH for a run.
    programs: str
    # The command that starts a program, and the one that makes its prefix.
    loader: str
    boot_loader: str
    # Its prefix, a folder of the cache; two Wines may share one.
    prefix: str
    # The kernel ability that it needs for a program of each machine, and
    # the one that lets it start such a program through emulation instead.
    needs: dict = field(default_factory=dict)
    emulated_by: dict = field(default_factory=dict)
    displays: tuple = ("x11",)
    # The machines of the programs it runs, and what it is called then;
    # empty for any.
    machines: tuple = ()
    title: str = ""
    # Its files on this machine that must be there, each with the Wine that
    # it belongs to and the package that brings it.
    installed: tuple = ()
    # What the stamp of its prefix must hold beyond a new prefix's.
    prefix_holds: str = ""

    def prefix_path(self, environment=None):
        return os.path.join(cache(environment), self.prefix)


WINES = {
    # Debian unstable's Wine 10 in its WoW64 mode: 32-bit and 64-bit programs
    # inside 64-bit processes.
    "wow64": Wine("wow64", in_root=True, programs="/usr/lib/x86_64-linux-gnu/wine",
                  loader="wine", boot_loader="wine", prefix="wineprefix-wow64",
                  needs={I386: "run-32bit-code"}, displays=("x11", "wayland")),
    # Debian 12's Wine 8 on this machine, its 64-bit side.
    "wine64": Wine("wine64", in_root=False, programs="/usr/lib/wine", loader="wine64",
                   boot_loader="wine64", prefix="wineprefix-wine64",
                   installed=(("/usr/lib/wine/wine64", "Debian 12's Wine (wine64)"),)),
    # Debian 12's Wine 8, its 32-bit side (wine32:i386), in the same prefix as
    # its 64-bit side, which makes it.
    "wine32": Wine("wine32", in_root=False, programs="/usr/lib/wine", loader="wine",
                   boot_loader="wine64", prefix="wineprefix-wine64",
                   needs={I386: "start-32bit-programs"},
                   emulated_by={I386: "emulate-32bit-programs"}, machines=(I386,),
                   title="Debian 12's 32-bit Wine",
                   installed=(("/usr/lib/wine/wine",
                               "Debian 12's 32-bit Wine (wine32:i386)"),
                              ("/usr/lib/wine/wine64", "Debian 12's Wine (wine64)")),
                   prefix_holds=SIDE_32),
}

# The Wine that runs each build unless another is asked for.
BUILD_MACHINES = {"win32": I386, "win32-clang": I386, "win64": X86_64}
DEFAULT_WINES = {I386: "wow64", X86_64: "wine64"}


def default_wine(build):
    return DEFAULT_WINES[BUILD_MACHINES[build]]


# The arch that scripts/mesa-wgl builds Mesa's WGL for, for each machine.
MESA_ARCHES = {I386: "i686", X86_64: "x86_64"}


class KernelLacks(Exception):
    """This kernel cannot run the program under the Wine: kernel-can's reason."""


def kernel_lacks(ability):
    """kernel-can's reason when this kernel lacks ability, else None. Raises
    OSError when the kernel cannot be asked (kernel-can has said why)."""
    done = subprocess.run([os.path.join(HERE, "kernel-can"), "--why", ability],
                          stdout=subprocess.PIPE, text=True)
    if done.returncode == 0:
        return None
    if done.returncode == 1:
        return done.stdout.strip()
    raise OSError(f"cannot tell whether this kernel can {ability}")


NATIVE = "native"
EMULATED = "emulated"


def start_mode(wine, program_machine):
    """How wine starts a program of program_machine on this kernel: NATIVE,
    or EMULATED through qemu-i386 where the kernel does not start it itself.
    Raises KernelLacks when it cannot, OSError when the kernel cannot be
    asked."""
    ability = wine.needs.get(program_machine)
    reason = ability and kernel_lacks(ability)
    if not reason:
        return NATIVE
    emulation = wine.emulated_by.get(program_machine)
    if emulation and not kernel_lacks(emulation):
        return EMULATED
    raise KernelLacks(reason)


# Emulation: Debian 12's qemu-i386 (qemu-user 7.2) takes minutes for what
# takes seconds natively, since it does not honour MAP_FIXED_NOREPLACE and
# Wine's reservation of its address space becomes a loop of tens of
# thousands of calls; version 10, from Debian 12's backports, takes a few
# times as long as a native run.
QEMU_LEAST = 10
QEMU_PACKAGE = "qemu-user"
QEMU_FILES = ("usr/bin/qemu-i386", "usr/share/qemu/binfmt.d/qemu-i386.conf")
EMULATE = os.path.join(HERE, "emulate")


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
    (kind "deb" or "deb-src", suite of Debian 12's archive), which leaves the
    host's sources and state as they are. Signatures and hashes are checked
    as apt checks them."""
    archive = debian12_archive()
    if archive is None:
        raise CannotRun("the host's apt sources name no Debian 12 archive")
    for folder in ("lists/partial", "archives/partial"):
        os.makedirs(os.path.join(work, folder), exist_ok=True)
    with open(os.path.join(work, "sources.list"), "w", encoding="ascii") as f:
        f.write(f"{kind} {archive} {suite} main\n")
    options = {"Dir::Etc::SourceList": os.path.join(work, "sources.list"),
               "Dir::Etc::SourceParts": "/nonexistent",
               "Dir::State::Lists": os.path.join(work, "lists"), "Dir::Cache": work,
               "Debug::NoLocking": "true", "APT::Sandbox::User": pwd.getpwuid(os.getuid())[0],
               "Acquire::Check-Valid-Until": "false"}
    return [word for name, value in options.items() for word in ("-o", f"{name}={value}")]


def qemu_version(qemu):
    """The version of a qemu-i386 as a tuple of numbers, or () when it does
    not run."""
    try:
        said = subprocess.run([qemu, "--version"], stdout=subprocess.PIPE, text=True).stdout
    except OSError:
        return ()
    words = said.split()
    number = words[2] if len(words) > 2 and words[1] == "version" else ""
    return tuple(int(part) for part in number.split(".") if part.isdigit())


def qemu_i386():
    """A qemu-i386 of version QEMU_LEAST or later in the cache's qemu/VERSION/
    (with the binfmt_misc rule that its package gives), fetched from Debian
    12's backports on first use: only those two files of the package are
    kept. Needs no privilege."""
    folder = os.path.join(cache(), "qemu")

    def cached():
        for qemu in glob.glob(os.path.join(folder, "*", "qemu-i386")):
            if qemu_version(qemu) >= (QEMU_LEAST,):
                return qemu
        return None

    found = cached()
    if found:
        return found
    held = lock(os.path.join(folder, "fetch.lock"), fcntl.LOCK_EX)
    try:
        # Another run may have fetched it while this one waited.
        found = cached()
        if found:
            return found
        work = os.path.join(folder, "fetch")
        shutil.rmtree(work, ignore_errors=True)
        options = private_apt(work, "deb", "bookworm-backports")
        log = os.path.join(folder, "fetch.log")
        print(f"{os.path.basename(sys.argv[0])}: fetching qemu-i386 from Debian 12's "
              f"backports into {folder} (log in {log})", file=sys.stderr)
        with open(log, "w") as output:
            for command in (["update"], ["download", QEMU_PACKAGE]):
                if subprocess.run(["apt-get", *options, *command], cwd=work, stdout=output,
                                  stderr=output).returncode != 0:
                    break
            packages = glob.glob(os.path.join(work, f"{QEMU_PACKAGE}_*.deb"))
            if not packages:
                raise CannotRun(f"could not fetch {QEMU_PACKAGE} from Debian 12's backports "
                                f"(see {log})")
            unpacked = os.path.join(work, "unpacked")
            os.mkdir(unpacked)
            subprocess.run(["sh", "-c", 'deb=$1; to=$2; shift 2; '
                            'dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$to" "$@"', "sh",
                            packages[0], unpacked, *("./" + name for name in QEMU_FILES)],
                           stdout=output, stderr=output)
        qemu = os.path.join(unpacked, QEMU_FILES[0])
        version = qemu_version(qemu)
        if version < (QEMU_LEAST,):
            raise CannotRun(f"{QEMU_PACKAGE} from Debian 12's backports gave no qemu-i386 of "
                            f"version {QEMU_LEAST} or later (see {log})")
        kept = os.path.join(folder, ".".join(map(str, version)))
        shutil.rmtree(kept, ignore_errors=True)
        os.makedirs(kept)
        for name in QEMU_FILES:
            os.rename(os.path.join(unpacked, name), os.path.join(kept, os.path.basename(name)))
        shutil.rmtree(work, ignore_errors=True)
        return os.path.join(kept, "qemu-i386")
    finally:
        held.close()


def emulated(command):
    """command, run with 32-bit Linux programs started by qemu-i386: in user
    and mount namespaces of its own, which end with it (scripts/emulate)."""
    return ["unshare", "--user", "--map-root-user", "--mount", EMULATE,
            binfmt_rule(qemu_i386()), str(os.getuid()), str(os.getgid()), *command]


def binfmt_rule(qemu):
    """The binfmt_misc rule that has qemu start 32-bit Linux programs: the
    magic and mask of its package's own rule, with qemu itself opened when
    the rule is registered (F), so that it serves in any mount namespace."""
    with open(os.path.join(os.path.dirname(qemu), "qemu-i386.conf"), encoding="ascii") as f:
        fields = f.read().strip().split(":")
    return f":glsharecheck-i386:M::{fields[4]}:{fields[5]}:{qemu}:F"


# wine-run: a Windows program under one of the Wines above, in a display of
# its own. The part that runs where the Wine is (inside the WoW64 root there
# is no Python) is scripts/in-display.

USAGE = (f"usage: wine-run [--wine {'|'.join(WINES)}] [--display x11|wayland] [--no-display] "
         "[--times N] [--timeout SECONDS] PROGRAM.exe [ARGS...] (wayland with "
         f"{' or '.join(w.option for w in WINES.values() if 'wayland' in w.displays)} only)")
IN_DISPLAY = os.path.join(HERE, "in-display")
WOW64_ROOT = os.path.join(HERE, "wow64-root")
# Wine's own offers to fetch Mono and Gecko, which the program needs neither
# of, and its debugger, which would wait for a user.
OVERRIDES = "mscoree,mshtml=;winedbg.exe=d"
# With its X11 driver off, Wine's Wayland driver serves every process of a run.
WAYLAND_OVERRIDES = "winex11.drv=d"
STAMP = "glsharecheck-prefix"


class CannotRun(Exception):
    """wine-run stops: the message says why, the exit code what kind of stop."""

    def __init__(self, message, code=Exit.CANNOT_RUN):
        super().__init__(message)
        self.code = code


def parse(arguments):
    """wine-run's options and the command, or None for a wrong argument."""
    options = {"wine": "wow64", "display": "x11", "times": "1", "timeout": str(RUN_LIMIT)}
    arguments = list(arguments)
    while arguments:
        name = arguments[0][2:] if arguments[0].startswith("--") else None
        if name in ("wine", "display", "times", "timeout"):
            if len(arguments) < 2:
                return None
            options[name] = arguments[1]
            del arguments[:2]
        elif name == "no-display":
            options["display"] = "none"
            del arguments[0]
        else:
            break
    wine = WINES.get(options["wine"])
    if wine is None or options["display"] not in wine.displays + ("none",) or not arguments:
        return None
    for number in ("times", "timeout"):
        if not (options[number].isascii() and options[number].isdigit()) or \
                options[number].startswith("0"):
            return None
    return wine, options["display"], int(options["times"]), int(options["timeout"]), arguments


def run_environment(wine, display):
    """The environment of a run: the project's own prefix, never the caller's."""
    environment = dict(os.environ)
    environment["WINEPREFIX"] = wine.prefix_path()
    environment["WINEARCH"] = "win64"
    environment.setdefault("WINEDEBUG", "-all")
    overrides = OVERRIDES + (";" + os.environ["WINEDLLOVERRIDES"]
                             if os.environ.get("WINEDLLOVERRIDES") else "")
    if display == "wayland":
        overrides = WAYLAND_OVERRIDES + ";" + overrides
    environment["WINEDLLOVERRIDES"] = overrides
    return environment


def check_wine(wine, command):
    """Stops unless this machine can run the command's program under wine;
    how wine starts it."""
    program_machine = machine(command[0]) if os.path.isfile(command[0]) else None
    try:
        mode = start_mode(wine, program_machine)
    except OSError:
        # kernel-can said why.
        raise CannotRun("")
    except KernelLacks as reason:
        raise CannotRun(str(reason), Exit.KERNEL_CANNOT)
    for path, what in wine.installed:
        if not os.access(path, os.X_OK):
            raise CannotRun(f"{what} is not installed; scripts/setup installs it")
    if wine.machines and os.path.isfile(command[0]) and program_machine not in wine.machines:
        raise CannotRun(f"{wine.title} runs {', '.join(BITS[m] for m in wine.machines)} "
                        "programs only")
    return mode


BITS = {I386: "32-bit", X86_64: "64-bit"}


def enter_root(command, locks):
    """The command that enters the WoW64 root for a run of command: the root's
    own system, with this machine's /tmp (so that virtual displays are
    numbered apart from the host's) and the caller's TMPDIR, the source tree,
    the cache, and the folder of every file named on the command line. The
    root is held in use until the run ends: a rebuild waits."""
    made = subprocess.run([WOW64_ROOT], stdout=subprocess.PIPE, text=True)
    if made.returncode != 0:
        raise CannotRun("")
    root = made.stdout.strip()
    folders = ["/tmp", TREE, cache()]
    if os.path.isdir(os.environ.get("TMPDIR", "")):
        folders.append(os.environ["TMPDIR"])
    folders += [os.path.dirname(os.path.abspath(arg)) for arg in command if os.path.isfile(arg)]
    binds = [word for folder in folders for word in ("--bind", folder, folder)]
    locks.append(lock(os.path.join(cache(), "wow64-root.lock"), fcntl.LOCK_SH))
    if subprocess.run([WOW64_ROOT, "--ready"], stdout=subprocess.DEVNULL).returncode != 0:
        raise CannotRun("the WoW64 root was changed while this run waited; run again")
    return root, ["bwrap", "--bind", root, "/", "--proc", "/proc", "--dev", "/dev", *binds,
                  "--unshare-pid", "--die-with-parent",
                  "--setenv", "PATH", WINES["wow64"].programs + ":/usr/bin:/bin"]


def lock(path, kind):
    """Holds a lock on path until the process ends."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    held = open(path, "a")
    fcntl.flock(held, kind)
    return held


def in_display(platform, display, times, limit, command, environment, **streams):
    """Runs command where the Wine is, in a display of its own, times times,
    each run ended after limit seconds; its exit code."""
    return subprocess.run([*platform, "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                           IN_DISPLAY, "--display", display, "--times", str(times),
                           "--timeout", str(limit), "--kill-after", str(KILL_AFTER),
                           "--display-limit", str(DISPLAY_LIMIT),
                           "--no-display-exit", str(int(Exit.CANNOT_RUN)), "--", *command],
                          env=environment, **streams).returncode


def strip_copies(windows):
    """Strips the copies of Wine's Windows-side DLLs in a new Wine 8 prefix,
    each side's with that side's strip. Debian 12 ships them with their debug
    sections and symbols, most of their size; the copies go without, and
    Wine still loads its own builtin DLLs for them, by the mark in their DOS
    header."""
    side32 = ["(", "-path", f"{windows}/syswow64/*", "-o", "-path", f"{windows}/winsxs/x86_*", ")"]
    for strip, where in [("i686-w64-mingw32-strip", side32),
                         ("x86_64-w64-mingw32-strip", ["!", *side32])]:
        subprocess.run(["find", windows, "-type", "f", *where, "-exec", strip, "--strip-all",
                        "{}", "+"], stderr=subprocess.DEVNULL)


def make_prefix(wine, platform, root, environment):
    """Makes wine's prefix unless it is whole: one without the stamp, or
    without what the stamp must hold, is made again. The first start takes
    several seconds; it runs apart from the program, so that the run itself
    is not slowed or disturbed by it."""
    prefix = environment["WINEPREFIX"]
    stamp = os.path.join(prefix, STAMP)
    try:
        with open(stamp, encoding="ascii") as f:
            held = f.read().splitlines()
        if not wine.prefix_holds or wine.prefix_holds in held:
            return
    except OSError:
        pass
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(prefix)
    boot = f"{wine.boot_loader} wineboot --init && wineserver -w"
    if in_display(platform, "x11", 1, PREFIX_LIMIT, ["sh", "-c", boot],
                  dict(environment, WINEDEBUG="-all"), stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL) != 0:
        shutil.rmtree(prefix, ignore_errors=True)
        raise CannotRun(f"could not make the Wine prefix {prefix}")
    if root:
        # A new Wine 10 prefix holds copies of the root's (stripped) DLLs, byte
        # for byte: they become hard links to them, which saves most of its
        # size. Wine writes such a copy only to put the same DLL there again,
        # and a package upgrade in the root replaces its files rather than
        # writing to them, which leaves the prefix's copy alone.
        subprocess.run(["hardlink", "--content", "--quiet",
                        os.path.join(root, WINES["wow64"].programs.lstrip("/")),
                        os.path.join(prefix, "drive_c")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        strip_copies(os.path.join(prefix, "drive_c", "windows"))
    lines = ["made by wine-run"]
    if os.path.isfile(os.path.join(prefix, "drive_c", "windows", "syswow64", "kernel32.dll")):
        lines.append(SIDE_32)
    with open(stamp, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


def wine_run(arguments):
    """wine-run: see its header. Returns its exit code."""
    parsed = parse(arguments)
    if parsed is None:
        print(USAGE, file=sys.stderr)
        return Exit.USAGE
    wine, display, times, limit, command = parsed
    environment = run_environment(wine, display)
    locks = []
    try:
        mode = check_wine(wine, command)
        root = None
        if wine.in_root:
            root, platform = enter_root(command, locks)
        else:
            platform = ["env", f"PATH={wine.programs}:{os.environ.get('PATH', '')}"]
        if mode == EMULATED:
            platform = emulated(platform)
        # One run at a time per prefix: they would share its Wine server.
        locks.append(lock(environment["WINEPREFIX"] + ".lock", fcntl.LOCK_EX))
        make_prefix(wine, platform, root, environment)
    except CannotRun as stop:
        if str(stop):
            print(f"wine-run: {stop}", file=sys.stderr)
        return stop.code
    code = in_display(platform, display, times, limit, [wine.loader, *command], environment)
    if code in TIMEOUT_ENDED:
        print(f"wine-run: the program ran longer than {limit} s and was ended", file=sys.stderr)
        return Exit.TIMED_OUT
    return code


def facts():
    """The facts that the shell scripts and the CMake side read, by name."""
    named = {"cache": cache(), "wine_test_limit": TEST_LIMIT,
             "wayland_wine": " ".join(w.option for w in WINES.values() if "wayland" in w.displays)}
    named.update({f"exit_{code.name.lower()}": int(code) for code in Exit})
    for build, build_machine in BUILD_MACHINES.items():
        build = build.replace("-", "_")
        named[f"default_wine_{build}"] = default_wine(build.replace("_", "-"))
        named[f"machine_{build}"] = build_machine
        named[f"mesa_arch_{build}"] = MESA_ARCHES[build_machine]
    named.update({f"prefix_{option}": wine.prefix for option, wine in WINES.items()})
    return named


def shell_facts():
    return "\n".join(f"{name}={shlex.quote(str(value))}" for name, value in facts().items())


def cmake_facts():
    # The cache is the user's who runs the tests, not the one who configures.
    return "\n".join(f'set(GLSHARECHECK_{name.upper()} "{value}")'
                     for name, value in facts().items() if name != "cache")


def main(arguments):
    if arguments == ["cache"]:
        print(cache())
    elif len(arguments) == 2 and arguments[0] == "machine":
        print(machine(arguments[1]) or "none")
    elif len(arguments) == 3 and arguments[0] == "start" and arguments[1] in WINES:
        # How a Wine starts a program of a machine here, or why it cannot.
        try:
            print(start_mode(WINES[arguments[1]], arguments[2]))
        except KernelLacks as reason:
            print(reason)
            return 1
        except OSError:
            return 3
    elif arguments == ["archive"]:
        archive = debian12_archive()
        if archive is None:
            return 1
        print(archive)
    elif len(arguments) == 4 and arguments[0] == "private-apt":
        # One option a line, for mapfile.
        try:
            print("\n".join(private_apt(*arguments[1:])))
        except CannotRun as stop:
            print(f"platforms.py: {stop}", file=sys.stderr)
            return 1
    elif arguments == ["qemu-i386"]:
        try:
            print(qemu_i386())
        except CannotRun as stop:
            print(f"platforms.py: {stop}", file=sys.stderr)
            return 1
    elif arguments == ["shell"]:
        print(shell_facts())
    elif arguments == ["cmake"]:
        print(cmake_facts())
    else:
        print("usage: platforms.py cache | machine FILE | start WINE MACHINE | qemu-i386 | "
              "archive | private-apt WORK KIND SUITE | shell | cmake", file=sys.stderr)
        return Exit.USAGE
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
