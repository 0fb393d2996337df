"""The Windows executable as it ships: its headers, imports, size, icons and
version resource, that two builds of it are the same byte for byte, and the
release archive. Reads the executable with pefile, without running it."""
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import zipfile

import pefile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAM = os.environ["GLSHARECHECK_EXE"]
MACHINE = {"i386": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
           "amd64": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]}[
               os.environ["GLSHARECHECK_MACHINE"]]
VERSION = os.environ["GLSHARECHECK_VERSION"]

# System DLLs only: the language runtime is linked into the executable.
IMPORTS = {"kernel32.dll", "user32.dll", "gdi32.dll", "opengl32.dll", "glu32.dll", "msvcrt.dll"}

# The most that the executable may take: the icon images stored once, and
# printf from the system's msvcrt.
MOST_BYTES = 48 * 1024

# Each icon group holds these images, in this order: (size, bits per pixel).
ICON_IMAGES = [(32, 4), (16, 4), (48, 8), (32, 8), (16, 8), (48, 32), (32, 32), (16, 32)]
ICON_GROUPS = [107, 108]
RT_ICON = pefile.RESOURCE_TYPE["RT_ICON"]
RT_GROUP_ICON = pefile.RESOURCE_TYPE["RT_GROUP_ICON"]


def resources(image, kind):
    """(id, data) of each resource of a type, in directory order."""
    found = []
    for entry in image.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id != kind:
            continue
        for named in entry.directory.entries:
            for language in named.directory.entries:
                data = language.data.struct
                found.append((named.id, image.get_data(data.OffsetToData, data.Size)))
    return found


def icon_group(data):
    """(width, height, bits per pixel, bytes, icon id) of each entry of an icon group."""
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    assert kind == 1, "not an icon group"
    entries = []
    for i in range(count):
        w, h, _, _, _, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
        entries.append((w or 256, h or 256, bits, size, icon_id))
    return entries


def bitmap_format(data):
    """(width, height, bits per pixel) from an icon image's bitmap header."""
    size, width, double_height, _, bits = struct.unpack_from("<IiiHH", data, 0)
    assert size == 40, "icon image is not a bitmap"
    return width, double_height // 2, bits


class ExecutableTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.image = pefile.PE(PROGRAM)
        with open(PROGRAM, "rb") as f:
            cls.data = f.read()

    def test_pe_header(self):
        self.assertEqual(self.image.FILE_HEADER.Machine, MACHINE, "machine")
        i386 = MACHINE == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]
        self.assertEqual(self.image.OPTIONAL_HEADER.Magic,
                         pefile.OPTIONAL_HEADER_MAGIC_PE if i386 else pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS,
                         "PE32 for 32-bit, PE32+ for 64-bit")
        self.assertEqual(self.image.OPTIONAL_HEADER.Subsystem,
                         pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"], "subsystem")

    def test_imports(self):
        names = {entry.dll.decode().lower() for entry in self.image.DIRECTORY_ENTRY_IMPORT}
        self.assertEqual(names, IMPORTS)

    def test_size(self):
        self.assertLessEqual(len(self.data), MOST_BYTES, "bytes in the executable")

    def test_icons(self):
        groups = resources(self.image, RT_GROUP_ICON)
        self.assertEqual([group_id for group_id, _ in groups], ICON_GROUPS, "icon groups in order")
        icons = dict(resources(self.image, RT_ICON))
        # Both groups name the same images: each is stored once.
        self.assertEqual(len(icons), len(ICON_IMAGES), "icon images stored")
        for group_id, data in groups:
            entries = icon_group(data)
            self.assertEqual([(w, bits) for w, _, bits, _, _ in entries], ICON_IMAGES,
                             f"images of icon group {group_id}")
            for width, height, bits, size, icon_id in entries:
                what = f"icon group {group_id}, {width}x{height} at {bits} bpp"
                self.assertEqual(height, width, what)
                self.assertIn(icon_id, icons, what)
                self.assertEqual(len(icons[icon_id]), size, f"{what}: size")
                self.assertEqual(bitmap_format(icons[icon_id]), (width, height, bits),
                                 f"{what}: bitmap")

    def test_version(self):
        major, minor, patch = (int(part) for part in VERSION.split("."))
        fixed = self.image.VS_FIXEDFILEINFO[0]
        for name in ("FileVersion", "ProductVersion"):
            self.assertEqual((getattr(fixed, name + "MS"), getattr(fixed, name + "LS")),
                             (major << 16 | minor, patch << 16), f"fixed {name}")
        self.assertEqual(fixed.FileType, 1, "file type: an application")
        strings = {}
        for info in self.image.FileInfo[0]:
            for table in getattr(info, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        self.assertEqual(strings, {
            "FileDescription": "OpenGL shared-context diagnostic",
            "FileVersion": VERSION,
            "InternalName": "glsharecheck",
            "OriginalFilename": "glsharecheck.exe",
            "ProductName": "glsharecheck",
            "ProductVersion": VERSION,
        })

    def test_no_build_stamps(self):
        self.assertEqual(self.image.FILE_HEADER.TimeDateStamp, 0, "link timestamp")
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
        # The commit's time, as the local time that a zip file records, in
        # steps of two seconds.
        commit_time = time.localtime(int(os.environ["GLSHARECHECK_SOURCE_DATE_EPOCH"]) // 2 * 2)[:6]
        archives = []
        with tempfile.TemporaryDirectory() as out:
            for attempt in ("first", "second"):
                # What the archive holds is newer each time, but not changed.
                os.utime(PROGRAM)
                os.utime(os.path.join(ROOT, "README.md"))
                folder = os.path.join(out, attempt)
                subprocess.run(["cpack", "--config", config, "-B", folder], check=True,
                               stdout=subprocess.DEVNULL)
                archive = os.path.join(folder, name + ".zip")
                with open(archive, "rb") as f:
                    archives.append(f.read())
                with open(archive + ".sha256", encoding="ascii") as f:
                    self.assertEqual(f.read().split(),
                                     [hashlib.sha256(archives[-1]).hexdigest(), name + ".zip"],
                                     f"checksum file of the {attempt} archive")
                # Sleep past the zip format's two-second resolution.
                time.sleep(2.1 if attempt == "first" else 0)
            with zipfile.ZipFile(archive) as z:
                self.assertEqual(z.namelist(), ["README.md", "glsharecheck.exe"], "members")
                for member in z.infolist():
                    self.assertEqual(member.date_time, commit_time, f"time of {member.filename}")
                self.assertEqual(z.getinfo("glsharecheck.exe").external_attr >> 16, 0o100755,
                                 "mode of glsharecheck.exe")
                self.assertEqual(z.getinfo("README.md").external_attr >> 16, 0o100644,
                                 "mode of README.md")
                self.assertTrue(z.read("glsharecheck.exe") == self.data, "executable in archive")
                with open(os.path.join(ROOT, "README.md"), "rb") as f:
                    self.assertEqual(z.read("README.md"), f.read(), "README.md in archive")
        self.assertTrue(archives[0] == archives[1], "a second archive differs from the first")


if __name__ == "__main__":
    unittest.main()
