"""What Wine's code hands back, read as hostile. A run, or the making of a
prefix, may load code that nobody can trust (a DLL that someone sent, a
Wine that the user brought), and what it wrote stays for the harness to read:
a prefix being made, a made prefix, a run's copy of one in TMPDIR. Every file
that the harness reads or writes below such a folder goes through here.

- No link is followed at any part of a path below the top: each folder on
  the way is opened by the descriptor of the one above, O_NOFOLLOW. The top
  itself is a folder that the harness made and checked; it is not a link.
- Only regular files are taken: each is opened O_NONBLOCK (a FIFO cannot
  hold the harness), checked with fstat, and refused before it is read or
  hashed when its size passes the bound that the caller gives.
- A file is written new: a leftover is unlinked first, and the file made
  O_CREAT | O_EXCL | O_NOFOLLOW in a folder reached as above.

A file that is refused raises Refused, an OSError, so that a caller that
treats a missing file as "not made" treats a hostile one alike, and one that
needs to say so has the line."""
import contextlib
import errno
import hashlib
import os
import stat

FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# What each kind of entry is called in a line.
KINDS = {stat.S_IFREG: "a regular file", stat.S_IFDIR: "a folder", stat.S_IFLNK: "a link",
         stat.S_IFIFO: "a FIFO", stat.S_IFSOCK: "a socket", stat.S_IFCHR: "a device",
         stat.S_IFBLK: "a device"}


class Refused(OSError):
    """A path below a top that the harness does not take: one line why."""

    def __init__(self, message):
        super().__init__(errno.EPERM, message)
        self.message = message

    def __str__(self):
        return self.message


def parts_of(name):
    """The names of a relative path's parts; refuses one that climbs."""
    parts = [part for part in name.split("/") if part not in ("", ".")]
    if not parts or ".." in parts or name.startswith("/"):
        raise Refused(f"{name!r} is not a path below the folder")
    return parts


def kind_of(mode):
    return KINDS.get(stat.S_IFMT(mode), "something else")


def refusal(where, name, path, wanted):
    """The Refused that says what name, in the folder where, is, where
    opening it as wanted (a folder, a regular file) failed: path, for the
    line."""
    found = os.stat(name, dir_fd=where, follow_symlinks=False)
    return Refused(f"{path} is {kind_of(found.st_mode)}, not {wanted}")


@contextlib.contextmanager
def folder(top, parts=()):
    """The descriptor of the folder top/parts, opened without following a
    link at any part."""
    descriptor = os.open(top, FOLDER)
    try:
        for part in parts:
            try:
                below = os.open(part, FOLDER, dir_fd=descriptor)
            except OSError as error:
                if error.errno in (errno.ELOOP, errno.ENOTDIR):
                    raise refusal(descriptor, part, f"{os.path.join(top, *parts)}: {part}",
                                  "a folder")
                raise
            os.close(descriptor)
            descriptor = below
        yield descriptor
    finally:
        os.close(descriptor)


def lstat(top, name):
    """The status of top/name itself, never of what a link names; None
    where there is nothing."""
    *above, last = parts_of(name)
    try:
        with folder(top, above) as where:
            return os.stat(last, dir_fd=where, follow_symlinks=False)
    except FileNotFoundError:
        return None


@contextlib.contextmanager
def opened(top, name, limit):
    """top/name open for reading: a regular file of at most limit bytes,
    reached without a link; its descriptor."""
    *above, last = parts_of(name)
    with folder(top, above) as where:
        try:
            descriptor = os.open(last, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK
                                 | os.O_CLOEXEC | os.O_NOCTTY, dir_fd=where)
        except OSError as error:
            if error.errno in (errno.ELOOP, errno.ENXIO):
                raise refusal(where, last, os.path.join(top, name), "a regular file")
            raise
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise Refused(f"{os.path.join(top, name)} is {kind_of(status.st_mode)}, not a "
                          "regular file")
        if status.st_size > limit:
            raise Refused(f"{os.path.join(top, name)} holds {status.st_size} bytes, more than "
                          f"the {limit} taken")
        yield descriptor
    finally:
        os.close(descriptor)


def up_to(descriptor, size):
    """At most size bytes read from descriptor, from where it stands."""
    chunks = []
    while size > 0:
        chunk = os.read(descriptor, min(size, 1 << 20))
        if not chunk:
            break
        chunks.append(chunk)
        size -= len(chunk)
    return b"".join(chunks)


