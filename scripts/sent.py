"""The DLLs of a folder that someone sent (scripts/run --opengl32 DIR): the
regular files among its *.dll entries, and nothing else. A link, a folder, a
device, a FIFO or a socket under such a name is refused, and so is a file or
a folder over facts.SENT_FILE_LIMIT or facts.SENT_FOLDER_LIMIT, before
anything is copied. Each file is read from the descriptor that was checked,
and no further than its limit and one byte, so that what a run loads is what
was checked, however the folder changes meanwhile."""
import os
import stat

import facts

# A copy reads this much at a time.
CHUNK = 1 << 20
# What an entry is, for the line that refuses it.
KINDS = ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a folder"),
         (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"), (stat.S_ISFIFO, "a FIFO"),
         (stat.S_ISSOCK, "a socket"))


class Refused(Exception):
    """The folder cannot be taken: one line says why."""


def mebibytes(size):
    return f"{size / 2**20:g} MiB"


def kind(mode):
    return next((name for test, name in KINDS if test(mode)), "no regular file")


def names(folder):
    """The names of folder's *.dll entries, whatever each is, sorted."""
    try:
        return sorted(name for name in os.listdir(folder) if name.lower().endswith(".dll"))
    except OSError as error:
        raise Refused(f"cannot read {folder}: {error.strerror}")


def opened(path):
    """path, opened for reading after it is checked as a regular file within
    its limit, and checked again through the descriptor: the descriptor."""
    try:
        before = os.lstat(path)
    except OSError as error:
        raise Refused(f"cannot read {path}: {error.strerror}")
    if not stat.S_ISREG(before.st_mode):
        raise Refused(f"{path} is {kind(before.st_mode)}: a folder of DLLs is taken only "
                      "when each *.dll in it is a regular file")
    try:
        # No link is followed, and a FIFO put in its place meanwhile does not
        # wait for a writer.
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise Refused(f"cannot read {path}: {error.strerror}")
    after = os.fstat(descriptor)
    if not stat.S_ISREG(after.st_mode) or (after.st_dev, after.st_ino) != (before.st_dev,
                                                                          before.st_ino):
        os.close(descriptor)
        raise Refused(f"{path} was changed while it was read")
    if after.st_size > facts.SENT_FILE_LIMIT:
        os.close(descriptor)
        raise Refused(f"{path} is larger than {mebibytes(facts.SENT_FILE_LIMIT)}, the most "
                      "that a DLL of a sent folder may be")
    return descriptor


def check(folder):
    """Refuses folder unless each of its *.dll entries is a regular file
    within the limits and opengl32.dll is one of them; their names."""
    found = names(folder)
    if "opengl32.dll" not in found:
        raise Refused(f"{folder} holds no opengl32.dll")
    total = 0
    for name in found:
        descriptor = opened(os.path.join(folder, name))
        try:
            total += os.fstat(descriptor).st_size
        finally:
            os.close(descriptor)
    if total > facts.SENT_FOLDER_LIMIT:
        raise Refused(f"the DLLs of {folder} are larger than "
                      f"{mebibytes(facts.SENT_FOLDER_LIMIT)} together, the most that a sent "
                      "folder may hold")
    return found


def copy(folder, target):
    """Copies folder's DLLs (check()) into the folder target, each from the
    descriptor that was checked, stopping at the limits whatever the files
    grow to meanwhile; their names."""
    found = check(folder)
    total = 0
    for name in found:
        source = opened(os.path.join(folder, name))
        try:
            made = os.open(os.path.join(target, name),
                           os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                           0o644)
            try:
                size = 0
                # At most one byte past either limit, which then refuses it.
                while True:
                    left = min(facts.SENT_FILE_LIMIT - size, facts.SENT_FOLDER_LIMIT - total)
                    chunk = os.read(source, min(CHUNK, left + 1))
                    if not chunk:
                        break
                    written = 0
                    while written < len(chunk):
                        written += os.write(made, chunk[written:])
                    size += len(chunk)
                    total += len(chunk)
                    if len(chunk) > left:
                        break
            finally:
                os.close(made)
        finally:
            os.close(source)
        if size > facts.SENT_FILE_LIMIT or total > facts.SENT_FOLDER_LIMIT:
            raise Refused(f"{os.path.join(folder, name)} grew past the limits while it was "
                          "copied")
    return found
