#!/usr/bin/python3
"""The facts of the harness, written once and read from here by the scripts,
the tests and CMake: each Wine (its loader, prefix, what the kernel must do
for it, its displays), the builds' machines, the kernel's abilities and what
each lacking one means, the exit codes, the time limits, and the cache's
folders. This module only describes: it starts no process, writes no file
and imports nothing of the harness's other modules. README.md's map says
who reads what."""
import enum
import os
import shlex
import sys
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(HERE)

# A PE file's machine, named as binutils names it ("pei-i386").
I386 = "i386"
X86_64 = "x86-64"
PE_MACHINES = {0x14C: I386, 0x8664: X86_64}
BITS = {I386: "32-bit", X86_64: "64-bit"}


# The builds, their machines, and the arch that Mesa's WGL is built for each.
BUILD_MACHINES = {"win32": I386, "win32-clang": I386, "win64": X86_64}
MESA_ARCHES = {I386: "i686", X86_64: "x86_64"}


class Exit(enum.IntEnum):
    """The harness's exit codes, beside a program's own."""
    # scripts/run and the other commands: a set-up that failed, or nothing
    # here that can run what was asked.
    CANNOT = 1
    USAGE = 2
    # wine-run: the kernel lacks what the chosen Wine needs for the program.
    KERNEL_CANNOT = 77
    # wine-run: a run took longer than its limit and was ended.
    TIMED_OUT = 124
    # wine-run: the program could not be run at all: no Wine, root, prefix or
    # display.
    CANNOT_RUN = 125
    # Every command, ended by a signal: 128 and the signal's number.
    SIGNALLED = 128


# What a Python test case exits with for ctest when it was skipped (ctest's
# SKIP_RETURN_CODE); tests/outcome.py tells it.
SKIPPED = 77

# Limits, in seconds. Each wait has one, and each limit is above those of the
# waits inside it, so that the innermost fires first, with its message.
# One run of a program, unless wine-run's caller names another.
RUN_LIMIT = 60
# What a run, or anything the harness started, may take after TERM before it
# is killed.
KILL_AFTER = 5
# A display server's start.
DISPLAY_LIMIT = 10
# Making a new Wine prefix (Wine's first start).
PREFIX_LIMIT = 600
# Waiting for a lock that another run holds: a prefix, the root, a build.
LOCK_LIMIT = 300
# The most runs that one test makes under Wine, and the most of any other.
MOST_RUNS = 20
FEW_RUNS = 4
# The table of scenarios, run as one program that runs some twenty scenarios
# of a second or two each, ending one that hangs after half a minute.
SCENARIO_TABLE_LIMIT = 240


def call_limit(runs=1, limit=RUN_LIMIT):
    """How long one call of wine-run may take once its prefix is whole: its
    runs, each ended after limit seconds, a display's start, and the wait for
    its prefix."""
    return runs * (limit + KILL_AFTER) + DISPLAY_LIMIT + LOCK_LIMIT + KILL_AFTER


def test_limit(runs=FEW_RUNS, limit=RUN_LIMIT):
    """What ctest allows a test that runs the program under Wine: one set-up
    of the prefix, then its runs, and a margin, so that the test's own limit
    fires first."""
    return PREFIX_LIMIT + call_limit(runs, limit) + 60


# The kernel's abilities that a Wine may need, and what a kernel without one
# cannot do (scripts/kernel-can asks; README.md's table says what runs where).
ABILITIES = {
    "run-32bit-code": "this kernel runs no 32-bit code inside a 64-bit process, which "
                      "Wine 10's WoW64 mode needs for a 32-bit program",
    "start-32bit-programs": "this kernel does not start 32-bit Linux programs, which Debian "
                            "12's 32-bit Wine needs",
    "emulate-32bit-programs": "this kernel gives a user namespace no binfmt_misc of its own, "
                              "through which qemu-i386 would start 32-bit Linux programs",
    "user-namespaces": "this kernel refuses user namespaces, which the WoW64 root and "
                       "qemu-i386's emulation need",
}
# The abilities that a kernel has only where it allows user namespaces.
WITHIN_USER_NAMESPACES = ("emulate-32bit-programs",)
# The setting that answers in the kernel's place: the abilities it lists are
# yes and the others no, but for user namespaces, which are yes unless
# NO_USER_NAMESPACES is listed; "none" lists none.
KERNEL_SETTING = "GLSHARECHECK_KERNEL_CAN"
NO_USER_NAMESPACES = "no-user-namespaces"


