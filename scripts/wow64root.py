"""The Debian unstable root in which Wine 10 runs (scripts/wow64-root makes
it; wine-run enters it).

Debian 12's Wine cannot run 32-bit Windows code on a machine without 32-bit
Linux libraries; Debian unstable's Wine 10 can, in its WoW64 mode, inside a
plain 64-bit process. The root holds that Wine, Xvfb, weston and Mesa, and
nothing of the project's. It lives in the per-user cache, so that every clone
and every fresh build directory share it; docs/harness.md gives its size.

It is made without privilege, the same way for root and for anyone else:
mmdebstrap in a user namespace of its own writes the system as a tar stream,
which is unpacked as the caller, so that the caller owns every file and can
remove the root with a plain rm -rf. It is made complete or not at all:
unpacked beside under another name, then renamed. No mount outlives the
making. The host's apt sources are read, for the archive's address, and never
changed; package signatures are checked against Debian's archive keyring.

Debian's Wine ships its Windows-side DLLs with their debug sections and
symbol tables, which take most of its size and are copied again into every
Wine prefix; the root keeps them without. Wine still takes them for its own
builtin DLLs: that mark is in their DOS header, which strip leaves as it is."""
import glob
import os
import pwd
import re
import shlex
import shutil
import stat
import subprocess
import tempfile

import cache
import facts
import fetch

STAMP = (facts.ROOT_FORMAT, " ".join(facts.ROOT_PACKAGES))


class CannotMake(Exception):
    """The root could not be made: one line says why."""


def stamp(root):
    """The lines of root's stamp, written last: how it was made (the first),
    and the packages it holds (the second)."""
    try:
        with open(os.path.join(root, facts.ROOT_STAMP), encoding="utf-8") as f:
            return tuple(f.read().splitlines()[:2])
    except OSError:
        return ()


def usable(root):
    """Whether root was made as this module makes it, with its record, and
    its Wine carries the 32-bit Windows side of WoW64 (whatever its
    packages)."""
    return (stamp(root)[:1] == STAMP[:1] and cache.recorded_whole(root, facts.ROOT_RECORD)
            and os.path.isfile(f"{root}{facts.ROOT_WINE}/i386-windows/ntdll.dll")
            and os.path.islink(f"{root}/usr/bin/wine")
            and os.access(f"{root}/usr/bin/xvfb-run", os.X_OK))


def ready(root):
    """Whether root is usable and holds every package of facts.ROOT_PACKAGES."""
    return stamp(root) == STAMP and usable(root)


# An entry of the cache (cache.Kind): recorded whole, taken out of use by its
# stamp, its Wine's programs checked before each run.
KIND = cache.Kind("the WoW64 root", lambda: [cache.in_cache("root")], record=facts.ROOT_RECORD,
                  stamp=facts.ROOT_STAMP, whole=True, checked=facts.ROOT_CHECKED,
                  usable=ready)


def inside(root, command, log, stdout=None):
    """Runs command as root inside root: in a user namespace of its own, with
    the caller (who owns every file) as root and no privilege outside; ended
    when it takes longer than the root's making may. Its output goes to log,
    but for stdout where given."""
    with open(log, "a") as output:
        return subprocess.run([
            "timeout", "-k", str(facts.KILL_AFTER), str(facts.ROOT_LIMIT), "bwrap",
            "--unshare-user", "--uid", "0", "--gid", "0", "--bind", root, "/", "--proc", "/proc",
            "--dev", "/dev", "--tmpfs", "/tmp", "--ro-bind", "/etc/resolv.conf",
            "/etc/resolv.conf", "--unshare-pid", "--die-with-parent", "--setenv", "PATH",
            "/usr/sbin:/usr/bin:/sbin:/bin", "--setenv", "DEBIAN_FRONTEND", "noninteractive",
            *command], stdin=subprocess.DEVNULL, stdout=stdout or output, stderr=output,
            text=True)


def packages(root, *names):
    """The root's packages, of names or all, each as (NAME, VERSION)."""
    listed = subprocess.run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W",
                             "-f=${Package} ${Version}\n", *names], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return [tuple(line.split()) for line in listed.stdout.splitlines()]


