"""The caller's own X11 desktop, for scripts/run --desktop: its display, found
from DISPLAY, reached through its socket with only its own cookie, and
checked with the start of an X11 handshake before anything is built; and
what of the machine a desktop run sees besides (the GPU's device nodes, the
parts of /sys that the GL loader reads to pick a driver, and the variables
by which a user picks a GPU), as Flatpak gives them to an app.

Only the project's own code gets the desktop: an X11 client sees every other
window and every key of it. The cookie is taken from the caller's
Xauthority alone (never the file whole) and written for the run as one
entry that names no host, since the sandbox has a host name of its own."""
import glob
import os
import re
import socket
import stat
import struct
from dataclasses import dataclass

# The sockets of the local X servers, by display number.
SOCKETS = "/tmp/.X11-unix"
# The one kind of cookie that is taken.
COOKIE = b"MIT-MAGIC-COOKIE-1"
# Xauthority's families: a local host, and any host (GDM's entries).
FAMILY_LOCAL, FAMILY_WILD = 256, 65535
# The most of the caller's Xauthority that is read, and how long the
# handshake may take.
XAUTHORITY_LIMIT = 1 << 20
HANDSHAKE_LIMIT = 5
# The device nodes of a GPU, and the folders of /sys that the GL loader
# reads to pick a driver: Flatpak shows these to every app.
DEVICES = ("dri/card*", "dri/renderD*", "nvidia*")
SYSFS = ("block", "bus", "class", "dev", "devices")
# The caller's variables by which a user picks a GPU (PRIME offload, the
# GLX vendor), which a desktop run is given where set.
GPU_VARIABLES = ("DRI_PRIME", "__GLX_VENDOR_LIBRARY_NAME", "__NV_PRIME_RENDER_OFFLOAD")


class Refused(Exception):
    """The desktop cannot serve a run: one line why."""


@dataclass(frozen=True)
class Desktop:
    """The caller's X11 display: its number, its socket, and the Xauthority
    file that a run is given for it (its cookie alone; empty where the server
    asked for none)."""
    number: str
    socket: str
    xauthority: bytes = b""

    @property
    def display(self):
        return f":{self.number}"


def entries(data):
    """The entries of an Xauthority file's data, each (family, address,
    number, name, data); what is cut short ends them."""
    found, at = [], 0
    while at + 2 <= len(data):
        family, = struct.unpack_from(">H", data, at)
        at += 2
        fields = []
        for _ in range(4):
            if at + 2 > len(data):
                return found
            size, = struct.unpack_from(">H", data, at)
            at += 2
            if at + size > len(data):
                return found
            fields.append(data[at:at + size])
            at += size
        found.append((family, *fields))
    return found


def entry(family, address, number, name, data):
    return struct.pack(">H", family) + b"".join(struct.pack(">H", len(field)) + field
                                                for field in (address, number, name, data))


def cookie(data, number, host):
    """The cookie of display number for this host, from an Xauthority file's
    data: a local entry of host's, or a wildcard entry, for that number or for
    any; None where there is none."""
    for family, address, listed, name, value in entries(data):
        if name != COOKIE or listed not in (number.encode(), b""):
            continue
        if family == FAMILY_WILD or family == FAMILY_LOCAL and address == host.encode():
            return value
    return None


def xauthority_of(environment):
    """The caller's Xauthority file: XAUTHORITY, or ~/.Xauthority."""
    return environment.get("XAUTHORITY") or os.path.join(environment.get("HOME") or
                                                         os.path.expanduser("~"), ".Xauthority")


def read_xauthority(path):
    """The data of the caller's Xauthority file, a regular file read within
    its bound; empty where there is none."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return b""
    with os.fdopen(descriptor, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            return b""
        return f.read(XAUTHORITY_LIMIT)


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def handshake(path, value):
    """Starts an X11 connection on the socket path with the cookie value (or
    none): None where the server accepts it, else the server's reason."""
    name = COOKIE if value is not None else b""
    value = value or b""
    request = struct.pack("<BxHHHHxx", ord("l"), 11, 0, len(name), len(value))
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(HANDSHAKE_LIMIT)
        connection.connect(path)
        connection.sendall(request + padded(name) + padded(value))
        reply = b""
        while len(reply) < 8:
            chunk = connection.recv(8 - len(reply))
            if not chunk:
                break
            reply += chunk
    if reply[:1] == b"\x01":
        return None
    if reply[:1] == b"\x00" and len(reply) == 8:
        return "refused the connection" if not name else "refused the cookie"
    return "asked for another way of authenticating" if reply[:1] == b"\x02" else \
        "did not answer as an X server does"


def reached(environment, host=None):
    """The caller's desktop (Desktop), from environment's DISPLAY and
    Xauthority, once its server has accepted the start of a connection with
    that cookie; raises Refused with the line why not."""
    display = environment.get("DISPLAY")
    if not display:
        raise Refused("--desktop runs on the X11 display of your desktop, and DISPLAY names "
                      "none")
    found = re.fullmatch(r"(?:unix)?:(\d+)(?:\.\d+)?", display)
    if not found:
        raise Refused(f"--desktop: DISPLAY={display} is a display over the network (ssh -X, "
                      "TCP), which a run's sandbox, with a network of its own, cannot reach; "
                      "run it on the desktop itself")
    number = found[1]
    path = os.path.join(SOCKETS, f"X{number}")
    try:
        if not stat.S_ISSOCK(os.stat(path).st_mode):
            raise OSError("not a socket")
    except OSError:
        raise Refused(f"--desktop: the display {display} cannot be reached: {path} is no X "
                      "server's socket")
    value = cookie(read_xauthority(xauthority_of(environment)), number,
                   host or socket.gethostname())
    try:
        refusal = handshake(path, value)
    except OSError as error:
        raise Refused(f"--desktop: the display {display} cannot be reached: "
                      f"{error.strerror or error}")
    if refusal:
        raise Refused(f"--desktop: the display {display} {refusal}"
                      + (f" (from {xauthority_of(environment)})" if value is not None else ""))
    return Desktop(number, path, entry(FAMILY_WILD, b"", number.encode(), COOKIE, value)
                   if value is not None else b"")


def write_cookie(desktop, folder, name):
    """Writes desktop's Xauthority file for a run as the file name of
    folder, a folder of the run's own, new and the caller's alone; its path.
    Raises OSError."""
    path = os.path.join(folder, name)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(descriptor, "wb") as f:
        f.write(desktop.xauthority)
    return path


def devices(dev="/dev"):
    """The GPU's device nodes under dev, each with where a run sees it."""
    return tuple((path, os.path.join("/dev", os.path.relpath(path, dev)))
                 for pattern in DEVICES
                 for path in sorted(glob.glob(os.path.join(glob.escape(dev), pattern))))


def sysfs(sys="/sys"):
    """The folders of /sys (under sys) that a desktop run sees read-only,
    each with where it sees it."""
    return tuple((os.path.join(sys, name), os.path.join("/sys", name)) for name in SYSFS
                 if os.path.isdir(os.path.join(sys, name)))