def setting_answers(value):
    """The answers that a value of KERNEL_SETTING gives, by ability; raises
    ValueError for a value that it cannot read."""
    listed = {name for name in value.split(",") if name}
    settable = set(ABILITIES) - {"user-namespaces"}
    unknown = listed - settable - {"none", NO_USER_NAMESPACES}
    if unknown or not listed or ("none" in listed and len(listed - {NO_USER_NAMESPACES}) > 1):
        raise ValueError(f"{KERNEL_SETTING}={value!r} is neither \"none\" nor a comma-separated "
                         f"list of {', '.join(sorted(settable))}, with {NO_USER_NAMESPACES} "
                         "if it refuses user namespaces")
    answers = {ability: ability in listed for ability in settable}
    answers["user-namespaces"] = NO_USER_NAMESPACES not in listed
    if not answers["user-namespaces"]:
        answers.update(dict.fromkeys(WITHIN_USER_NAMESPACES, False))
    return answers


def setting_reason(answers, ability):
    """Why a kernel with these answers lacks ability: its own sentence, or,
    for one that user namespaces would give, that they are refused."""
    if ability in WITHIN_USER_NAMESPACES and not answers["user-namespaces"]:
        return ABILITIES["user-namespaces"]
    return ABILITIES[ability]


def setting_value(answers):
    """The value of KERNEL_SETTING that gives these answers."""
    listed = [ability for ability in ABILITIES
              if ability != "user-namespaces" and answers[ability]]
    if not answers["user-namespaces"]:
        listed.append(NO_USER_NAMESPACES)
    return ",".join(listed) or "none"


def cache(environment=None):
    """The per-user cache that holds the WoW64 root, the Wine prefixes,
    qemu-i386 and Mesa's WGL, shared by every clone."""
    environment = os.environ if environment is None else environment
    base = environment.get("XDG_CACHE_HOME") or os.path.join(
        environment.get("HOME") or os.path.expanduser("~"), ".cache")
    return os.path.join(base, "glsharecheck")


# The cache's entries, by what they hold.
CACHE_ENTRIES = {
    "root": "wow64-root",
    "qemu": "qemu",
    "mesa": "mesa",
    "builds": "builds",
}
# The folder below the root that holds Wine 10's programs; the ones that a run
# starts, which the root's record holds and a run checks; and the record's
# path in the root, beside the stamp that says how it was made.
ROOT_WINE = "/usr/lib/x86_64-linux-gnu/wine"
ROOT_CHECKED = tuple(f"{ROOT_WINE.lstrip('/')}/{name}" for name in ("wine", "wineserver"))
ROOT_RECORD = "etc/glsharecheck-record"
ROOT_STAMP = "etc/glsharecheck-root"


def in_cache(entry, environment=None):
    return os.path.join(cache(environment), CACHE_ENTRIES[entry])


def lock_of(folder):
    """The lock that a run holds while it uses folder, or makes it."""
    return folder + ".lock"


# How many copies of a prefix the tests may use besides the prefix itself, so
# that tests on one Wine run side by side, each in a prefix of its own.
PREFIX_COPIES = 3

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
    # What it is, for a person.
    title: str
    # The kernel abilities that it needs for a program of each machine (None:
    # for any program, its own loader being a program too), and for a lacking
    # one, the ability that stands in for it through emulation.
    needs: dict = field(default_factory=dict)
    emulated_by: dict = field(default_factory=dict)
    displays: tuple = ("x11",)
    # The machines of the programs it runs; empty for any.
    machines: tuple = ()
    # Its files on this machine that must be there, each with the Wine that
    # it belongs to and the package that brings it.
    installed: tuple = ()
    # What the stamp of its prefix must hold beyond a new prefix's.
    prefix_holds: str = ""

    def prefix_path(self, environment=None):
        return os.path.join(cache(environment), self.prefix)

    def runs(self, program_machine):
        """Whether it runs programs of program_machine at all."""
        return not self.machines or program_machine in self.machines

    def needed(self, program_machine):
        """The abilities that it needs for a program of program_machine."""
        return self.needs.get(None, ()) + self.needs.get(program_machine, ())


