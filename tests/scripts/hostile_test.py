"""What a Wine hands back, tried as an attacker would: without Wine, a first
start that leaves links, FIFOs, huge files or nothing in the prefix being
made; a Wine's tree whose links lead out of it; a --version that says too
much; lines that would break a form or draw over a terminal; a stream of the
caller's that fails. Then the same through scripts/run, with a stand-in Wine
whose loader and server are one program built here (stand_in_wine.cpp). Each
case names what must not happen."""
import contextlib
import dataclasses
import glob
import io
import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest
import xml.etree.ElementTree as ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brought  # noqa: E402
import cache  # noqa: E402
import facts  # noqa: E402
import handback  # noqa: E402
import kernel  # noqa: E402
import prefixes  # noqa: E402
import processes  # noqa: E402
import readme_table  # noqa: E402
import results  # noqa: E402
import rows  # noqa: E402
import sandbox  # noqa: E402
import session  # noqa: E402
import streams  # noqa: E402
import userwine  # noqa: E402
import winerun  # noqa: E402
from userwine_test import SHARE, loader, tree  # noqa: E402

# How long a case may take before it counts as hung.
HUNG = 20


@contextlib.contextmanager
def bounded(what):
    """Fails what, rather than hanging the test, past HUNG seconds."""
    def hung(_number, _frame):
        raise AssertionError(f"{what}: hung for {HUNG} s")
    previous = signal.signal(signal.SIGALRM, hung)
    signal.alarm(HUNG)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def brought_wine(version="9.0", top="/opt/wine"):
    """A Wine that the user brought, as a run holds it."""
    return facts.Wine(facts.USER_WINE_64, in_root=False, programs=f"{top}/bin", loader="wine64",
                      boot_loader="wine64", prefix="wineprefix-user-0", title="a Wine",
                      short="a Wine", version=version, wine_inf=f"{top}/share/wine/wine.inf",
                      files=(f"{top}/bin/wine64",), folders=(f"{top}/lib/wine",))


# Runs a command and writes, to the file named first, the most memory that
# one of its processes (the harness, or one that it waited for) held, in KiB.
PEAK = """import resource, subprocess, sys
code = subprocess.run(sys.argv[2:]).returncode
with open(sys.argv[1], "w") as f:
    f.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
sys.exit(code)"""
# The stand-in Wine's source, compiled with the host's compiler.
STAND_IN = os.path.join(ROOT, "tests", "scripts", "stand_in_wine.cpp")


# The layouts of a stand-in Wine's tree: where its loader and server lie,
# its parts and its share/: an unpacked build's, or Debian's, whose loaders'
# folder holds wineserver64 alone, no wineserver.
LAYOUTS = {
    "bin": ("bin/wine64", "bin/wineserver", "lib/wine", "share/wine"),
    "debian": ("usr/lib/wine/wine64", "usr/lib/wine/wineserver64",
               "usr/lib/x86_64-linux-gnu/wine", "usr/share/wine"),
}


def stand_in_wine(top, word, layout="bin"):
    """A tree in top, laid out as layout says, whose loader and server are
    the stand-in program, and which acts on word (share/wine/act); its
    loader's path."""
    loader_name, server_name, parts, share = LAYOUTS[layout]
    tree(top, {f"{parts}/x86_64-unix/ntdll.so": b"", f"{parts}/x86_64-windows/ntdll.dll": b"",
               f"{share}/wine.inf": b"[Version]\n", f"{share}/act": word.encode()})
    loader_path = os.path.join(top, loader_name)
    os.makedirs(os.path.dirname(loader_path), exist_ok=True)
    subprocess.run(["g++", "-std=c++17", "-O1", "-o", loader_path, STAND_IN], check=True)
    os.link(loader_path, os.path.join(top, server_name))
    return loader_path


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def whole_windows(folder):
    os.makedirs(os.path.join(folder, "drive_c", "windows", "system32"))
    for name in facts.PREFIX_CHECKED:
        with open(os.path.join(folder, name), "w") as f:
            f.write("WINE REGISTRY Version 2\n")


