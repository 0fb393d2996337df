#!/usr/bin/python3
"""Stands in for a Wine that a user brings: a moved copy of Debian 12's Wine of
this machine, its folders as they are installed (their files hard links where
the file system allows, so that the copy costs little), below a folder of the
caller's choosing, and a symbolic link to its 64-bit loader. Its wineserver
script names the host's server by a fixed path; the harness takes the ELF
server beside the loaders, so that the copy is whole in itself.

    moved_wine.py [--help] [--no-32bit | --no-64bit] FOLDER LINK

With --no-32bit, the copy has no 32-bit side: a 64-bit-only Wine; with
--no-64bit, no 64-bit side, and the link names its 32-bit loader."""
import argparse
import atexit
import os
import shutil
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import facts  # noqa: E402

LOADERS = "/usr/lib/wine"
# What each side is: its loader, its server and its parts.
SIDES = {32: ("/usr/lib/wine/wine", "/usr/lib/wine/wineserver32", "/usr/lib/i386-linux-gnu/wine"),
         64: ("/usr/lib/wine/wine64", "/usr/lib/wine/wineserver64",
              "/usr/lib/x86_64-linux-gnu/wine")}


def scratch(name):
    """An empty folder for copies, below the tree's build/ (never in TMPDIR,
    which may be mounted noexec), named name, removed at the test's end; skips
    the test where Debian 12's Wine is not installed or the tree cannot be
    written. Its path is the same at every test, and so are its copies':
    the prefix of each, which the cache names by that path, serves the next
    test too."""
    if not os.path.isfile(LOADERS + "/wine64"):
        raise unittest.SkipTest("Debian 12's Wine is not installed; scripts/setup installs it")
    folder = os.path.join(ROOT, "build", name)
    try:
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
    except OSError as error:
        raise unittest.SkipTest(f"the tree cannot be written, for the copies of Wine: {error}")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    return folder


def make(folder, link, sides=(32, 64)):
    """The copy in folder of the sides named, made anew, and link to its
    64-bit loader (or its 32-bit one, without a 64-bit side); the link's
    path."""
    folder = os.path.abspath(folder)
    left_out = [path for bits, paths in SIDES.items() if bits not in sides for path in paths]
    shutil.rmtree(folder, ignore_errors=True)
    for source in (LOADERS, *facts.HOST_WINE):
        if not os.path.isdir(source) or source in left_out:
            continue
        target = folder + source
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if subprocess.run(["cp", "-al", source, target], stderr=subprocess.DEVNULL).returncode:
            shutil.rmtree(target, ignore_errors=True)
            subprocess.run(["cp", "-a", source, target], check=True)
    for path in left_out:
        if os.path.isfile(folder + path):
            os.remove(folder + path)
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(folder + SIDES[max(sides)][0], link)
    return link


def main():
    parser = argparse.ArgumentParser(prog="moved_wine.py", description=__doc__.split("\n\n")[0])
    sides = parser.add_mutually_exclusive_group()
    sides.add_argument("--no-32bit", dest="sides", action="store_const", const=(64,),
                       default=(32, 64), help="without the 32-bit side")
    sides.add_argument("--no-64bit", dest="sides", action="store_const", const=(32,),
                       help="without the 64-bit side")
    parser.add_argument("folder")
    parser.add_argument("link")
    parsed = parser.parse_args()
    if not os.path.isfile(LOADERS + "/wine64"):
        print("moved_wine.py: Debian 12's Wine is not installed; scripts/setup installs it",
              file=sys.stderr)
        return 1
    make(parsed.folder, parsed.link, parsed.sides)
    return 0


if __name__ == "__main__":
    sys.exit(main())