def strip(root, log):
    """Takes the setuid and setgid bits off (bwrap runs the root
    unprivileged, and nothing in it needs them), and strips the Windows-side
    DLLs of the root's Wine (see above)."""
    for path, status in regular_files(root):
        if status.st_mode & 0o6000:
            os.chmod(path, status.st_mode & ~0o6000 & 0o7777)
    for arch, triple in (("i386", "i686"), ("x86_64", "x86_64")):
        dlls = [path for path, _ in regular_files(f"{root}{facts.ROOT_WINE}/{arch}-windows")]
        if dlls and not fetch.run_logged([f"{triple}-w64-mingw32-strip", "--strip-all", *dlls],
                                         log):
            raise CannotMake(f"could not strip the root's Windows DLLs (see {log})")


def regular_files(folder):
    """Every regular file below folder, links not followed, with its status."""
    for below, _, names in os.walk(folder):
        for name in names:
            status = os.lstat(os.path.join(below, name))
            if stat.S_ISREG(status.st_mode):
                yield os.path.join(below, name), status


# What a run loads: the display servers, Wine's Unix side but its media
# decoders (which find each other where Wine loads them from), and Mesa; each
# must find every library it needs once the unused packages are dropped.
LOADED = ("/usr/bin/Xvfb /usr/bin/weston /usr/lib/x86_64-linux-gnu/libweston-*/headless-backend.so "
          "/usr/lib/x86_64-linux-gnu/wine/x86_64-unix/*.so "
          "/usr/lib/x86_64-linux-gnu/lib*_mesa.so.0 /usr/lib/x86_64-linux-gnu/dri/*.so")
LDD = (f"for f in {LOADED}; do case $f in */winedmo.so) continue ;; esac; "
       "LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/wine/x86_64-unix ldd \"$f\" | "
       "sed -n \"s|^[[:space:]]*\\([^ ]*\\) => not found|$f needs \\1|p\"; done")


def drop_unused(root, log):
    """Drops the files of the packages that no run loads (facts.ROOT_UNUSED),
    then checks with ldd inside the root that what a run loads finds every
    library it needs."""
    unused = [name for name, _ in packages(root) if name.startswith(facts.ROOT_UNUSED)]
    if unused:
        listed = subprocess.run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-L", *unused],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        for path in listed.stdout.splitlines():
            if os.path.islink(root + path) or os.path.isfile(root + path):
                os.remove(root + path)
    checked = inside(root, ["sh", "-c", LDD], log, stdout=subprocess.PIPE)
    if checked.returncode != 0 or checked.stdout:
        with open(log, "a") as output:
            output.write(checked.stdout)
        raise CannotMake("dropping the libraries that no run loads left a library missing "
                         f"(see {log})")


def finish(root, log):
    """Strips the root, drops what no run loads, records what it holds (its
    packages' names and versions, and the SHA-256 of every regular file,
    which scripts/test checks whole and wine-run checks for the programs that
    a run starts there), then stamps it: a root is ready only once it is
    recorded."""
    if os.path.lexists(os.path.join(root, facts.ROOT_STAMP)):
        os.remove(os.path.join(root, facts.ROOT_STAMP))
    strip(root, log)
    drop_unused(root, log)
    with_sums = [(name, version, "-") for name, version in packages(root, *facts.ROOT_PACKAGES)]
    cache.write_record(root, with_sums, (), facts.ROOT_RECORD, whole=True)
    with open(os.path.join(root, facts.ROOT_STAMP), "w", encoding="utf-8") as f:
        f.write("\n".join(STAMP) + "\n")


def remove(folder):
    """Removes folder, which nothing may be mounted below."""
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            # The mount point, with a space, a backslash and the like as \OOO.
            target = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), line.split()[4])
            if target == folder or target.startswith(folder + "/"):
                raise CannotMake(f"{target} is mounted below {folder}; not removing it")
    shutil.rmtree(folder)


def remove_leftovers(root, said):
    """Removes what earlier attempts left beside the root. One that the
    caller cannot remove (made by another user, say) is named, and stays out
    of the way."""
    for leftover in glob.glob(glob.escape(root) + ".new*") + glob.glob(glob.escape(root) + ".old*"):
        try:
            remove(leftover)
        except (OSError, CannotMake):
            said(f"could not remove {leftover}; as its owner, run: rm -rf {shlex.quote(leftover)}")


def add_packages(root, log):
    """Adds the packages that a root made from an older list lacks, rather
    than make it again from nothing. Whether it could."""
    install = ("apt-get -qq -o APT::Sandbox::User=root update && apt-get -qq -o "
               "APT::Sandbox::User=root install -y --no-install-recommends \"$@\" && "
               "apt-get clean && rm -rf /var/lib/apt/lists/*")
    if inside(root, ["sh", "-c", install, "sh", *facts.ROOT_PACKAGES], log).returncode != 0:
        return False
    try:
        finish(root, log)
    except CannotMake:
        return False
    return True


