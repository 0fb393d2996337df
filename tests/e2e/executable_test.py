"""The Windows executable as it ships: its headers, imports and icons, that two
builds of it are the same byte for byte, and the release archive. Reads the
executable without running it, so it serves the 32-bit build too."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import pe

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAM = os.environ["GLSHARECHECK_EXE"]
MACHINE = {"i386": pe.MACHINE_I386, "amd64": pe.MACHINE_AMD64}[os.environ["GLSHARECHECK_MACHINE"]]

# System DLLs only: the language runtime is linked into the executable.
IMPORTS = {"kernel32.dll", "user32.dll", "gdi32.dll", "opengl32.dll", "glu32.dll", "msvcrt.dll"}

# Each icon group holds these images, in this order: (size, bits per pixel).
ICON_IMAGES = [(32, 4), (16, 4), (48, 8), (32, 8), (16, 8), (48, 32), (32, 32), (16, 32)]
ICON_GROUPS = [107, 108]


class ExecutableTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.image = pe.read(PROGRAM)
        with open(PROGRAM, "rb") as f:
            cls.data = f.read()

    def test_pe_header(self):
        self.assertEqual(self.image.machine, MACHINE, "machine")
        self.assertEqual(self.image.is_pe32, MACHINE == pe.MACHINE_I386, "PE32 (not PE32+)")
        self.assertEqual(self.image.subsystem, pe.SUBSYSTEM_GUI, "subsystem")

    def test_imports(self):
        self.assertEqual({name.lower() for name in self.image.imports}, IMPORTS)

    def test_icons(self):
        groups = self.image.resources.get(pe.RT_GROUP_ICON, [])
        self.assertEqual([group_id for group_id, _ in groups], ICON_GROUPS, "icon groups in order")
        icons = dict(self.image.resources.get(pe.RT_ICON, []))
        for group_id, data in groups:
            entries = pe.icon_group(data)
            self.assertEqual([(e.width, e.bit_count) for e in entries], ICON_IMAGES,
                             f"images of icon group {group_id}")
            for entry in entries:
                what = f"icon group {group_id}, {entry.width}x{entry.height} at {entry.bit_count} bpp"
                self.assertEqual(entry.height, entry.width, what)
                self.assertIn(entry.icon_id, icons, what)
                self.assertEqual(len(icons[entry.icon_id]), entry.size, f"{what}: size")
                self.assertEqual(pe.icon_image_format(icons[entry.icon_id]),
                                 (entry.width, entry.height, entry.bit_count), f"{what}: bitmap")

    def test_no_build_stamps(self):
        self.assertEqual(self.image.timestamp, 0, "link timestamp")
        self.assertNotIn(ROOT.encode(), self.data, "source path in the executable")

    def test_reproducible(self):
        # A second build from a copy of the sources at another path.
        preset = os.environ["GLSHARECHECK_PRESET"]
        with tempfile.TemporaryDirectory() as scratch:
            source = os.path.join(scratch, "elsewhere")
            shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns("build", ".git"))
            for command in (["cmake", "--preset", preset, "-DBUILD_TESTING=OFF"],
                            ["cmake", "--build", "--preset", preset]):
                subprocess.run(command, cwd=source, check=True, stdout=subprocess.DEVNULL)
            with open(os.path.join(source, "build", preset, "glsharecheck.exe"), "rb") as f:
                again = f.read()
        self.assertTrue(again == self.data, "a second build differs from the first")

    def test_archive(self):
        name = os.environ["GLSHARECHECK_PACKAGE"]
        config = os.path.join(os.environ["GLSHARECHECK_BINARY_DIR"], "CPackConfig.cmake")
        with tempfile.TemporaryDirectory() as out:
            subprocess.run(["cpack", "--config", config, "-B", out], check=True,
                           stdout=subprocess.DEVNULL)
            archive = os.path.join(out, name + ".zip")
            with zipfile.ZipFile(archive) as z:
                self.assertEqual(sorted(z.namelist()), ["README.md", "glsharecheck.exe"])
                self.assertTrue(z.read("glsharecheck.exe") == self.data, "executable in archive")
                with open(os.path.join(ROOT, "README.md"), "rb") as f:
                    self.assertEqual(z.read("README.md"), f.read(), "README.md in archive")
            with open(archive, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            with open(archive + ".sha256", encoding="ascii") as f:
                self.assertEqual(f.read().split(), [digest, name + ".zip"], "checksum file")


if __name__ == "__main__":
    unittest.main()
