"""What mesa-wgl does with a build of Mesa's WGL once it is compiled: strips
its DLLs, checks them, records them and puts them in place, where the next
mesa-wgl finds them. Mesa itself is not compiled: a stand-in leaves three
small DLLs that MinGW-w64 builds in a second, with the exports given."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(ROOT, "scripts")
sys.path.insert(0, SCRIPTS)
import cache  # noqa: E402
import facts  # noqa: E402
import mesa  # noqa: E402

VERSION = "22.3.6-1+deb12u2"


def stand_in(exports):
    """A compile that builds each DLL of a build of Mesa's WGL from a C file
    that exports the functions named, and leaves them where Mesa's build
    leaves them."""
    def compile_(work, arch, log):
        source = os.path.join(work, "exports.c")
        with open(source, "w", encoding="ascii") as f:
            f.write("".join(f"__declspec(dllexport) int {name}(void) {{ return 1; }}\n"
                            for name in exports))
        dlls = {}
        for name in mesa.DLLS:
            dlls[name] = os.path.join(work, "build", mesa.DLLS[name])
            os.makedirs(os.path.dirname(dlls[name]), exist_ok=True)
            with open(log, "a") as output:
                subprocess.run([f"{arch}-w64-mingw32-gcc", "-shared", "-g", "-o", dlls[name],
                                source], check=True, stdout=output, stderr=output)
        return mesa.Built(VERSION, "0" * 64, dlls)
    return compile_


class MesaTest(unittest.TestCase):

    def setUp(self):
        for arch in facts.MESA_ARCHES.values():
            if not shutil.which(f"{arch}-w64-mingw32-gcc"):
                self.skipTest(f"MinGW-w64 for {arch} is not installed; scripts/setup installs it")
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.cache = os.path.join(scratch.name, "cache")
        self.environment = dict(os.environ, **{cache.CACHE_SETTING: self.cache})
        patched = mock.patch.dict(os.environ, {cache.CACHE_SETTING: self.cache})
        patched.start()
        self.addCleanup(patched.stop)

    def mesa_wgl(self, arch):
        return subprocess.run([os.path.join(SCRIPTS, "mesa-wgl"), arch], env=self.environment,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)

    def test_a_compiled_build_is_kept_whole_and_found_by_the_next(self):
        for arch in facts.MESA_ARCHES.values():
            with self.subTest(arch):
                folder = os.path.join(self.cache, "mesa")
                older = os.path.join(folder, "22.3.5-1", arch)
                os.makedirs(older)
                place = mesa.wgl(arch, stand_in(["wglShareLists", "wglCreateContext"]))
                self.assertEqual(place, os.path.join(folder, VERSION, arch), "where it is")
                self.assertEqual(sorted(os.listdir(place)), sorted([*mesa.DLLS, facts.RECORD]))
                cache.check_entry(place, sorted(mesa.DLLS))
                self.assertEqual(cache.recorded_version(place), VERSION, "the record's version")
                for name in mesa.DLLS:
                    sections = subprocess.run([f"{arch}-w64-mingw32-objdump", "-h",
                                               os.path.join(place, name)],
                                              capture_output=True, text=True).stdout
                    self.assertNotIn(".debug_info", sections, f"{name} is stripped")
                self.assertFalse(os.path.exists(older), "an older build for the arch is left")
                self.assertFalse(os.path.exists(os.path.join(folder, f"build.{arch}")),
                                 "the work folder is left")
                # The command finds it, checked against its record, and
                # compiles nothing.
                done = self.mesa_wgl(arch)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (0, place + "\n", ""), "mesa-wgl after the build")

    def test_a_build_without_the_tested_call_is_not_kept(self):
        arch = facts.MESA_ARCHES[facts.I386]
        with self.assertRaisesRegex(cache.CannotUse, "no usable opengl32.dll"):
            mesa.wgl(arch, stand_in(["wglCreateContext"]))
        folder = os.path.join(self.cache, "mesa")
        self.assertEqual(sorted(os.listdir(folder)),
                         [f"build-{arch}.lock", f"build-{arch}.log"], "left in the cache")


if __name__ == "__main__":
    unittest.main()
