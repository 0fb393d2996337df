"""Writes the release archive: the given files, in the given order, as members
of one zip file, each with the time of the commit that was built (in UTC, the
zip format's two-second steps), a fixed mode and nothing else of the builder's:
no owner, no group, no extra fields. Two builds of one commit give the same
bytes, whoever makes them, wherever and whenever.

    release_zip.py EPOCH ARCHIVE FILE...

An executable member (a file ending in .exe) is stored with mode 755, any other
with 644. A text for Windows (a file ending in .txt or .cmd) is stored with CR
LF line ends, whatever its source has.
"""
import sys
import time
import zipfile


def member(path, epoch):
    name = path.replace("\\", "/").rsplit("/", 1)[-1]
    info = zipfile.ZipInfo(name, date_time=time.gmtime(epoch)[:6])
    info.create_system = 3  # Unix, so that the mode below is read as one
    mode = 0o755 if name.lower().endswith(".exe") else 0o644
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def main(epoch, archive, *files):
    # The zip format starts in 1980; it cannot hold an earlier time.
    epoch = max(int(epoch), 315532800)
    with zipfile.ZipFile(archive, "w") as z:
        for path in files:
            with open(path, "rb") as f:
                data = f.read()
            if path.lower().endswith((".txt", ".cmd")):
                data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
            z.writestr(member(path, epoch), data, compresslevel=9)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
