"""The cache as the harness trusts it: faults planted in a scratch cache (set
through XDG_CACHE_HOME, never the user's own) are refused in one line, with
nothing on standard output, or the entry is made whole again; nothing planted
ever runs. And the root and the private apt configuration as they are
made."""
import glob
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import unittest.mock
from contextlib import redirect_stderr

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(ROOT, "scripts")
sys.path.insert(0, SCRIPTS)
import audit  # noqa: E402
import cache  # noqa: E402
import facts  # noqa: E402
import fetch  # noqa: E402
import locks  # noqa: E402
import qemu  # noqa: E402
import wow64root  # noqa: E402

NOBODY = 65534


def real_entries(pattern):
    """The user's own entries of the cache that match pattern, newest last."""
    return sorted(glob.glob(os.path.join(glob.escape(cache.cache()), pattern)))


class CacheTest(unittest.TestCase):

    def setUp(self):
        scratch = tempfile.mkdtemp(prefix="cache-test-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        os.chmod(scratch, 0o755)
        self.home = os.path.join(scratch, "cache home")
        os.mkdir(self.home)
        self.environment = dict(os.environ, XDG_CACHE_HOME=self.home)
        self.cache = cache.cache(self.environment)
        self.marker = os.path.join(scratch, "planted code ran")

    def qemu_entry(self):
        """A whole qemu-i386 entry in the scratch cache, as fetch.py records
        one: a program that prints a version, its rule, and the record."""
        entry = os.path.join(self.cache, "qemu", f"{facts.QEMU_LEAST}.0.1")
        os.makedirs(entry, mode=0o700)
        shutil.copy("/bin/true", os.path.join(entry, "qemu-i386"))
        with open(os.path.join(entry, "qemu-i386.conf"), "w", encoding="ascii") as f:
            f.write(":qemu-i386:M::\\x7fELF:\\xff:/usr/bin/qemu-i386:F\n")
        cache.write_record(entry, [(facts.QEMU_PACKAGE, "1:10.0.1", "-")],
                           qemu.QEMU_NAMES)
        return entry

    def plant_script(self, path):
        with open(path, "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\ntouch "{self.marker}"\necho "qemu-i386 version 99.0.0"\n')
        os.chmod(path, 0o755)

    def cached_qemu(self, held=True):
        """What the harness finds of qemu-i386 in the scratch cache, and what
        it said: with the fetch's lock held, as a run that would fetch it,
        or without, as any run first looks."""
        said = io.StringIO()
        old = os.environ.get("XDG_CACHE_HOME")
        os.environ["XDG_CACHE_HOME"] = self.home
        try:
            with redirect_stderr(said):
                folder = cache.folder("qemu")
                if held:
                    with qemu.hold_fetch(folder):
                        found = qemu.cached_qemu(held=True)
                else:
                    found = qemu.cached_qemu()
        finally:
            if old is None:
                del os.environ["XDG_CACHE_HOME"]
            else:
                os.environ["XDG_CACHE_HOME"] = old
        return found, said.getvalue()

    def test_faults_in_a_qemu_entry_are_refused_and_never_run(self):
        entry = self.qemu_entry()
        self.assertEqual(self.cached_qemu(), (os.path.join(entry, "qemu-i386"), ""),
                         "a whole entry is taken, saying nothing")
        shutil.rmtree(os.path.join(self.cache, "qemu"))
        # A faulty entry that a run holds (shared, while it uses what it
        # checked) stays until no run does, and the line says so.
        cases = [
            ("qemu-i386 replaced by a script", "qemu-i386", self.plant_script, False),
            ("the binfmt rule missing", "qemu-i386.conf", os.remove, False),
            ("qemu-i386 changed by one byte", "qemu-i386", flip_one_byte, False),
            ("the record missing", "RECORD", os.remove, False),
            ("qemu-i386 changed by one byte, while a run uses it", "qemu-i386", flip_one_byte,
             True),
        ]
        for name, changed, plant, used in cases:
            with self.subTest(name):
                entry = self.qemu_entry()
                plant(os.path.join(entry, changed))
                run = cache.hold(entry, "a run", shared=True) if used else None
                try:
                    found, said = self.cached_qemu()
                finally:
                    if run:
                        run.close()
                self.assertIsNone(found, f"{name}: the entry was taken")
                self.assertEqual(len(said.splitlines()), 1, f"{name}: one line: {said!r}")
                self.assertIn(entry, said, f"{name}: names the entry")
                self.assertEqual("a run uses it" in said, used, f"{name}: {said!r}")
                self.assertEqual(os.path.exists(entry), used, f"{name}: the entry stays, to be "
                                 "fetched again")
                self.assertFalse(os.path.exists(self.marker), f"{name}: the planted code ran")
                shutil.rmtree(os.path.join(self.cache, "qemu"))
        # Without the fetch's lock, a faulty entry is passed over and left to
        # the run that fetches; and a fetch's work folder, whose random name
        # may be digits, is never taken for an entry, with or without it.
        entry = self.qemu_entry()
        flip_one_byte(os.path.join(entry, "qemu-i386"))
        work = os.path.join(self.cache, "qemu", "fetch.10101010")
        os.mkdir(work)
        self.assertEqual(self.cached_qemu(held=False), (None, ""), "without the lock")
        self.assertTrue(os.path.exists(entry), "a faulty entry removed without the lock")
        self.cached_qemu()
        self.assertTrue(os.path.exists(work), "a fetch's work folder removed")

    def test_a_prefix_that_cannot_be_made_says_why(self):
        # Making the prefix of Debian 12's 32-bit Wine, emulated, with qemu's
        # folder of the cache open to others: wine-run stops in one line that
        # gives the cause, before the making starts (the run's qemu-i386 is
        # held before its prefix is made), and leaves nothing of a prefix.
        wine32 = facts.WINES["wine32"]
        for path, package in wine32.installed:
            if not os.path.exists(path):
                self.skipTest(f"{package} is not installed")
        os.makedirs(os.path.join(self.cache, "qemu"), mode=0o700)
        os.chmod(self.cache, 0o700)
        os.chmod(os.path.join(self.cache, "qemu"), 0o777)
        done = subprocess.run([os.path.join(SCRIPTS, "wine-run"), "--wine", wine32.option,
                               "--prepare"], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60,
                              env=dict(self.environment, **{
                                  facts.KERNEL_SETTING: "emulate-32bit-programs"}))
        self.assertEqual(done.returncode, facts.Exit.CANNOT_RUN, f"exit code: {done.stderr!r}")
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, f"one line: {done.stderr!r}")
        self.assertIn(f"{os.path.join(self.cache, 'qemu')} may be written by others", lines[0])
        prefix = cache.prefix_of(wine32, self.environment)
        self.assertEqual([path for path in (prefix, prefix + ".new") if os.path.exists(path)],
                         [], "a prefix made, or begun")

    def test_a_mesa_dll_changed_by_one_byte_is_refused(self):
        entries = real_entries("mesa/*/i686/RECORD") + real_entries("mesa/*/x86_64/RECORD")
        if not entries:
            self.skipTest("no build of Mesa's WGL in this user's cache to copy")
        source = os.path.dirname(entries[-1])
        arch = os.path.basename(source)
        entry = os.path.join(self.cache, "mesa", os.path.basename(os.path.dirname(source)), arch)
        shutil.copytree(source, entry)
        flip_one_byte(os.path.join(entry, "libglapi.dll"))
        done = subprocess.run([os.path.join(SCRIPTS, "mesa-wgl"), arch], env=self.environment,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 1, f"exit code: {done.stderr!r}")
        self.assertEqual(done.stdout, "", "a folder was handed on")
        self.assertEqual(len(done.stderr.splitlines()), 1, f"one line: {done.stderr!r}")
        self.assertIn("libglapi.dll does not match its record", done.stderr)
        self.assertFalse(os.path.exists(entry), "the build stays, to be made again")

    def test_the_audit_takes_every_entry_that_its_record_does_not_hold_out_of_use(self):
        # scripts/test's check of the whole cache, on a scratch root, a
        # scratch Wine prefix, a scratch build of Mesa's WGL and a scratch
        # linter, each recorded as they are recorded, with names that a record
        # must escape. A fault in one takes it out of use, in one line naming
        # the file: the root and the prefix lose their stamps, the build and
        # the linter go; a matching cache is
        # left as it is. An entry that a run holds while it uses it is left
        # as it is, with the line that says so: a faulty one is never used,
        # and the audit or run that first finds it unused takes it out.
        root = cache.in_cache("root", self.environment)
        build = os.path.join(self.cache, "mesa", "22.3.6-1+deb12u2", "i686")
        linter = os.path.join(self.cache, "actionlint", facts.ACTIONLINT_VERSION)
        prefix = cache.prefix_of(facts.WINES["wine64"], self.environment)
        stamp = os.path.join(root, facts.ROOT_STAMP)
        prefix_stamp = os.path.join(prefix, facts.PREFIX_STAMP)

        def make():
            for entry, names in [(root, ["usr/bin/wine", "usr/share/a b\nc"]),
                                 (build, ["opengl32.dll", "libglapi.dll"]),
                                 (prefix, ["user.reg", "drive_c/windows/a b.ini"]),
                                 (linter, ["package.json", "main.js"])]:
                shutil.rmtree(entry, ignore_errors=True)
                for name in names:
                    os.makedirs(os.path.dirname(os.path.join(entry, name)), exist_ok=True)
                    with open(os.path.join(entry, name), "w", encoding="ascii") as f:
                        f.write(f"{name}\n")
            os.makedirs(os.path.dirname(stamp), exist_ok=True)
            cache.write_record(root, [], [], facts.ROOT_RECORD, whole=True)
            cache.write_record(build, [("mesa", "1", "-")], ["opengl32.dll", "libglapi.dll"])
            cache.write_record(linter, [], [], whole=True)
            with open(stamp, "w", encoding="ascii") as f:
                f.write("made\n")
            with open(prefix_stamp, "w", encoding="ascii") as f:
                f.write("made\n")
            os.symlink("/usr/lib/x.dll", os.path.join(prefix, "drive_c/windows/x y.dll"))
            cache.write_record(prefix, [], [], whole=True)
        cases = [
            ("nothing changed", None, None, 4),
            ("a file of the root changed", lambda: flip_one_byte(
                os.path.join(root, "usr/share/a b\nc")), "does not match its record", 3),
            ("a file planted in the root", lambda: open(
                os.path.join(root, "usr/bin/planted"), "w").close(), "planted is not in", 3),
            ("the root's record removed", lambda: os.remove(
                os.path.join(root, facts.ROOT_RECORD)), "has no record", 3),
            ("the root's record of its programs alone", lambda: cache.write_record(
                root, [], ["usr/bin/wine"], facts.ROOT_RECORD), "has no record", 3),
            ("a DLL of the build changed", lambda: flip_one_byte(
                os.path.join(build, "libglapi.dll")), "libglapi.dll does not match", 3),
            ("the build's record removed", lambda: os.remove(
                os.path.join(build, facts.RECORD)), "has no record", 3),
            ("a file of the prefix changed", lambda: flip_one_byte(
                os.path.join(prefix, "user.reg")), "user.reg does not match", 3),
            ("a link of the prefix pointed elsewhere", lambda: (
                os.remove(os.path.join(prefix, "drive_c/windows/x y.dll")),
                os.symlink("/tmp/x.dll", os.path.join(prefix, "drive_c/windows/x y.dll"))),
             "x y.dll is not the link", 3),
            ("a link planted in the prefix", lambda: os.symlink(
                "/tmp/x.dll", os.path.join(prefix, "drive_c/planted")),
             "planted is not the link", 3),
            ("a file planted in the prefix", lambda: open(
                os.path.join(prefix, "drive_c/planted"), "w").close(), "planted is not in", 3),
            ("a file of the linter changed", lambda: flip_one_byte(
                os.path.join(linter, "main.js")), "main.js does not match", 3),
            ("a file planted in the linter", lambda: open(
                os.path.join(linter, "planted.js"), "w").close(), "planted.js is not in", 3),
        ]
        cases += [
            ("a file of the root changed, while a run uses the root", lambda: flip_one_byte(
                os.path.join(root, "usr/share/a b\nc")), "no other run using it", 3),
            ("a DLL of the build changed, while a run uses the build", lambda: flip_one_byte(
                os.path.join(build, "libglapi.dll")), "a run uses it", 3),
        ]
        for name, fault, message, held in cases:
            with self.subTest(name), unittest.mock.patch.dict(os.environ, self.environment):
                make()
                if fault:
                    fault()
                used = next((entry for what, entry in [("uses the root", root),
                                                       ("uses the build", build)]
                             if what in name), None)
                if used:
                    run = locks.hold(used, used, shared=True)
                    self.addCleanup(run.close)
                said, matched = audit.audit()
                if used:
                    run.close()
                # What the fault takes out of use, where no run uses it.
                out = fault and not used
                self.assertEqual(matched, held, f"{name}: entries that match")
                self.assertEqual(len(said), 1 if fault else 0, f"{name}: {said}")
                if message:
                    self.assertIn(message, said[0], name)
                self.assertEqual(os.path.exists(stamp), not (out and "root" in name),
                                 f"{name}: the root's stamp")
                self.assertEqual(os.path.exists(build), not (out and "build" in name),
                                 f"{name}: the build")
                self.assertEqual(os.path.exists(prefix_stamp), not (out and "prefix" in name),
                                 f"{name}: the prefix's stamp")
                self.assertEqual(os.path.exists(linter), not (out and "linter" in name),
                                 f"{name}: the linter")

    def test_a_new_entry_replaces_the_one_before_only_where_no_run_holds_it(self):
        # A new entry, made aside, is renamed into its place; the one that was
        # there goes first, under its lock held alone, so that a run that
        # holds it (shared, while it uses it) keeps it whole: the new one is
        # then not put in place, and the caller is told so.
        cases = [("no entry there", None, False, True),
                 ("an entry that no run holds", "old", False, True),
                 ("an entry that a run holds", "old", True, False),
                 ("an entry that the caller holds alone", "old", "caller", True)]
        for name, before, held, renamed in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                place, aside = os.path.join(scratch, "entry"), os.path.join(scratch, "entry.new")
                for folder, text in [(aside, "new"), (place, before)]:
                    if text:
                        os.mkdir(folder)
                        with open(os.path.join(folder, "file"), "w", encoding="ascii") as f:
                            f.write(text)
                lock = (cache.hold(place, "a run", shared=held is True) if held else None)
                try:
                    self.assertEqual(cache.rename_in(aside, place, held=held == "caller"),
                                     renamed, name)
                finally:
                    if lock:
                        lock.close()
                with open(os.path.join(place, "file"), encoding="ascii") as f:
                    self.assertEqual(f.read(), "new" if renamed else before, f"{name}: in place")
                self.assertEqual(os.path.exists(aside), not renamed, f"{name}: the new one aside")
                self.assertEqual(sorted(os.listdir(scratch)),
                                 sorted(["entry", *([] if renamed else ["entry.new"]),
                                         *(["entry" + facts.LOCK_SUFFIX] if before else [])]),
                                 f"{name}: what is left")

    def test_a_cache_that_is_not_the_users_alone_is_refused(self):
        # The cache, made by the harness, then given away or opened up, or a
        # folder above it that another user owns or may write: each command
        # refuses it before it runs anything, in one line that names the
        # folder and says what to do.
        cases = [
            ("a cache that another user owns", "cache", "chown", "belongs to nobody, not to you",
             "XDG_CACHE_HOME"),
            ("a cache that its group may write", "cache", 0o770, "may be written by others",
             "chmod 700"),
            ("a cache that anyone may write", "cache", 0o707, "may be written by others",
             "chmod 700"),
            ("a folder above it that another user owns", "above", "chown",
             "belongs to nobody, not to you", "XDG_CACHE_HOME"),
            ("a folder above it that anyone may write", "above", 0o777,
             "may be written by others", "XDG_CACHE_HOME"),
        ]
        commands = [("scripts/run --win64", ["run", "--win64"], "run: "),
                    ("wine-run", ["wine-run", "--wine", "wine64", "--prepare"], "wine-run: "),
                    ("wow64-root", ["wow64-root", cache.in_cache("root", self.environment)],
                     "wow64-root: "),
                    ("mesa-wgl", ["mesa-wgl", "i686"], "mesa-wgl: ")]
        for name, where, change, message, advice in cases:
            if change == "chown" and os.getuid() != 0:
                continue
            os.makedirs(self.cache, mode=0o700, exist_ok=True)
            folder = self.cache if where == "cache" else self.home
            if change == "chown":
                os.chown(folder, NOBODY, NOBODY)
            else:
                os.chmod(folder, change)
            for command, args, prefix in commands:
                if where == "cache" and command in ("wow64-root", "mesa-wgl"):
                    continue  # they check the folders down to theirs; the cache is the others'
                with self.subTest(f"{name}, {command}"):
                    done = subprocess.run([os.path.join(SCRIPTS, args[0]), *args[1:]],
                                          env=self.environment, stdin=subprocess.DEVNULL,
                                          capture_output=True, text=True, timeout=60)
                    self.assertNotEqual(done.returncode, 0, f"{name}: exit code")
                    self.assertEqual(done.stdout, "", f"{name}: standard output")
                    self.assertEqual(len(done.stderr.splitlines()), 1,
                                     f"{name}: one line: {done.stderr!r}")
                    self.assertTrue(done.stderr.startswith(prefix + folder + " "), done.stderr)
                    self.assertIn(message, done.stderr, name)
                    self.assertIn(advice, done.stderr, name)
            os.chown(self.home, os.getuid(), os.getgid())
            os.chmod(self.home, 0o755)
            shutil.rmtree(self.cache)
        with self.subTest("a cache that others may read"):
            os.makedirs(self.cache, mode=0o755)
            os.chmod(self.cache, 0o755)
            with unittest.mock.patch.dict(os.environ, self.environment):
                cache.folder("qemu")
            self.assertEqual(os.stat(self.cache).st_mode & 0o777, 0o700, "made 0700")
        if os.getuid() != 0:
            self.skipTest("only root can give a folder to another user")

    def test_the_root_holds_no_setuid_file_and_apt_trusts_debian_alone(self):
        with tempfile.TemporaryDirectory() as work:
            options = fetch.private_apt(work, "deb", facts.BACKPORTS)
            with open(os.path.join(work, "sources.list"), encoding="ascii") as f:
                source = f.read()
        self.assertIn(f"[signed-by={facts.KEYRING}]", source, "the source names the keyring")
        for weakening in ("Check-Valid-Until", "AllowUnauthenticated", "trusted=yes",
                          "allow-insecure"):
            self.assertNotIn(weakening, " ".join(options) + source, weakening)
        root = cache.in_cache("root")
        if not os.path.isdir(root):
            self.skipTest("this user has no WoW64 root")
        found = subprocess.run(["find", root, "-xdev", "-type", "f", "-perm", "/6000"],
                               capture_output=True, text=True).stdout
        self.assertEqual(found, "", "setuid or setgid files in the root")

    def test_a_root_that_lacks_packages_has_them_added_and_is_recorded_whole(self):
        # A small root as wow64-root makes one, its stamp naming an older
        # list of packages; apt and ldd inside it (bwrap) and MinGW's strip
        # are stubbed, so that only what wow64-root does around them runs.
        # It adds the packages rather than make the root again, and the root
        # ends ready: its stamp names every package, and its record holds
        # every file, the stamp, written after, left out.
        if subprocess.run([os.path.join(SCRIPTS, "setup")], capture_output=True,
                          stdin=subprocess.DEVNULL).returncode != 0:
            self.skipTest("setup has packages to install first, which only root can")
        root = os.path.join(self.cache, facts.CACHE_ENTRIES["root"])
        os.makedirs(f"{root}{facts.ROOT_WINE}/i386-windows")
        os.makedirs(os.path.join(root, "etc"))
        os.makedirs(os.path.join(root, "usr", "bin"))
        for path in (f"{root}{facts.ROOT_WINE}/i386-windows/ntdll.dll",
                     os.path.join(root, "usr", "bin", "xvfb-run")):
            with open(path, "w", encoding="ascii") as f:
                f.write("#!/bin/sh\n")
            os.chmod(path, 0o755)
        os.symlink(f"..{facts.ROOT_WINE}/wine", os.path.join(root, "usr", "bin", "wine"))
        cache.write_record(root, [], (), facts.ROOT_RECORD, whole=True)
        with open(os.path.join(root, facts.ROOT_STAMP), "w", encoding="utf-8") as f:
            f.write(f"{facts.ROOT_FORMAT}\n{facts.ROOT_PACKAGES[0]}\n")
        stubs = os.path.join(self.home, "stubs")
        os.mkdir(stubs)
        for name in ("bwrap", "i686-w64-mingw32-strip", "x86_64-w64-mingw32-strip"):
            with open(os.path.join(stubs, name), "w", encoding="ascii") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(stubs, name), 0o755)
        done = subprocess.run([os.path.join(SCRIPTS, "wow64-root")], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120,
                              env=dict(self.environment, PATH=f"{stubs}:{os.environ['PATH']}"))
        self.assertEqual(done.returncode, 0, f"exit code: {done.stderr!r}")
        self.assertEqual(done.stdout, root + "\n", "prints the root")
        self.assertIn("adding", done.stderr, "adds the packages")
        self.assertNotIn("making", done.stderr, "makes the root again")
        with open(os.path.join(root, facts.ROOT_STAMP), encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines(),
                             [facts.ROOT_FORMAT, " ".join(facts.ROOT_PACKAGES)], "the stamp")
        # Every file and link as the record holds it, but the stamp.
        cache.check(wow64root.KIND, root)

    def test_a_leftover_beside_the_root_that_cannot_go_is_named_with_its_command(self):
        # A leftover of an earlier making beside the root, whose name a shell
        # would part and expand, with a tmpfs mounted below it in a mount
        # namespace of the test's own; mmdebstrap is stubbed to fail.
        # wow64-root leaves it as it is and names the command that removes
        # it, which, run by a shell once the mount has gone with its
        # namespace, removes it and nothing else.
        if os.getuid() != 0:
            self.skipTest("only root's folders above the cache keep their owner in a user "
                          "namespace of the test's own")
        if subprocess.run([os.path.join(SCRIPTS, "setup")], capture_output=True,
                          stdin=subprocess.DEVNULL).returncode != 0:
            self.skipTest("setup has packages to install first, which only root can")
        stubs = os.path.join(self.home, "stubs")
        os.mkdir(stubs)
        with open(os.path.join(stubs, "mmdebstrap"), "w", encoding="ascii") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(stubs, "mmdebstrap"), 0o755)
        root = os.path.join(self.cache, facts.CACHE_ENTRIES["root"])
        leftover = f"{root}.new.a b'$HOME"
        os.makedirs(os.path.join(leftover, "mounted"))
        os.mkdir(f"{root}.new.a")
        done = subprocess.run(
            ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
             'mount -t tmpfs glsharecheck-test "$1" && exec "$2"', "sh",
             os.path.join(leftover, "mounted"), os.path.join(SCRIPTS, "wow64-root")],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
            env=dict(self.environment, PATH=f"{stubs}:{os.environ['PATH']}"))
        self.assertEqual(done.returncode, 1, f"exit code: {done.stderr!r}")
        named = [line for line in done.stderr.splitlines() if "could not remove" in line]
        self.assertEqual(len(named), 1, f"the leftover named once: {done.stderr!r}")
        self.assertIn(f"could not remove {leftover}; ", named[0], "the leftover's name")
        self.assertTrue(os.path.isdir(leftover), "removed with something mounted below it")
        self.assertFalse(os.path.exists(f"{root}.new.a"), "a leftover that could go was left")
        os.mkdir(f"{root}.new.a")
        subprocess.run(["sh", "-c", named[0].split("run: ", 1)[1]], check=True)
        self.assertFalse(os.path.exists(leftover), "the named command left the leftover")
        self.assertTrue(os.path.isdir(f"{root}.new.a"), "the named command removed another")

    def test_the_roots_apt_checks_valid_until_as_the_hosts_does(self):
        # wow64-root, with mmdebstrap stubbed so that it only says how it was
        # asked to make the root, and the host's apt set each way by an apt
        # configuration of the test's own, in place of the machine's parts.
        if subprocess.run([os.path.join(SCRIPTS, "setup")], capture_output=True,
                          stdin=subprocess.DEVNULL).returncode != 0:
            self.skipTest("setup has packages to install first, which only root can")
        stubs = os.path.join(self.home, "stubs")
        os.mkdir(stubs)
        asked = os.path.join(self.home, "mmdebstrap asked")
        with open(os.path.join(stubs, "mmdebstrap"), "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{asked}"\nexit 1\n')
        os.chmod(os.path.join(stubs, "mmdebstrap"), 0o755)
        for host, weakened in (("true", False), ("false", True)):
            with self.subTest(f"the host's apt: Check-Valid-Until {host}"):
                config = os.path.join(self.home, "apt.conf")
                os.makedirs(os.path.join(self.home, "no parts"), exist_ok=True)
                with open(config, "w", encoding="utf-8") as f:
                    f.write(f'Acquire::Check-Valid-Until "{host}";\n'
                            f'Dir::Etc::parts "{self.home}/no parts";\n')
                done = subprocess.run(
                    [os.path.join(SCRIPTS, "wow64-root")], stdin=subprocess.DEVNULL,
                    capture_output=True, text=True, timeout=120,
                    env=dict(self.environment, APT_CONFIG=config,
                             PATH=f"{stubs}:{os.environ['PATH']}"))
                self.assertEqual(done.returncode, 1, f"exit code: {done.stderr!r}")
                if "subordinate" in done.stderr and not os.path.exists(asked):
                    self.skipTest(done.stderr.strip())
                with open(asked, encoding="utf-8") as f:
                    options = f.read().splitlines()
                self.assertEqual('Acquire::Check-Valid-Until "false"' in
                                 [option.removeprefix("--aptopt=") for option in options],
                                 weakened, f"mmdebstrap's options: {options}")


def flip_one_byte(path):
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 1]))


if __name__ == "__main__":
    unittest.main()