def may_make():
    """mmdebstrap maps the root's users onto the caller's subordinate ids:
    root has them all, anyone else needs a range of their own."""
    if os.getuid() == 0:
        return
    user = pwd.getpwuid(os.getuid()).pw_name
    for listing in ("/etc/subuid", "/etc/subgid"):
        try:
            with open(listing, encoding="utf-8") as f:
                if any(line.split(":")[0] in (user, str(os.getuid())) for line in f):
                    continue
        except OSError:
            pass
        raise CannotMake(f"{user} has no subordinate user and group ids to make the root with; "
                         "as root, give them a range: usermod --add-subuids 100000-165535 "
                         f"--add-subgids 100000-165535 {user}")


def host_checks_valid_until():
    """Whether the host's apt checks the archive's Valid-Until dates; the
    root's apt does as it does."""
    said = subprocess.run(["apt-config", "shell", "checks", "Acquire::Check-Valid-Until/b"],
                          stdout=subprocess.PIPE, text=True).stdout
    return said.strip() != "checks='false'"


def make_new(root, log):
    """Makes a new root beside root, whole, and renames it into place."""
    may_make()
    archive = fetch.debian12_archive()
    if archive is None:
        raise CannotMake("the host's apt sources name no Debian 12 archive to take unstable from")
    new = None
    try:
        new = tempfile.mkdtemp(prefix=os.path.basename(root) + ".new.", dir=os.path.dirname(root))
        os.chmod(new, 0o755)
        # /dev is left out: bwrap gives each run its own. Documentation and
        # translations are left out: nobody reads them there.
        excluded = [f"--dpkgopt=path-exclude=/usr/share/{folder}/*"
                    for folder in ("doc", "man", "locale", "info")]
        valid_until = [] if host_checks_valid_until() else [
            '--aptopt=Acquire::Check-Valid-Until "false"']
        with open(log, "a") as output:
            made = subprocess.Popen([
                "timeout", "-k", str(facts.KILL_AFTER), str(facts.ROOT_LIMIT), "mmdebstrap",
                "--mode=unshare", "--variant=minbase", "--format=tar", f"--keyring={facts.KEYRING}",
                *valid_until, *excluded, f"--include={','.join(facts.ROOT_PACKAGES)}", "sid", "-",
                archive], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=output)
            unpacked = subprocess.run(["tar", "-x", "-C", new, "--no-same-owner",
                                       "--exclude=./dev/*"], stdin=made.stdout, stderr=output)
            made.stdout.close()
            if made.wait() != 0 or unpacked.returncode != 0:
                raise CannotMake("mmdebstrap could not make a Debian unstable root within "
                                 f"{facts.ROOT_LIMIT} s (see {log})")
        finish(new, log)
        if not ready(new):
            raise CannotMake(f"the root's Wine has no 32-bit Windows side (see {log})")
        # A root made otherwise before is replaced only once the new one is
        # whole; make() removes it, as a leftover, saying so where it cannot.
        cache.rename_in(new, root, held=True, old=new + ".old", remove=lambda old: None)
        new = None
    except OSError as error:
        raise CannotMake(f"could not make the root: {error}")
    finally:
        if new and os.path.lexists(new):
            remove(new)


def make(root, said):
    """Makes root unless it is ready; said(line) tells what it does."""
    if ready(root):
        return
    # Runs hold the root's lock shared while they are inside it (wine-run);
    # making or changing it holds it alone, so that it waits for them.
    os.makedirs(os.path.dirname(root), mode=0o700, exist_ok=True)
    with cache.hold(root, f"the runs inside {root} to end"):
        # Another run may have made it while this one waited.
        if ready(root):
            return
        if subprocess.run([os.path.join(facts.HERE, "setup")], stdin=subprocess.DEVNULL,
                          stdout=2).returncode != 0:
            # set-up has said why.
            raise CannotMake("")
        log = root + ".log"
        open(log, "w").close()
        if usable(root):
            said(f"adding {' '.join(facts.ROOT_PACKAGES)} to {root} where missing (log in {log})")
            if add_packages(root, log):
                return
            said(f"could not add them (see {log}); making the root again")
        remove_leftovers(root, said)
        said(f"making {root} (see docs/harness.md for its time and size; log in {log})")
        make_new(root, log)
        # An old root that the caller cannot remove (made by another user,
        # say) is named; the new one serves all the same.
        remove_leftovers(root, said)