WINES = {
    # Debian unstable's Wine 10 in its WoW64 mode: 32-bit and 64-bit programs
    # inside 64-bit processes, in a root that user namespaces make and enter.
    "wow64": Wine("wow64", in_root=True, programs=ROOT_WINE, loader="wine", boot_loader="wine",
                  prefix="wineprefix-wow64", title="Wine 10",
                  needs={None: ("user-namespaces",), I386: ("run-32bit-code",)},
                  displays=("x11", "wayland")),
    # Debian 12's Wine 8 on this machine, its 64-bit side.
    "wine64": Wine("wine64", in_root=False, programs="/usr/lib/wine", loader="wine64",
                   boot_loader="wine64", prefix="wineprefix-wine64", title="Debian 12's Wine",
                   machines=(X86_64,),
                   installed=(("/usr/lib/wine/wine64", "Debian 12's Wine (wine64)"),)),
    # Debian 12's Wine 8, its 32-bit side (wine32:i386), in the same prefix as
    # its 64-bit side, which makes it.
    "wine32": Wine("wine32", in_root=False, programs="/usr/lib/wine", loader="wine",
                   boot_loader="wine64", prefix="wineprefix-wine64",
                   title="Debian 12's 32-bit Wine",
                   needs={None: ("start-32bit-programs",)},
                   emulated_by={"start-32bit-programs": "emulate-32bit-programs"},
                   machines=(I386,),
                   installed=(("/usr/lib/wine/wine",
                               "Debian 12's 32-bit Wine (wine32:i386)"),
                              ("/usr/lib/wine/wine64", "Debian 12's Wine (wine64)")),
                   prefix_holds=SIDE_32),
}

# The Wine that runs a build of each machine unless another is asked for.
DEFAULT_WINES = {I386: "wow64", X86_64: "wine64"}


def default_wine(build):
    return DEFAULT_WINES[BUILD_MACHINES[build]]


def wines_with(display):
    return [wine.option for wine in WINES.values() if display in wine.displays]


# Debian 12's qemu-i386 (qemu-user 7.2) takes minutes for what takes seconds
# natively, since it does not honour MAP_FIXED_NOREPLACE and Wine's
# reservation of its address space becomes a loop of tens of thousands of
# calls; version 10, from Debian 12's backports, takes a few times as long as
# a native run.
QEMU_LEAST = 10
QEMU_PACKAGE = "qemu-user"
QEMU_FILES = ("usr/bin/qemu-i386", "usr/share/qemu/binfmt.d/qemu-i386.conf")


def facts():
    """The facts that the shell scripts and the CMake side read, by name."""
    named = {"wine_test_limit": test_limit(), "long_wine_test_limit": test_limit(MOST_RUNS),
             "scenario_test_limit": test_limit(1, SCENARIO_TABLE_LIMIT), "skipped": SKIPPED,
             "lock_limit": LOCK_LIMIT, "root_wine": ROOT_WINE, "root_record": ROOT_RECORD,
             "root_checked": " ".join(ROOT_CHECKED), "root_stamp": ROOT_STAMP,
             "root_lock": lock_of(CACHE_ENTRIES["root"])}
    named.update({f"exit_{code.name.lower()}": int(code) for code in Exit})
    named.update({f"entry_{name}": entry for name, entry in CACHE_ENTRIES.items()})
    for build, build_machine in BUILD_MACHINES.items():
        build = build.replace("-", "_")
        named[f"default_wine_{build}"] = DEFAULT_WINES[build_machine]
        named[f"machine_{build}"] = build_machine
        named[f"mesa_arch_{build}"] = MESA_ARCHES[build_machine]
    named.update({f"prefix_{option}": wine.prefix for option, wine in WINES.items()})
    return named


USAGE = "usage: platforms.py [--help] shell|cmake|cache"


def main(arguments):
    if arguments in (["--help"], ["-h"]):
        print(f"{USAGE}\n\nPrints the harness's facts for a reader that is not Python: the "
              "shell scripts\n(shell) or CMake (cmake), or the cache's folder (cache).")
        return 0
    if len(arguments) != 1 or arguments[0] not in ("shell", "cmake", "cache"):
        print(f"{USAGE}: name one form", file=sys.stderr)
        return Exit.USAGE
    form = arguments[0]
    if form == "cache":
        print(cache())
    elif form == "shell":
        # The shell scripts run as the user whose cache it is.
        named = dict(facts(), cache=os.environ.get("GLSHARECHECK_CACHE") or cache())
        print("\n".join(f"{name}={shlex.quote(str(value))}" for name, value in named.items()))
    else:
        # The cache is the user's who runs the tests, not the one who configures.
        print("\n".join(f'set(GLSHARECHECK_{name.upper()} "{value}")'
                        for name, value in facts().items()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
