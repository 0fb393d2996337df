#!/usr/bin/env python3
"""Writes a test copy of a Windows executable whose imports of USER32, GDI32,
OPENGL32 and GLU32 name the recorder glrec.dll instead: the names are
overwritten in place (the recorder's name is no longer than any of them), so
that nothing else in the file moves. The shipped file is only read.

Usage: rename_imports.py PROGRAM.exe COPY.exe
"""
import sys

import pefile

RECORDER = b"glrec.dll"
RECORDED = {b"user32.dll", b"gdi32.dll", b"opengl32.dll", b"glu32.dll"}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    image = pefile.PE(sys.argv[1])
    renamed = set()
    for module in image.DIRECTORY_ENTRY_IMPORT:
        if module.dll.lower() in RECORDED:
            image.set_bytes_at_rva(module.struct.Name, RECORDER.ljust(len(module.dll), b"\0"))
            renamed.add(module.dll.lower())
    if renamed != RECORDED:
        sys.exit(f"{sys.argv[1]}: imports {sorted(RECORDED - renamed)} not found")
    image.write(sys.argv[2])


if __name__ == "__main__":
    main()
