"""A Wine that the user brings (scripts/run --wine PATH): told by its files,
from small trees of each kind's shape; each way that a user gets it wrong
answered in one line, the cache left as it was; what runs where for each kind
on each kind of kernel; and which prefixes of such Wines the cache keeps."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(ROOT, "scripts")
sys.path.insert(0, SCRIPTS)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import audit  # noqa: E402
import cache  # noqa: E402
import decide  # noqa: E402
import facts  # noqa: E402
import kernel  # noqa: E402
import locks  # noqa: E402
import moved_wine  # noqa: E402
import prefixes  # noqa: E402
import userwine  # noqa: E402


def plant(path, content=b""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, 0o755)


def loader(bits, *ntdll):
    """A file that is told as a loader of bits: an ELF header of its class,
    and the paths of ntdll.so that it names."""
    return b"\x7fELF" + bytes([bits // 32]) + b"\0" * 11 + b"\0".join(
        name.encode() for name in ntdll) + b"\0"


def tree(top, files):
    """A small tree of a Wine's shape in top: files by path, each a loader
    (its bits and the ntdll.so it names), an ELF server, or a plain file."""
    for path, content in files.items():
        plant(os.path.join(top, path), content)
    return top


SERVER = loader(64)
SHARE = {"share/wine/wine.inf": b"[Version]\n"}
# The kinds, as their builds lay them out: the files, what PATH may name
# (relative to the top), and the kind.
KINDS = [
    ("an unpacked build of the new WoW64 kind", {
        "bin/wine": loader(64, "../lib/wine/x86_64-unix/ntdll.so"), "bin/wineserver": SERVER,
        "lib/wine/x86_64-unix/ntdll.so": b"", "lib/wine/i386-windows/ntdll.dll": b"",
        "lib/wine/x86_64-windows/ntdll.dll": b"", **SHARE},
     ["", "bin", "bin/wine"], userwine.NEW_WOW64),
    ("an unpacked build of the old WoW64 kind", {
        "bin/wine": loader(32, "../lib/wine/i386-unix/ntdll.so"),
        "bin/wine64": loader(64, "../lib64/wine/x86_64-unix/ntdll.so"),
        "bin/wineserver": SERVER, "lib/wine/i386-unix/ntdll.so": b"",
        "lib/wine/i386-windows/ntdll.dll": b"", "lib64/wine/x86_64-unix/ntdll.so": b"",
        "lib64/wine/x86_64-windows/ntdll.dll": b"", **SHARE},
     ["", "bin/wine64", "bin/wine"], userwine.OLD_WOW64),
    ("Proton's files/", {
        "files/bin/wine": loader(32, "../lib/wine/i386-unix/ntdll.so"),
        "files/bin/wine64": loader(64, "/usr/lib64/wine/x86_64-unix/ntdll.so",
                                   "../lib64/wine/x86_64-unix/ntdll.so"),
        "files/bin/wineserver": SERVER, "files/lib/wine/i386-unix/ntdll.so": b"",
        "files/lib64/wine/x86_64-unix/ntdll.so": b"", "files/share/wine/wine.inf": b""},
     ["files", "files/bin"], userwine.OLD_WOW64),
    ("Debian's layout, its loaders apart from its parts", {
        "usr/lib/wine/wine64": loader(64, "../x86_64-linux-gnu/wine/x86_64-unix/ntdll.so"),
        "usr/lib/wine/wineserver": b"#!/bin/sh\nexec /usr/lib/wine/wineserver64 \"$@\"\n",
        "usr/lib/wine/wineserver64": SERVER,
        "usr/lib/x86_64-linux-gnu/wine/x86_64-unix/ntdll.so": b"",
        "usr/lib/x86_64-linux-gnu/wine/i386-windows/zlib1.dll": b"",
        "usr/share/wine/wine.inf": b""},
     ["usr/lib/wine/wine64", "usr/lib/wine"], userwine.ONLY_64),
    ("a 32-bit Wine alone", {
        "bin/wine": loader(32, "../lib/wine/i386-unix/ntdll.so"), "bin/wineserver": loader(32),
        "lib/wine/i386-unix/ntdll.so": b"", **SHARE},
     ["bin/wine"], userwine.ONLY_32),
]
# What is not a Wine, or not one that can start: the files, what PATH names,
# and what the line says.
WRONG = [
    ("an empty folder", {}, "", "is not a Wine: it is no loader"),
    ("a distribution's wrapper", {"bin/wine": b"#!/bin/sh\nexec /opt/wine/bin/wine \"$@\"\n"},
     "bin/wine", "is a script, not one of Wine's loaders"),
    ("a folder whose only loader is a wrapper", {"bin/wine": b"#!/bin/sh\n"}, "",
     "is a script, not one of Wine's loaders"),
    ("a loader whose ntdll.so is missing", {
        "bin/wine": loader(32, "../lib/wine/i386-unix/ntdll.so"), "bin/wineserver": SERVER,
        **SHARE}, "bin/wine", "finds no i386-unix/ntdll.so where it looks for it"),
    ("no ELF server", {"bin/wine64": loader(64, "../lib/wine/x86_64-unix/ntdll.so"),
                       "bin/wineserver": b"#!/bin/sh\n", "lib/wine/x86_64-unix/ntdll.so": b"",
                       **SHARE}, "", "holds no wineserver that is an ELF program"),
    ("no wine.inf", {"bin/wine64": loader(64, "../lib/wine/x86_64-unix/ntdll.so"),
                     "bin/wineserver": SERVER, "lib/wine/x86_64-unix/ntdll.so": b""}, "",
     "no share/wine/wine.inf"),
]


def cache_listing(home):
    found = set()
    for top, folders, files in os.walk(home):
        found |= {os.path.relpath(os.path.join(top, name), home) for name in folders + files}
    return found


class UserWineTest(unittest.TestCase):

    def test_a_wine_is_told_by_its_files(self):
        with tempfile.TemporaryDirectory() as scratch:
            for index, (name, files, given, kind) in enumerate(KINDS):
                top = tree(os.path.join(scratch, f"kind {index}"), files)
                os.symlink(os.path.join(top, given[-1]), os.path.join(scratch, f"link {index}"))
                for path in [os.path.join(top, named) for named in given] + [
                        os.path.join(scratch, f"link {index}")]:
                    with self.subTest(f"{name}, by {os.path.relpath(path, scratch)}"):
                        layout = userwine.learn(path)
                        self.assertEqual(layout.kind, kind, name)
                        self.assertTrue(all(os.path.realpath(seen).startswith(top + "/")
                                            for seen in layout.folders() + layout.files()),
                                        f"{name}: what a run sees of it lies in its tree: "
                                        f"{layout.folders() + layout.files()}")
                        self.assertEqual(os.path.basename(layout.wine_inf), "wine.inf", name)
                        self.assertTrue(all(userwine.elf_bits(server)
                                            for server in layout.servers.values()), name)
                        made = userwine.wines(layout, "9.0")
                        self.assertEqual(
                            sorted(machine for wine in made.values()
                                   for machine in wine.machines or facts.PE_MACHINES.values()),
                            sorted({userwine.NEW_WOW64: [facts.I386, facts.X86_64],
                                    userwine.OLD_WOW64: [facts.I386, facts.X86_64],
                                    userwine.ONLY_64: [facts.X86_64],
                                    userwine.ONLY_32: [facts.I386]}[kind]),
                            f"{name}: the machines of its programs")
                        self.assertEqual({wine.prefix for wine in made.values()},
                                         {userwine.prefix_name(layout, "9.0")}, f"{name}: one prefix")
            for index, (name, files, given, message) in enumerate(WRONG):
                with self.subTest(name):
                    top = tree(os.path.join(scratch, f"wrong {index}"), files)
                    os.makedirs(top, exist_ok=True)
                    with self.assertRaisesRegex(userwine.NotAWine, message):
                        userwine.learn(os.path.join(top, given))

    def test_what_runs_where_under_a_wine_of_each_kind(self):
        # The shipped 32-bit build where that Wine and this kernel can run
        # 32-bit Windows code (natively or through qemu-i386), else the
        # 64-bit build with the line why, or nothing with the reason; each
        # kind on each kind of kernel.
        with tempfile.TemporaryDirectory() as scratch:
            layouts = {kind: userwine.learn(os.path.join(
                tree(os.path.join(scratch, str(index)), files), given[0]))
                for index, (_, files, given, kind) in enumerate(KINDS)}
        kernels = {
            "everything": "run-32bit-code,start-32bit-programs,emulate-32bit-programs",
            "32-bit code in 64-bit processes only": "run-32bit-code",
            "emulation alone": "emulate-32bit-programs",
            "none": "none",
        }
        expected = {
            (userwine.NEW_WOW64, "everything"): ("win32", decide.NATIVE),
            (userwine.NEW_WOW64, "32-bit code in 64-bit processes only"): ("win32", decide.NATIVE),
            (userwine.NEW_WOW64, "emulation alone"): ("win64", decide.NATIVE),
            (userwine.NEW_WOW64, "none"): ("win64", decide.NATIVE),
            (userwine.OLD_WOW64, "everything"): ("win32", decide.NATIVE),
            (userwine.OLD_WOW64, "32-bit code in 64-bit processes only"): ("win64",
                                                                           decide.NATIVE),
            (userwine.OLD_WOW64, "emulation alone"): ("win32", decide.EMULATED),
            (userwine.OLD_WOW64, "none"): ("win64", decide.NATIVE),
            (userwine.ONLY_64, "everything"): ("win64", decide.NATIVE),
            (userwine.ONLY_64, "none"): ("win64", decide.NATIVE),
            (userwine.ONLY_32, "everything"): ("win32", decide.NATIVE),
            (userwine.ONLY_32, "emulation alone"): ("win32", decide.EMULATED),
            (userwine.ONLY_32, "none"): None,
        }
        for (kind, machine), wanted in expected.items():
            with self.subTest(f"{kind} on a kernel that runs {machine}"):
                answers = kernel.Kernel({facts.KERNEL_SETTING: kernels[machine]})
                wines = userwine.wines(layouts[kind], "9.0")
                plan = decide.decide(decide.Request(user_wines=wines), answers)
                if wanted is None:
                    self.assertIsInstance(plan, decide.Refusal, kind)
                    continue
                self.assertIsInstance(plan, decide.Plan, f"{kind}: {plan}")
                self.assertEqual((plan.build, plan.mode), wanted, kind)
                self.assertIn(plan.wine, wines, f"{kind}: runs under the user's Wine")
                self.assertEqual(bool(plan.notes) and plan.mode == decide.NATIVE,
                                 plan.build == "win64", f"{kind}: says why not the 32-bit "
                                 f"build: {plan.notes}")
                wide = decide.decide(decide.Request(user_wines=wines, win64=True), answers)
                if kind == userwine.ONLY_32:
                    self.assertEqual(wide, decide.Refusal(
                        "the Wine that you brought runs 32-bit programs only, so not the "
                        "64-bit build"), f"{kind}: --win64")
                else:
                    self.assertEqual((wide.build, wide.notes), ("win64", []), f"{kind}: --win64")

    def test_what_a_user_gets_wrong_is_answered_in_one_line(self):
        # scripts/run --wine PATH with a PATH that is no Wine that can run
        # here: one line naming the cause, exit code 1, and the cache that
        # was given (a scratch one) gains nothing but, at most, a lock. The
        # moved copies of this machine's Wine lie below build/ (TMPDIR may be
        # mounted noexec).
        scratch = moved_wine.scratch("wrong wines 'q'")

        def copy(name, sides=(32, 64)):
            return moved_wine.make(os.path.join(scratch, name), os.path.join(scratch,
                                                                             f"{name}.link"),
                                   sides)

        def replaced(link, path, content_from):
            # A file of the copy, a link of the host's, replaced by another.
            target = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
                os.path.dirname(os.path.realpath(link))))), path.lstrip("/"))
            os.remove(target)
            shutil.copy(content_from, target)
            return link

        def removed(link, path):
            os.remove(os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
                os.path.dirname(os.path.realpath(link))))), path.lstrip("/")))
            return link

        writable = os.path.join(scratch, "writable")
        os.mkdir(writable)
        os.chmod(writable, 0o777)
        cases = [
            ("not a Wine", lambda: scratch, [], "is not a Wine"),
            ("a wrapper script", lambda: tree(os.path.join(scratch, "wrapper"), {
                "wine": b"#!/bin/sh\nexec /usr/lib/wine/wine64 \"$@\"\n"}) + "/wine", [],
             "is a script, not one of Wine's loaders"),
            ("a server of another version", lambda: replaced(
                copy("other server"), "/usr/lib/wine/wineserver64", "/bin/echo"), [],
             r"wineserver64 is of Wine [0-9.]+, but .*wine64 of Wine 8\.0"),
            ("a 32-bit side whose i386-unix/ntdll.so is missing", lambda: removed(
                copy("no ntdll"), "/usr/lib/i386-linux-gnu/wine/i386-unix/ntdll.so"), [],
             "finds no i386-unix/ntdll.so where it looks for it"),
            ("a loader whose Unix side cannot load", lambda: replaced(
                copy("broken ntdll"), "/usr/lib/x86_64-linux-gnu/wine/x86_64-unix/ntdll.so",
                "/etc/passwd"), [], r"wine64 cannot start: .*ntdll\.so"),
            ("a 32-bit Wine on a kernel that starts no 32-bit program", lambda: copy(
                "32-bit", (32,)), [facts.KERNEL_SETTING + "=none"],
             "this Wine cannot start here at all"),
            ("a Wine in a folder that others may write", lambda: moved_wine.make(
                os.path.join(writable, "wine"), os.path.join(scratch, "writable.link")), [],
             "may be written by others, and holds the Wine"),
            ("--wayland", lambda: scratch, ["--wayland"],
             "no Wayland compositor for a Wine that you bring"),
        ]
        for name, made, more, message in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as home:
                path = made()
                settings = dict(word.split("=", 1) for word in more if "=" in word)
                arguments = [word for word in more if "=" not in word]
                before = cache_listing(home)
                done = subprocess.run(
                    [os.path.join(SCRIPTS, "run"), "--wine", path, *arguments],
                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300,
                    env=dict(os.environ, XDG_CACHE_HOME=home, **settings))
                self.assertEqual(done.returncode, 1, f"{name}: {done.stderr!r}")
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, f"{name}: one line: {lines}")
                self.assertRegex(lines[0], "^run: .*" + message, name)
                self.assertEqual(done.stdout, "", name)
                gained = cache_listing(home) - before
                self.assertTrue(all(entry.endswith(facts.LOCK_SUFFIX) or entry == "glsharecheck"
                                    for entry in gained), f"{name}: the cache gained {gained}")

    def test_the_cache_keeps_the_prefixes_of_the_wines_used_last(self):
        # Prefixes of Wines that the user brought, in a scratch cache, each
        # used at its own time: a run keeps its own and the two used last
        # before it; one whose Wine is gone or changed goes whatever its
        # time; one that a run holds stays.
        with tempfile.TemporaryDirectory() as scratch:
            inf = os.path.join(scratch, "wine.inf")
            plant(inf)

            def made(number, wine_inf=inf, updated=None, seen=True):
                prefix = os.path.join(scratch, f"{facts.USER_PREFIX}{number:016x}")
                os.makedirs(prefix)
                with open(os.path.join(prefix, facts.PREFIX_STAMP), "w", encoding="utf-8") as f:
                    f.write(f"{prefixes.MADE}\n{prefixes.VERSION}9.0\n"
                            f"{prefixes.INF}{cache.escaped(wine_inf)}\n"
                            + (f"{prefixes.SEEN}{cache.escaped(scratch)}\n" if seen else ""))
                with open(os.path.join(prefix, prefixes.UPDATED), "w", encoding="ascii") as f:
                    f.write(f"{updated or int(os.stat(inf).st_mtime)}\n")
                with open(prefix + facts.USED_SUFFIX, "w"):
                    pass
                os.utime(prefix + facts.USED_SUFFIX, (number * 1000, number * 1000))
                return prefix
            oldest, older, newer, newest = (made(number) for number in (1, 2, 3, 4))
            gone = made(5, wine_inf=os.path.join(scratch, "gone.inf"))
            changed = made(6, updated=1)
            # A prefix of the form that named its Wine by its Unix parts
            # alone, whose stamp names nothing that a run sees: it goes.
            old_form = made(9, seen=False)
            held = made(0)
            run = os.path.join(scratch, f"{facts.USER_PREFIX}{7:016x}")
            os.makedirs(run)
            with locks.hold(held, "a run", shared=True):
                prefixes.sweep_user_prefixes(scratch, run)
            left = {os.path.basename(path) for path in prefixes.user_prefixes(scratch)}
            self.assertEqual(left, {os.path.basename(path) for path in (newer, newest, run, held)},
                             "the prefixes kept")
            for path in (oldest, older, gone, changed, old_form):
                self.assertFalse(os.path.exists(path + facts.USED_SUFFIX), path)
            # The test command's check of the cache takes a prefix whose Wine
            # is gone, with its mark, and leaves a whole one.
            gone = made(8, wine_inf=os.path.join(scratch, "gone.inf"))
            with unittest.mock.patch.dict(os.environ, {cache.CACHE_SETTING: scratch}):
                said, _ = audit.audit()
            self.assertFalse(os.path.exists(gone) or os.path.exists(gone + facts.USED_SUFFIX),
                             "a prefix whose Wine is gone, after the check")
            self.assertEqual(len([line for line in said if gone in line]), 1, said)
            self.assertTrue(os.path.isdir(newest), "a whole prefix, after the check")


if __name__ == "__main__":
    unittest.main()
