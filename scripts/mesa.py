"""Mesa's own WGL for Windows, kept in the cache once per arch.

Mesa's WGL front end (Gallium's, with the softpipe renderer) is an OpenGL
binding written apart from Wine's: its opengl32.dll, put beside a program and
loaded natively, answers the program's WGL calls itself. It is built from
Debian 12's Mesa source package with MinGW-w64, once per user, in the cache:

  mesa/VERSION/ARCH/opengl32.dll, libgallium_wgl.dll, libglapi.dll  (stripped)

A folder is made whole or not at all: built aside, stripped, checked,
recorded (the SHA-256 of the source's .dsc that apt checked, and of each
DLL), then renamed into place. The source comes through apt with a private
configuration (scripts/fetch.py), so its signatures and hashes are checked as
apt checks them. Needs no privilege."""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass

import cache
import facts
import fetch

# The DLLs of a build, each with its path in Mesa's build tree.
DLLS = {"opengl32.dll": "src/gallium/targets/libgl-gdi/opengl32.dll",
        "libgallium_wgl.dll": "src/gallium/targets/wgl/libgallium_wgl.dll",
        "libglapi.dll": "src/mapi/shared-glapi/libglapi.dll"}
# Meson's name of the processor family of each arch (facts.MESA_ARCHES).
CPU_FAMILIES = {"i686": "x86", "x86_64": "x86_64"}
# The call that the program tests, which a usable opengl32.dll exports.
TESTED_EXPORT = "wglShareLists"


@dataclass(frozen=True)
class Built:
    """What a compile leaves: the version of the source (as Debian writes
    it), the SHA-256 of its .dsc, and the path of each DLL of DLLS."""
    version: str
    dsc_sha256: str
    dlls: dict


class SetupFailed(Exception):
    """scripts/setup failed, and has said why."""


def usable(where, arch):
    """Whether where holds the three DLLs, and its opengl32.dll exports the
    call that the program tests."""
    if not all(os.path.isfile(os.path.join(where, name)) for name in DLLS):
        return False
    try:
        exports = subprocess.run([f"{arch}-w64-mingw32-objdump", "-p",
                                  os.path.join(where, "opengl32.dll")], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, errors="replace").stdout
    except OSError:
        return False
    return re.search(rf"\b{TESTED_EXPORT}\b", exports) is not None


def version_order(entry):
    """The order of a build's version (its folder's name), as Debian's
    versions sort where they differ in numbers."""
    return [int(part) if part.isdigit() else part
            for part in re.split(r"(\d+)", os.path.basename(os.path.dirname(entry)))]


def kind(arch):
    """The builds for arch, entries of the cache (cache.Kind): the newest
    first, taken where usable(), checked DLL by DLL, removed whole when they
    fail."""
    def found():
        mesa = cache.in_cache("mesa")
        return sorted(glob.glob(os.path.join(glob.escape(mesa), "*", arch)), key=version_order,
                      reverse=True)
    return cache.Kind(f"Mesa's WGL for {arch}", found, checked=tuple(sorted(DLLS)),
                      again="built", usable=lambda entry: usable(entry, arch))


def refuse(refused):
    raise refused


def built(arch):
    """The newest usable build for arch, or None. Each is checked against its
    record before it is used: one that does not match, or has none, is
    removed, to be built again by the next run, and refused."""
    return cache.current(kind(arch), refuse)


class Deadline:
    """The build's steps together take at most facts.MESA_LIMIT: each is
    ended (TERM, then KILL) when the time left is up."""

    def __init__(self, limit=facts.MESA_LIMIT):
        self.end = time.monotonic() + limit

    def limited(self, command):
        left = int(self.end - time.monotonic())
        if left <= 0:
            raise cache.CannotUse(f"the build took longer than {facts.MESA_LIMIT} s")
        return ["timeout", "-k", str(facts.KILL_AFTER), str(left), *command]