def kill_marked(words):
    """KILL to every process whose command line holds words: what a test
    left outside any session that it can end."""
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if words in f.read().replace(b"\0", b" "):
                    os.kill(int(name), signal.SIGKILL)
        except OSError:
            pass


class HostileTest(unittest.TestCase):

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="hostile ")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.scratch])
        self.outside = os.path.join(self.scratch, "outside")
        os.makedirs(self.outside)
        # A file of the user's, and a program of the user's, which nothing
        # may read, change or strip.
        self.secret = os.path.join(self.outside, "bashrc")
        with open(self.secret, "w") as f:
            f.write("token=abc\n")
        self.cache = os.path.join(self.scratch, "cache")
        os.makedirs(self.cache, mode=0o700)

    def stand_in_folder(self, name):
        """An empty folder named name below build/ for stand-in Wines (TMPDIR
        may be noexec), removed at the test's end; skips the test where a
        brought Wine cannot run here or the tree cannot be written."""
        answers = kernel.Kernel()
        if answers.lacks("user-namespaces"):
            self.skipTest(f"{answers.lacks('user-namespaces')}: a Wine that the user brings "
                          "runs only in a sandbox")
        folder = os.path.join(ROOT, "build", name)
        subprocess.run(["rm", "-rf", folder], check=True)
        try:
            os.makedirs(folder)
        except OSError as error:
            self.skipTest(f"the tree cannot be written, for the stand-in Wines: {error}")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        return folder

    def untouched(self, name):
        with open(self.secret) as f:
            self.assertEqual(f.read(), "token=abc\n", f"{name}: the user's file was changed")
        self.assertEqual(sorted(os.listdir(self.outside)), ["bashrc"],
                         f"{name}: something was written beside the user's file")

    def test_a_first_start_that_leaves_a_trap_is_refused_and_writes_nothing_outside(self):
        # Each first start plants in the prefix being made what a hostile
        # Wine's wineboot could; make() must end in one line (or keep a
        # whole prefix), remove the folder being made, write nothing
        # outside and never wait on a FIFO.
        def link(name, target):
            def plant(folder):
                whole_windows(folder)
                os.symlink(target, os.path.join(folder, name))
            return plant

        def fifo(name):
            def plant(folder):
                whole_windows(folder)
                if os.path.exists(os.path.join(folder, name)):
                    os.remove(os.path.join(folder, name))
                os.mkfifo(os.path.join(folder, name))
            return plant

        def drive_c_link(folder):
            os.makedirs(folder, exist_ok=True)
            os.symlink(self.outside, os.path.join(folder, "drive_c"))

        def nothing(folder):
            pass

        cases = [
            # (name, what the first start leaves, the line, or None where a
            # whole prefix is kept)
            ("the stamp a link to the user's file", link(facts.PREFIX_STAMP, self.secret),
             "is a link, not a regular file"),
            ("the record's new file a link to the user's file",
             link(facts.RECORD + ".new", self.secret), "is a link, not a regular file"),
            ("the record a link to the user's file", link(facts.RECORD, self.secret),
             "is a link, not a regular file"),
            ("a link beside the used names", link("notes.txt", self.secret), None),
            ("the server's name a link to the user's file",
             link(facts.WINE_SERVER_NAMED, self.secret), "is a link, not a regular file"),
            ("Wine's mark a FIFO", fifo(prefixes.UPDATED), "is a FIFO, not a regular file"),
            ("the registry a FIFO", fifo("user.reg"), "is a FIFO, not a regular file"),
            ("drive_c a link out of the prefix", drive_c_link, "drive_c is a link"),
            ("no drive_c/windows", nothing, "holds no folder drive_c/windows"),
        ]
        for name, plant, line in cases:
            with self.subTest(name), bounded(name):
                prefix = os.path.join(self.cache, "wineprefix-wine64")

                def boot(command, folder, plant=plant):
                    plant(folder)
                    return None
                if line is None:
                    prefixes.make(facts.WINES["wine64"], prefix, boot)
                    self.assertTrue(os.path.isfile(os.path.join(prefix, facts.PREFIX_STAMP)))
                    self.assertFalse(os.path.islink(os.path.join(prefix, facts.PREFIX_STAMP)),
                                     f"{name}: the stamp is a file of the prefix's own")
                else:
                    with self.assertRaisesRegex(prefixes.CannotMake, line):
                        prefixes.make(facts.WINES["wine64"], prefix, boot)
                    self.assertFalse(os.path.lexists(prefix + ".new"),
                                     f"{name}: the folder being made is left")
                self.untouched(name)
                subprocess.run(["rm", "-rf", prefix, prefix + ".new"])

    def test_the_reader_follows_no_link_and_takes_regular_files_alone(self):
        # The reader's own guards, each met alone: a link at the last part
        # or at a folder on the way, a FIFO, a file past the bound, a name
        # that climbs. What it refuses it never reads, waits on or writes
        # through.
        top = os.path.join(self.scratch, "made")
        os.makedirs(os.path.join(top, "sub"))
        with open(os.path.join(top, "sub", "file"), "w") as f:
            f.write("mine\n")
        os.symlink(self.secret, os.path.join(top, "link"))
        os.symlink(self.outside, os.path.join(top, "out"))
        os.mkfifo(os.path.join(top, "fifo"))
        sparse(os.path.join(top, "huge"), 2**20 + 1)
        cases = [
            # (name, what is asked, the line of the refusal)
            ("a read of a link", lambda: handback.read(top, "link", 2**20),
             "link is a link, not a regular file"),
            ("a read through a folder's link", lambda: handback.read(top, "out/bashrc", 2**20),
             "out is a link, not a folder"),
            ("a status through a folder's link", lambda: handback.lstat(top, "out/bashrc"),
             "out is a link, not a folder"),
            ("a write through a folder's link",
             lambda: handback.write(top, "out/bashrc", b"owned\n"), "out is a link"),
            ("a read of a FIFO", lambda: handback.read(top, "fifo", 2**20),
             "fifo is a FIFO, not a regular file"),
            ("a hash of a file past the bound", lambda: handback.sha256(top, "huge", 2**20),
             f"huge holds {2**20 + 1} bytes, more than the {2**20} taken"),
            ("a name that climbs", lambda: handback.read(top, "sub/../../outside/bashrc", 2**20),
             "is not a path below the folder"),
        ]
        for name, asked, line in cases:
            with self.subTest(name), bounded(name):
                with self.assertRaisesRegex(handback.Refused, line):
                    asked()
                self.untouched(name)
        with self.subTest("a write where a link was"):
            handback.write(top, "link", b"new\n")
            self.assertFalse(os.path.islink(os.path.join(top, "link")))
            self.assertEqual(handback.read(top, "link", 100), b"new\n")
            self.untouched("a write where a link was")
        self.assertEqual(handback.read(top, "sub/file", 100), b"mine\n", "a file of its own")

    def test_a_made_prefix_is_read_without_a_link_or_a_wait(self):
        # A made prefix whose files were swapped for a FIFO, a link or a
        # huge file: reading it answers at once that it is not whole, and
        # the check of its record names the file.
        prefix = os.path.join(self.cache, "wineprefix-wine64")
        os.makedirs(prefix)
        whole_windows(prefix)
        cases = [
            ("Wine's mark a FIFO", lambda: os.mkfifo(os.path.join(prefix, prefixes.UPDATED))),
            ("Wine's mark a link", lambda: os.symlink(self.secret,
                                                      os.path.join(prefix, prefixes.UPDATED))),
            ("the stamp a FIFO", lambda: os.mkfifo(os.path.join(prefix, facts.PREFIX_STAMP))),
            ("the record a huge sparse file", lambda: sparse(os.path.join(prefix, facts.RECORD),
                                                             facts.RECORD_LIMIT + 1)),
        ]
        for name, plant in cases:
            with self.subTest(name), bounded(name):
                for left in (prefixes.UPDATED, facts.PREFIX_STAMP, facts.RECORD):
                    if os.path.lexists(os.path.join(prefix, left)):
                        os.remove(os.path.join(prefix, left))
                plant()
                self.assertFalse(prefixes.current(prefix, self.secret), name)
                self.assertFalse(prefixes.whole(facts.WINES["wine64"], prefix), name)
                self.assertIsNone(prefixes.stamp_lines(prefix)
                                  if "stamp" in name else cache.read_record(prefix)
                                  if "record" in name else None, name)
        os.mkfifo(os.path.join(prefix, facts.PREFIX_STAMP))
        with bounded("gone()"):
            self.assertTrue(prefixes.gone(prefix), "a prefix whose stamp is a FIFO is gone")
        os.remove(os.path.join(prefix, facts.PREFIX_STAMP))
        os.remove(os.path.join(prefix, facts.RECORD))
        cache.write_record(prefix, [], [], whole=True)
        os.mkfifo(os.path.join(prefix, "drive_c", "windows", "pipe"))
        with self.assertRaisesRegex(cache.CannotUse, "pipe is neither a file, a folder nor"):
            cache.check_entry(prefix, [], whole=True)
        # A run without a sandbox takes a copy of its own: a FIFO anywhere in
        # the prefix refuses it at once, and the copy goes.
        left = set(glob.glob(os.path.join(glob.escape(tempfile.gettempdir()), prefixes.COPY + "*")))
        with bounded("a copy of a prefix that holds a FIFO"), \
                self.assertRaisesRegex(prefixes.CannotMake, "pipe is a FIFO, not a regular file"):
            prefixes.copy(prefix)
        self.assertEqual(set(glob.glob(os.path.join(glob.escape(tempfile.gettempdir()),
                                                    prefixes.COPY + "*"))), left,
                         "a copy that was refused is left in TMPDIR")

    def test_the_stamp_names_a_wine_by_its_identity_escaped(self):
        # A Wine folder whose name holds a line break would otherwise write
        # lines of its choosing into the stamp; and a prefix stamped for one
        # Wine is never whole for another, even of the same version.
        odd = "/opt/wine-9.0\necho pwned\n#"
        lines = prefixes.identity(brought_wine(top=odd))
        self.assertTrue(all("\n" not in line for line in lines), lines)
        self.assertIn(f"{prefixes.INF}{cache.escaped(odd + '/share/wine/wine.inf')}", lines)
        prefix = os.path.join(self.cache, "wineprefix-user-0")
        os.makedirs(prefix)
        whole_windows(prefix)
        inf = os.path.join(self.scratch, "wine.inf")
        open(inf, "w").close()
        with open(os.path.join(prefix, prefixes.UPDATED), "w") as f:
            f.write(f"{int(os.stat(inf).st_mtime)}\n")
        this = dataclasses.replace(brought_wine(), wine_inf=inf)
        other = dataclasses.replace(this, files=("/opt/other/bin/wine64",))
        with open(os.path.join(prefix, facts.PREFIX_STAMP), "w") as f:
            f.write("\n".join([prefixes.MADE, *prefixes.identity(other)]) + "\n")
        cache.write_record(prefix, [], [], whole=True)
        self.assertTrue(prefixes.whole(other, prefix), "the Wine that made it")
        self.assertFalse(prefixes.whole(this, prefix), "another Wine, of the same version")
        self.assertNotEqual(
            userwine.prefix_name(userwine.Layout({64: "/w/bin/wine64"}, {}, False, {}, "/w/i"),
                                 "9.0"),
            userwine.prefix_name(userwine.Layout({64: "/v/bin/wine64"}, {}, False, {}, "/w/i"),
                                 "9.0"), "two Wines that share a wine.inf")

    def test_a_wines_tree_gives_only_its_own_files(self):
        # Each tree's link leads out of it: the Wine is refused in one line
        # naming the path, and nothing outside is shown. A FIFO or a huge
        # sparse loader is read only in part, never waited on.
        home = os.path.join(self.scratch, "home")
        os.makedirs(home)
        base = {"bin/wine64": loader(64, "../lib/wine/x86_64-unix/ntdll.so"),
                "bin/wineserver": loader(64), "lib/wine/x86_64-unix/ntdll.so": b"", **SHARE}

        def with_link(path, target):
            def made(top):
                subprocess.run(["rm", "-rf", os.path.join(top, path)], check=True)
                os.symlink(target, os.path.join(top, path))
            return made

        def lib_link(top):
            other = tree(os.path.join(self.scratch, "other wine"), base)
            subprocess.run(["rm", "-rf", os.path.join(top, "lib", "wine")], check=True)
            os.symlink(os.path.join(other, "lib", "wine"), os.path.join(top, "lib", "wine"))

        def preloader(top):
            os.symlink(self.secret, os.path.join(top, "bin", "wine64-preloader"))

        cases = [
            ("wine.inf a link into the home", with_link("share/wine/wine.inf", self.secret),
             "leads out of the Wine's tree"),
            ("the server a link to a program outside", with_link("bin/wineserver",
                                                                 "/usr/bin/true"),
             "leads out of the Wine's tree"),
            ("lib/wine a link to another Wine's", lib_link, "leads out of the Wine's tree"),
            ("a preloader a link into the home", preloader, "leads out of the Wine's tree"),
            ("share/wine a link through /proc", with_link("share/wine", "/proc/self/cwd"),
             "leads out of the Wine's tree|no share/wine/wine.inf"),
        ]
        for index, (name, change, line) in enumerate(cases):
            with self.subTest(name), bounded(name):
                top = tree(os.path.join(self.scratch, f"wine {index}"), base)
                userwine.learn(top)
                change(top)
                with self.assertRaisesRegex(userwine.NotAWine, line):
                    userwine.learn(top)
        with self.subTest("a FIFO where the loader should be"), bounded("a FIFO loader"):
            top = tree(os.path.join(self.scratch, "fifo wine"), {
                k: v for k, v in base.items() if k != "bin/wine64"})
            os.mkfifo(os.path.join(top, "bin", "wine64"))
            with self.assertRaises(userwine.NotAWine):
                userwine.learn(top)
        with self.subTest("a huge sparse loader"), bounded("a huge loader"):
            # Its parts are named 2 GiB in, past what is read of a loader.
            top = tree(os.path.join(self.scratch, "huge wine"), dict(base, **{
                "bin/wine64": loader(64)}))
            with open(os.path.join(top, "bin", "wine64"), "r+b") as f:
                f.seek(2**31)
                f.write(b"\0../lib/wine/x86_64-unix/ntdll.so\0")
            with self.assertRaisesRegex(userwine.NotAWine, "finds no x86_64-unix/ntdll.so"):
                userwine.learn(top)
        with self.subTest("a distribution's wrapper"):
            real = tree(os.path.join(self.scratch, "real wine"), base)
            wrapper = os.path.join(self.scratch, "wrapper", "wine")
            os.makedirs(os.path.dirname(wrapper))
            with open(wrapper, "w") as f:
                f.write(f"#!/bin/sh\n# Wine, installed by hand\nexec \"{real}/bin/wine64\" \"$@\"\n")
            with self.assertRaisesRegex(userwine.NotAWine,
                                        f"it starts {real}/bin/wine64: give that path"):
                userwine.learn(wrapper)

    def test_a_stand_in_wine_is_held_within_its_run(self):
        # scripts/run --win64 --wine PATH with a stand-in Wine whose loader
        # acts on a word of its own: what each must not do, and the one line
        # that says why it was refused. The trees lie below build/ (TMPDIR may
        # be noexec), the cache is a scratch one.
        wines = self.stand_in_folder("stand-in wines")
        cases = [
            # (name, word and layout, exit code, what the line says, what
            # stdout holds)
            ("a Wine that behaves", "good", 0, None, "stand-in ran"),
            ("Debian's layout with wineserver64 alone", "good debian", 0, None, "stand-in ran"),
            ("wineboot leaves the stamp a link to the user's file",
             f"stamp-link {self.secret}", 1, "glsharecheck-prefix is a link, not a regular "
             "file", ""),
            ("wineboot leaves Wine's mark a FIFO", "fifo", 1, r"\.update-timestamp is a FIFO",
             ""),
            ("wineboot makes no drive_c/windows", "no-windows", 1,
             "holds no folder drive_c/windows", ""),
            ("wineboot fills its folder", f"fill {(facts.PREFIX_MAKING_SIZE >> 20) + 64}", 1,
             f"filled the {facts.PREFIX_MAKING_SIZE >> 20} MiB", ""),
            ("--version prints 300 MB", "loud", 0, None, "stand-in ran"),
            ("--version draws on the terminal", "escape", 1, r"wine64 cannot start: "
             r"\\x1b\]0;owned\\x07", ""),
        ]
        bar = None
        for index, (name, word, code, line, printed) in enumerate(cases):
            with self.subTest(name), tempfile.TemporaryDirectory() as home:
                loader_path = stand_in_wine(os.path.join(wines, f"wine {index}"),
                                            *word.split(" ", 1) if word.endswith(" debian")
                                            else (word,))
                peak = os.path.join(home, "peak")
                done = subprocess.run(
                    [sys.executable, "-c", PEAK, peak, os.path.join(ROOT, "scripts", "run"),
                     "--win64", "--wine", loader_path],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                    env=dict(os.environ, XDG_CACHE_HOME=home))
                said = done.stderr.decode("utf-8", "replace")
                with open(peak) as f:
                    peak_kib = int(f.read())
                os.remove(peak)
                # The first case sets the bar: its processes (a compiler
                # among them, where the program is built anew) took what a
                # run takes; none of another case takes 64 MiB more.
                bar = bar or peak_kib + 64 * 1024
                self.assertLess(peak_kib, bar, f"{name}: a process of the run, the harness "
                                f"among them, took {peak_kib} KiB")
                self.assertEqual(done.returncode, code, f"{name}: {said}")
                self.assertEqual(done.stdout.decode().replace("\r\n", "\n").strip(), printed,
                                 f"{name}: {said}")
                self.assertNotIn("\x1b", said, f"{name}: an escape sequence reached the "
                                 "terminal raw")
                if line:
                    refusal = [text for text in said.splitlines() if not text.startswith(
                        ("run: under the Wine", "run: this kernel does not start"))]
                    self.assertEqual(len(refusal), 1, f"{name}: one line: {refusal}")
                    self.assertRegex(refusal[0], line, name)
                self.untouched(name)
                left = [path for path in glob.glob(os.path.join(
                    glob.escape(home), "glsharecheck", "*")) if path.endswith((".new", ".old"))]
                self.assertEqual(left, [], f"{name}: a folder being made is left")
                size = int(subprocess.run(["du", "-sk", home], capture_output=True,
                                          text=True).stdout.split()[0])
                self.assertLess(size, 64 * 1024, f"{name}: the cache holds {size} KiB")

    def test_a_stand_in_wine_runs_on_each_kind_of_kernel_as_readme_says(self):
        # The 64-bit stand-in through scripts/run on each kind of machine of
        # README's tables (the kernel's answers narrowed): in a sandbox where
        # user namespaces are allowed; refused in one line where they are
        # not, unless --no-sandbox, and then still read as hostile: a stamp
        # left a link is refused and the user's file stays as it was.
        wines = self.stand_in_folder("stand-in wines by kernel")
        good = stand_in_wine(os.path.join(wines, "good"), "good")
        trap = stand_in_wine(os.path.join(wines, "trap"), f"stamp-link {self.secret}")
        cases = []
        for title, setting in readme_table.KINDS:
            if facts.NO_USER_NAMESPACES in setting.split(","):
                cases += [(f"{title}: refused", setting, good, [], 1,
                           "refuses user namespaces, so the Wine that you brought"),
                          (f"{title}: --no-sandbox", setting, good, ["--no-sandbox"], 0, None),
                          (f"{title}: --no-sandbox, a stamp left a link", setting, trap,
                           ["--no-sandbox"], 1, "glsharecheck-prefix is a link, not a regular "
                           "file")]
            else:
                cases.append((title, setting, good, [], 0, None))
        with tempfile.TemporaryDirectory() as home:
            for name, setting, loader_path, options, code, line in cases:
                with self.subTest(name):
                    done = subprocess.run(
                        [os.path.join(ROOT, "scripts", "run"), "--win64", "--wine", loader_path,
                         *options], stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                        env=dict(os.environ, XDG_CACHE_HOME=home,
                                 **{facts.KERNEL_SETTING: setting}))
                    said = done.stderr.decode("utf-8", "replace")
                    self.assertEqual(done.returncode, code, f"{name}: {said}")
                    printed = done.stdout.decode().replace("\r\n", "\n").strip()
                    self.assertEqual(printed, "" if code else "stand-in ran", f"{name}: {said}")
                    if line:
                        self.assertIn(line, said, name)
                    self.untouched(name)

    def test_a_stand_in_wine_never_holds_the_callers_output_file(self):
        # scripts/run's standard output is a file of the user's (0600, with
        # a token in it): the run's program reads it back through
        # /proc/self/fd/1 and changes its mode, which it can only where it
        # holds the file itself, not a pipe.
        loader_path = stand_in_wine(self.stand_in_folder("stand-in wine read-out"), "read-out")
        output = os.path.join(self.outside, "output")
        with open(os.open(output, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("token=abc\n")
        with tempfile.TemporaryDirectory() as home, open(output, "a") as out:
            done = subprocess.run([os.path.join(ROOT, "scripts", "run"), "--win64", "--wine",
                                   loader_path], stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.PIPE, timeout=300,
                                  env=dict(os.environ, XDG_CACHE_HOME=home))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(output) as f:
            lines = f.read().replace("\r\n", "\n").splitlines()
        self.assertEqual(lines, ["token=abc", "read back: ", "stand-in ran"],
                         "the run read the caller's file")
        self.assertEqual(stat.S_IMODE(os.stat(output).st_mode), 0o600,
                         "the run changed the mode of the caller's file")

    def test_a_brought_wine_needs_a_sandbox_unless_told(self):
        top = tree(os.path.join(self.scratch, "wine"), {
            "bin/wine64": loader(64, "../lib/wine/x86_64-unix/ntdll.so"),
            "bin/wineserver": loader(64), "lib/wine/x86_64-unix/ntdll.so": b"", **SHARE})
        answers = kernel.Kernel({facts.KERNEL_SETTING: f"none,{facts.NO_USER_NAMESPACES}"})
        with self.assertRaisesRegex(winerun.CannotRun, "refuses user namespaces, so the Wine "
                                    "that you brought .* --no-sandbox runs it"):
            brought.users_wines(top, answers)

    def test_a_version_probe_is_read_up_to_its_bound_and_escaped(self):
        # What a part of a Wine says is read through a pipe to a few KiB,
        # however much it prints, and shown escaped.
        with bounded("a loud part"):
            code, said = processes.started(["sh", "-c", "head -c 50000000 /dev/zero; exit 3"],
                                           HUNG, facts.VERSION_OUTPUT_LIMIT)
        self.assertEqual((code, len(said)), (3, facts.VERSION_OUTPUT_LIMIT))
        # Its session keyring is its own: not the one of the command that
        # starts it, whose keys it would read.
        keyring = ("import ctypes; print(ctypes.CDLL(None).syscall(250, 0, -3, 0))")
        _, theirs = processes.started([sys.executable, "-c", keyring], HUNG, 100)
        ours = subprocess.run([sys.executable, "-c", keyring], capture_output=True).stdout
        self.assertNotEqual(theirs.strip(), ours.strip(), "the caller's session keyring")
        with bounded("a part that never ends"):
            code, _ = processes.started(["sh", "-c", "exec sleep 100"], 1, 10)
        self.assertIsNone(code, "a part past its limit")
        where = sandbox.Sandbox(None, "/usr/bin", isolated=False)
        script = os.path.join(self.scratch, "loud")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nprintf '\\033]0;owned\\007\\033[2J' ; exit 1\n")
        os.chmod(script, 0o755)
        with self.assertRaises(winerun.CannotRun) as stopped:
            brought.version_of(where, script, {"PATH": "/usr/bin:/bin"})
        self.assertNotRegex(str(stopped.exception), "[\x00-\x1f\x7f]",
                            "the part's line reaches the terminal escaped")

    def test_forms_and_terminal_take_any_line(self):
        # A row whose lines hold a control byte, a lone surrogate or a
        # carriage return: the JUnit file is read by an XML reader, the JSON
        # by a strict UTF-8 one, and the terminal draws no row over another.
        row = rows.Row("wine10-wow64/x11/dll", "wow64", "x11", "dll", "error",
                       lines=["bad\x01byte", "\ud800lone", "\rfailed  wine10-wow64/x11/wine"],
                       why="\udcff path")
        junit = results.junit([row])
        parsed = ElementTree.fromstring(junit.encode("utf-8"))
        text = parsed.find("testcase/failure").text
        self.assertIn("bad\\x01byte", text)
        self.assertIn("\\ud800lone", text)
        document = json.dumps(results.document({}, [row]))
        document.encode("utf-8")
        self.assertNotIn("\\ud800", json.loads(document)["rows"][0]["lines"][1][:1])
        shown = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")
        rows.show(row, rows.widths([types.SimpleNamespace(name=row.binding)]), shown,
                  terminal=True)
        shown.flush()
        drawn = shown.buffer.getvalue()
        self.assertNotIn(b"\r", drawn, "a carriage return drawn raw on a terminal")
        self.assertEqual(streams.escaped(b"line\r\n"), b"line\r\n", "the CR of a CR LF")
        self.assertEqual(streams.escaped(b"a\tb\n"), b"a\tb\n", "a tab")
        # Written with the user's umask.
        path = os.path.join(self.scratch, "results.json")
        previous = os.umask(0o077)
        try:
            results.write_whole(path, document)
        finally:
            os.umask(previous)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    def test_a_run_is_drained_when_the_callers_output_fails(self):
        # The caller's output is closed, full or gone: the run's pipe is
        # still read to its end, every line reaches the reader, and the run
        # writes all it says without waiting or meeting a closed pipe.
        said = b"x" * 100 + b"\n" + b"y" * (64 * 65536)
        for name, stream in [("a closed output", None),
                             ("a full disk", open("/dev/full", "w"))]:
            with self.subTest(name), bounded(name):
                seen = []
                passed = streams.Passed(stream, seen=seen.append)
                failed = []

                def write():
                    try:
                        view = memoryview(said)
                        while view:
                            view = view[os.write(passed.writing, view):]
                    except OSError as error:
                        failed.append(error)
                writer = threading.Thread(target=write)
                writer.start()
                writer.join()
                passed.close()
                if stream:
                    # What it holds back cannot be written either.
                    with contextlib.suppress(OSError):
                        stream.close()
                self.assertEqual(failed, [], f"{name}: the run's writes failed")
                self.assertEqual(b"".join(seen), said, f"{name}: not read to its end")

    def test_a_process_that_outlives_its_run_is_not_waited_for(self):
        # Without a sandbox, what a run leaves in its session is ended with
        # it, so its output comes to its end; a process that left the
        # session (a sent DLL may start one) and holds the output is not
        # waited for past the bound: the command goes on, says so, and what
        # that process writes later is dropped.
        marker = f"{time.time():.6f}"
        self.addCleanup(kill_marked, f"sleep {marker}".encode())
        cases = [("a child left in the run's session",
                  f"sleep {marker} & echo before", True),
                 ("a child that left the run's session",
                  f"setsid -f sh -c 'sleep 2; echo after; sleep {marker}'; echo before", False)]
        for name, script, ended in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as prefix:
                where = sandbox.Sandbox(None, "/usr/bin", isolated=False, prefix=prefix)
                output = streams.Kept()
                started = time.monotonic()
                outcome = session.in_display(where, "none", 1, 20, ["sh", "-c", script],
                                             {"PATH": "/usr/bin:/bin"}, stdout=output.writing,
                                             stderr=subprocess.DEVNULL)
                self.assertEqual(output.close(limit=1), ended, name)
                self.assertLess(time.monotonic() - started, 10, f"{name}: waited for it")
                self.assertEqual(outcome.code, 0, name)
                time.sleep(0 if ended else 2.5)
                self.assertEqual(output.lines, [b"before\n"], f"{name}: what was kept")


if __name__ == "__main__":
    unittest.main()
