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
           "x86-64": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]}[
               os.environ["GLSHARECHECK_MACHINE"]]
VERSION = os.environ["GLSHARECHECK_VERSION"]
# The copyright line of LICENSE, which the version resource repeats.
with open(os.path.join(ROOT, "LICENSE"), encoding="utf-8") as license_file:
    COPYRIGHT = next(line.strip() for line in license_file if line.startswith("Copyright"))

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
            "LegalCopyright": COPYRIGHT,
            "OriginalFilename": "glsharecheck.exe",
            "ProductName": "glsharecheck",
            "ProductVersion": VERSION,
        })

    def test_no_build_stamps(self):
        self.assertEqual(self.image.FILE_HEADER.TimeDateStamp, 0, "link timestamp")
        self.assertNotIn(ROOT.encode(), self.data, "source path in the executable")

    def test_reproducible(self):
        # The whole release built twice from copies of the sources by
        # scripts/release, the workflow's command, by two builders that differ
        # in every way that can vary on one machine; and the same as this
        # build's, which has its tests too.
        preset = os.environ["GLSHARECHECK_PRESET"]
        with tempfile.TemporaryDirectory() as scratch:
            os.chmod(scratch, 0o755)
            outputs = [build_release(preset, scratch, builder) for builder in BUILDERS]
            for name in outputs[0]:
                first, second = (output[name] for output in outputs)
                if first != second:
                    self.fail(f"{name} differs between the two builders:\n"
                              f"{diffoscope(name, first, second)}")
            # And this build, with its tests, packed here, is the same.
            config = os.path.join(os.environ["GLSHARECHECK_BINARY_DIR"], "CPackConfig.cmake")
            packed = os.path.join(scratch, "this build")
            subprocess.run(["cpack", "--config", config, "-B", packed], check=True,
                           stdout=subprocess.DEVNULL)
            for name, data in outputs[0].items():
                with open(PROGRAM if name.endswith(".exe") else os.path.join(packed, name),
                          "rb") as f:
                    here = f.read()
                if here != data:
                    self.fail(f"{name} of scripts/release differs from this build's:\n"
                              f"{diffoscope(name, data, here)}")

    def test_archive(self):
        name = os.environ["GLSHARECHECK_PACKAGE"]
        config = os.path.join(os.environ["GLSHARECHECK_BINARY_DIR"], "CPackConfig.cmake")
        archives = []
        with tempfile.TemporaryDirectory() as out:
            for attempt in ("first", "second"):
                # What the archive holds is newer each time, but not changed.
                os.utime(PROGRAM)
                os.utime(os.path.join(ROOT, "LICENSE"))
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
                self.assertEqual(z.namelist(), ["README.txt", "Show result.cmd",
                                                "glsharecheck.exe", "LICENSE.txt"], "members")
                for member in z.infolist():
                    self.assertEqual(member.date_time, zip_time(release_time(ROOT)),
                                     f"time of {member.filename}")
                    self.assertEqual(member.extra, b"", f"extra fields of {member.filename}")
                self.assertEqual(z.getinfo("glsharecheck.exe").external_attr >> 16, 0o100755,
                                 "mode of glsharecheck.exe")
                binary_dir = os.environ["GLSHARECHECK_BINARY_DIR"]
                for text, source in RELEASE_MEMBERS.items():
                    self.assertEqual(z.getinfo(text).external_attr >> 16, 0o100644,
                                     f"mode of {text}")
                    with open(os.path.join(binary_dir if source.startswith("release/README")
                                           else ROOT, source), "rb") as f:
                        self.assertEqual(z.read(text), f.read().replace(b"\n", b"\r\n"),
                                         f"{text} in archive: {source} with CR LF line ends")
                self.assertTrue(z.read("glsharecheck.exe") == self.data, "executable in archive")
        self.assertTrue(archives[0] == archives[1], "a second archive differs from the first")

    def test_archive_takes_the_time_of_the_commit_packed(self):
        # In a git checkout, a commit made after configuring, packed without
        # configuring again; in a tree without git (a source archive), the
        # earliest time that a zip file holds. SOURCE_DATE_EPOCH, when set,
        # takes the place of either.
        preset = os.environ["GLSHARECHECK_PRESET"]
        name = os.environ["GLSHARECHECK_PACKAGE"]
        with tempfile.TemporaryDirectory() as scratch:
            source = copy_sources(scratch, "source")

            def run(*command, **env):
                # SOURCE_DATE_EPOCH only where a case sets it.
                environment = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
                environment.update(env)
                subprocess.run(command, cwd=source, check=True, stdout=subprocess.DEVNULL,
                               env=environment)

            run("cmake", "--preset", preset, "-DBUILD_TESTING=OFF")
            if in_git(source):
                later = commit_time(source) + 86400 * 40 + 7
                run("git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
                    "--allow-empty", "-m", "later", GIT_COMMITTER_DATE=f"@{later} +0900")
                cases = [("a commit made after configuring", later, {})]
            else:
                cases = [("a tree without git", EARLIEST_ZIP_TIME, {})]
            cases.append(("SOURCE_DATE_EPOCH", 1000000000, {"SOURCE_DATE_EPOCH": "1000000000"}))
            archive = os.path.join(source, "build", preset, name + ".zip")
            for case, epoch, env in cases:
                with self.subTest(case):
                    run("cmake", "--build", "--preset", preset, "--target", "package", **env)
                    with zipfile.ZipFile(archive) as z:
                        self.assertEqual({member.date_time for member in z.infolist()},
                                         {zip_time(epoch)}, f"{case}: times of the members")