def fetch_and_compile(work, arch, log):
    """Fetches Debian 12's Mesa source into work and compiles its WGL for arch
    with MinGW-w64, its output in log."""
    if subprocess.run([os.path.join(facts.HERE, "setup")], stdin=subprocess.DEVNULL,
                      stdout=sys.stderr).returncode != 0:
        raise SetupFailed()
    deadline = Deadline()
    source_folder = os.path.join(work, "src")
    os.makedirs(source_folder)
    try:
        apt = ["apt-get", *fetch.private_apt(work, "deb-src", facts.DEBIAN12)]
    except fetch.CannotFetch:
        raise cache.CannotUse("the host's apt sources name no Debian 12 archive to take Mesa's "
                              "source from")
    if not (fetch.run_logged(deadline.limited([*apt, "update"]), log)
            and fetch.run_logged(deadline.limited([*apt, "source", "--only-source", "mesa"]),
                                 log, cwd=source_folder)):
        raise cache.CannotUse(f"could not fetch Debian 12's Mesa source (see {log})")
    sources = sorted(glob.glob(os.path.join(glob.escape(source_folder), "mesa-*", "")))
    dscs = sorted(glob.glob(os.path.join(glob.escape(source_folder), "mesa_*.dsc")))
    if not sources or not dscs:
        raise cache.CannotUse(f"apt gave no Mesa source tree and .dsc (see {log})")
    version = subprocess.run(["dpkg-parsechangelog", "-S", "Version"], cwd=sources[0],
                             stdin=subprocess.DEVNULL, capture_output=True,
                             text=True).stdout.strip()
    if not version:
        raise cache.CannotUse(f"could not read the version of Debian 12's Mesa source (see {log})")
    triple = f"{arch}-w64-mingw32"
    cross = os.path.join(work, "cross.txt")
    with open(cross, "w", encoding="utf-8") as f:
        f.write(f"""[binaries]
c = '{triple}-gcc-posix'
cpp = '{triple}-g++-posix'
ar = '{triple}-ar'
strip = '{triple}-strip'
windres = '{triple}-windres'
pkgconfig = 'false'

[host_machine]
system = 'windows'
cpu_family = '{CPU_FAMILIES[arch]}'
cpu = '{arch}'
endian = 'little'
""")
    build = os.path.join(work, "build")
    # Debian's Python first: Mesa's generators need its mako.
    environment = dict(os.environ, PATH=f"/usr/bin:{os.environ.get('PATH', '')}")
    if not fetch.run_logged(deadline.limited([
            "meson", "setup", build, sources[0], "--cross-file", cross, "--buildtype=plain",
            f"-Doptimization={facts.MESA_OPTIMIZATION}",
            "-Dplatforms=windows", "-Dgallium-drivers=swrast", "-Dvulkan-drivers=",
            "-Dllvm=disabled", "-Dshared-glapi=enabled", "-Dgles1=disabled", "-Dgles2=disabled",
            "-Degl=disabled", "-Dglx=disabled", "-Dgbm=disabled", "-Dzlib=disabled",
            "-Dzstd=disabled", "-Dshader-cache=disabled", "-Dbuild-tests=false",
            "-Dmicrosoft-clc=disabled", "-Dc_link_args=-static", "-Dcpp_link_args=-static"]),
            log, env=environment):
        raise cache.CannotUse(f"configuring Mesa {version} for {arch} failed (see {log})")
    # Every hundredth step shows on standard error; the whole output goes to
    # the log.
    start = time.monotonic()
    with open(log, "a") as output, subprocess.Popen(
            deadline.limited(["ninja", "-C", build]), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment) as ninja:
        for line in ninja.stdout:
            output.write(line.decode(errors="replace"))
            step = line.split(b" ", 1)[0]
            if re.fullmatch(rb"\[\d*00/\d+\]", step):
                fetch.say(f"{arch}: step {step[1:-1].decode()} after "
                          f"{time.monotonic() - start:.0f} s")
    if ninja.returncode != 0:
        raise cache.CannotUse(f"building Mesa {version} for {arch} failed, or took longer than "
                              f"{facts.MESA_LIMIT} s (see {log})")
    with open(dscs[0], "rb") as f:
        dsc_sha256 = hashlib.sha256(f.read()).hexdigest()
    return Built(version, dsc_sha256, {name: os.path.join(build, path)
                                       for name, path in DLLS.items()})


def keep(mesa, arch, work, made, log):
    """Puts what a compile made into the cache: its DLLs stripped into a
    folder of work, checked, recorded, then renamed into mesa/VERSION/ARCH,
    whereupon older builds for arch go. The new folder."""
    out = os.path.join(work, "out")
    os.mkdir(out)
    for name, path in made.dlls.items():
        if subprocess.run([f"{arch}-w64-mingw32-strip", "-o", os.path.join(out, name), path],
                          stdin=subprocess.DEVNULL, capture_output=True).returncode != 0:
            raise cache.CannotUse(f"could not strip {path} (see {log})")
    if not usable(out, arch):
        raise cache.CannotUse(f"the build left no usable opengl32.dll (see {log})")
    cache.write_record(out, [("mesa", made.version, made.dsc_sha256)], sorted(DLLS))
    place = os.path.join(mesa, made.version, arch)
    os.makedirs(os.path.dirname(place), mode=0o700, exist_ok=True)
    if not cache.rename_in(out, place, old=os.path.join(work, "old")):
        raise cache.CannotUse(f"a run uses {place}, which this build would replace; build "
                              "again once it has ended")
    # Older builds go, but those that runs use, which a later build removes.
    cache.settle(kind(arch), place)
    return place


def wgl(arch, compile_=fetch_and_compile):
    """The folder that holds Mesa's WGL for arch, built first by compile_
    (work folder, arch, log) where the cache holds no usable build. Raises
    cache.CannotUse, or cache.Unheld, with the line that says why."""
    mesa = cache.in_cache("mesa")
    # Every folder from / down to the builds must be the caller's or root's
    # alone.
    cache.check_chain(mesa)
    found = built(arch)
    if found:
        return found
    os.makedirs(mesa, mode=0o700, exist_ok=True)
    with cache.hold(os.path.join(mesa, f"build-{arch}"),
                    f"another build of Mesa's WGL for {arch}"):
        # Another run may have built it while this one waited.
        found = built(arch)
        if found:
            return found
        work = os.path.join(mesa, f"build.{arch}")
        log = os.path.join(mesa, f"build-{arch}.log")
        shutil.rmtree(work, ignore_errors=True)
        os.mkdir(work, 0o700)
        try:
            open(log, "w").close()
            fetch.say(f"building Mesa's WGL for {arch} from Debian 12's source "
                      f"(docs/harness.md gives the time it takes; log in {log})")
            start = time.monotonic()
            made = compile_(work, arch, log)
            place = keep(mesa, arch, work, made, log)
            fetch.say(f"built Mesa {made.version} for {arch} in "
                      f"{time.monotonic() - start:.0f} s")
            return place
        finally:
            shutil.rmtree(work, ignore_errors=True)
