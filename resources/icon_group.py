#!/usr/bin/env python3
"""Writes an icon group resource (RT_GROUP_ICON) that names the images of an
icon that the resource script has already stored, so that a second group
shares them instead of storing them again.

The resource compiler stores the images of the script's first ICON statement
as RT_ICON resources 1, 2, ... in the order of the .ico file; the group written
here lists the same images, with the same sizes and formats, under those ids.

Usage: icon_group.py ICON.ico FIRST-ID OUTPUT.bin
"""
import struct
import sys


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source, first_id, output = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(source, "rb") as f:
        data = f.read()
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1:
        sys.exit(f"{source}: not an icon file")
    group = struct.pack("<HHH", 0, 1, count)
    for i in range(count):
        # An .ico entry ends in the image's file offset; a group entry, in its id.
        entry = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        group += struct.pack("<BBBBHHIH", *entry[:7], first_id + i)
    with open(output, "wb") as f:
        f.write(group)


if __name__ == "__main__":
    main()