# 1980-01-01, where the zip format's times begin.
EARLIEST_ZIP_TIME = 315532800


def in_git(source):
    return subprocess.run(["git", "-C", source, "rev-parse", "--git-dir"],
                          capture_output=True).returncode == 0


def release_time(source):
    """The time that the release's members carry: SOURCE_DATE_EPOCH when set,
    else the time of the commit in a git checkout, else the earliest."""
    if "SOURCE_DATE_EPOCH" in os.environ:
        return int(os.environ["SOURCE_DATE_EPOCH"])
    return commit_time(source) if in_git(source) else EARLIEST_ZIP_TIME


def commit_time(source):
    return int(subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=source, check=True,
                              capture_output=True, text=True).stdout)


def zip_time(epoch):
    """The time that a zip member records for epoch: UTC, in two-second steps."""
    return time.gmtime(epoch // 2 * 2)[:6]


def copy_sources(scratch, folder):
    """A copy of the sources, with their git history but without any build."""
    source = os.path.join(scratch, folder)
    shutil.copytree(ROOT, source, symlinks=True, ignore=shutil.ignore_patterns("build"))
    return source


# Two builders of one release. The second works somewhere else, as another
# user when the tests run as root, in another time zone and locale, with
# another umask, HOME and PATH, on a clock a year ahead.
BUILDERS = [
    {"folder": "first/glsharecheck", "umask": 0o022, "clock": None, "other_user": False,
     "env": {"TZ": "UTC", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}},
    {"folder": "second/deeper/elsewhere", "umask": 0o077, "clock": "+365d", "other_user": True,
     "env": {"TZ": "Asia/Tokyo", "LANG": "fr_FR.UTF-8", "LC_ALL": "fr_FR.UTF-8",
             "PATH": "/usr/local/bin:/usr/bin:/bin"}},
]
OTHER_USER = 65534  # nobody
# The texts of the release, as the archive names them, and where each comes
# from: the source tree, or the build (the guide, which carries the version).
RELEASE_MEMBERS = {"README.txt": "release/README.txt", "Show result.cmd": "release/Show result.cmd",
                   "LICENSE.txt": "LICENSE"}
RELEASE_FILES = ["glsharecheck.exe", "{package}.zip", "{package}.zip.sha256"]


def build_release(preset, scratch, builder):
    """Builds the release as builder would; returns the bytes of each release file."""
    source = copy_sources(scratch, builder["folder"])
    home = os.path.join(scratch, builder["folder"] + "-home")
    os.makedirs(home)
    command = []
    if builder["other_user"] and os.getuid() == 0:
        for folder in (os.path.dirname(source), home):
            subprocess.run(["chown", "-R", f"{OTHER_USER}:{OTHER_USER}", folder], check=True)
        command += ["setpriv", f"--reuid={OTHER_USER}", f"--regid={OTHER_USER}",
                    "--clear-groups"]
    if builder["clock"]:
        command += ["faketime", "-f", builder["clock"]]
    env = dict(os.environ, HOME=home, **builder["env"])
    env.pop("SOURCE_DATE_EPOCH", None)
    # The command that the workflow's release job runs.
    subprocess.run(command + [os.path.join(source, "scripts", "release"), preset], cwd=source,
                   env=env, check=True, stdout=subprocess.DEVNULL,
                   preexec_fn=lambda: os.umask(builder["umask"]))
    package = os.environ["GLSHARECHECK_PACKAGE"]
    outputs = {}
    for name in RELEASE_FILES:
        name = name.format(package=package)
        with open(os.path.join(source, "build", preset, name), "rb") as f:
            outputs[name] = f.read()
    return outputs


def diffoscope(name, first, second):
    """diffoscope's account of how two versions of a file differ."""
    with tempfile.TemporaryDirectory() as scratch:
        paths = []
        for side, data in (("first", first), ("second", second)):
            os.mkdir(os.path.join(scratch, side))
            paths.append(os.path.join(scratch, side, name))
            with open(paths[-1], "wb") as f:
                f.write(data)
        report = subprocess.run(["diffoscope", "--text", "-", *paths], capture_output=True,
                                text=True)
    return "\n".join(report.stdout.splitlines()[:200])


if __name__ == "__main__":
    unittest.main()