def read(top, name, limit):
    """The bytes of top/name (opened())."""
    with opened(top, name, limit) as descriptor:
        data = up_to(descriptor, limit + 1)
    if len(data) > limit:
        raise Refused(f"{os.path.join(top, name)} grew past the {limit} bytes taken")
    return data


def head(top, name, limit, size):
    """The first size bytes of top/name (opened())."""
    with opened(top, name, limit) as descriptor:
        return up_to(descriptor, size)


def sha256(top, name, limit):
    """The SHA-256 of top/name (opened())."""
    digest = hashlib.sha256()
    with opened(top, name, limit) as descriptor:
        while True:
            block = os.read(descriptor, 1 << 20)
            if not block:
                break
            digest.update(block)
    return digest.hexdigest()


def write(top, name, data, mode=0o600):
    """Writes data into top/name as a new file: whatever was there (a
    leftover file, a link) is unlinked first, never written through."""
    *above, last = parts_of(name)
    with folder(top, above) as where:
        try:
            os.unlink(last, dir_fd=where)
        except FileNotFoundError:
            pass
        except IsADirectoryError:
            raise Refused(f"{os.path.join(top, name)} is a folder, not a regular file")
        descriptor = os.open(last, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                             | os.O_CLOEXEC, mode, dir_fd=where)
        with open(descriptor, "wb") as f:
            f.write(data)


def rename(top, old, new):
    """Renames top/old to top/new, both reached without a link; what was at
    new is replaced, never written through."""
    *above_old, last_old = parts_of(old)
    *above_new, last_new = parts_of(new)
    with folder(top, above_old) as source, folder(top, above_new) as target:
        os.rename(last_old, last_new, src_dir_fd=source, dst_dir_fd=target)


def walk(top):
    """Every entry below top, without following a link: (path in top, its
    status), folders before what they hold, in a stable order."""
    for folder_path, folders, files, where in os.fwalk(top, follow_symlinks=False):
        folders.sort()
        for name in sorted(folders + files):
            path = os.path.relpath(os.path.join(folder_path, name), top)
            yield path, os.stat(name, dir_fd=where, follow_symlinks=False)


def copy(top, target, limit):
    """Copies the tree top into target, a new folder: its folders, its
    regular files (each of at most limit bytes, read as opened() reads) and
    its links as links, found without following one, with their modes (no
    setuid, setgid or sticky bit) and modification times. Anything else (a
    FIFO, a socket, a device) is refused before it is opened, and the copy
    stops there; the caller removes target."""
    os.mkdir(target, 0o700)
    folders = [("", os.stat(top, follow_symlinks=False))]
    for name, status in walk(top):
        made = os.path.join(target, name)
        kind = stat.S_IFMT(status.st_mode)
        if kind == stat.S_IFDIR:
            os.mkdir(made, 0o700)
            folders.append((name, status))
        elif kind == stat.S_IFLNK:
            os.symlink(readlink(top, name), made)
        elif kind == stat.S_IFREG:
            with opened(top, name, limit) as source:
                descriptor = os.open(made, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                                     | os.O_CLOEXEC, 0o600)
                try:
                    # sendfile() copies between any two file systems, in the
                    # kernel, as shutil's copies do.
                    while os.sendfile(descriptor, source, None, 1 << 30):
                        pass
                    os.fchmod(descriptor, stat.S_IMODE(status.st_mode) & 0o777)
                finally:
                    os.close(descriptor)
            os.utime(made, ns=(status.st_atime_ns, status.st_mtime_ns))
        else:
            raise Refused(f"{os.path.join(top, name)} is {kind_of(status.st_mode)}, not a "
                          "regular file, a folder or a link")
    # A folder's own mode and time last, once all that it holds is in.
    for name, status in reversed(folders):
        made = os.path.join(target, name) if name else target
        os.chmod(made, stat.S_IMODE(status.st_mode) & 0o777)
        os.utime(made, ns=(status.st_atime_ns, status.st_mtime_ns))


def readlink(top, name):
    """What the link top/name names."""
    *above, last = parts_of(name)
    with folder(top, above) as where:
        return os.readlink(last, dir_fd=where)


def require(top, names):
    """Refuses top unless each of names (path in top: "file" or "folder")
    is of its kind or absent, reached without a link."""
    for name, wanted in names.items():
        found = lstat(top, name)
        kind = stat.S_IFDIR if wanted == "folder" else stat.S_IFREG
        if found is not None and stat.S_IFMT(found.st_mode) != kind:
            raise Refused(f"{os.path.join(top, name)} is {kind_of(found.st_mode)}, not "
                          f"{KINDS[kind]}")
