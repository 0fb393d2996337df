"""What a Plan's run needs beside its Wine, placed before it starts and let
go of when it ends: its build, built (one at a time per folder); a folder of
the run's own beside the build, holding a copy of the program and of the
binding's DLLs; and Mesa's WGL, held while the run lasts and checked as
copied."""
import contextlib
import hashlib
import os
import shutil

import cache
import facts
import processes
import sent
import userdesktop
from processes import CannotRun

SCRIPTS = facts.HERE


def build_folder(preset):
    """Where run builds preset: the tree's build/run/PRESET, or, for a tree
    that cannot be written (an unpacked tarball on a read-only disk), a folder
    of the cache named for the tree."""
    folder = os.path.join(facts.TREE, "build", "run", preset)
    try:
        os.makedirs(folder, exist_ok=True)
        if os.access(folder, os.W_OK):
            return folder
    except OSError:
        pass
    tree = hashlib.sha256(os.fsencode(facts.TREE)).hexdigest()[:16]
    try:
        return cache.folder(facts.CACHE_ENTRIES["builds"], tree, preset)
    except cache.CannotUse as error:
        raise CannotRun(f"cannot build in the tree, which cannot be written, nor in the cache: {error}")


# The folders beside a build that hold a run's copy of the program, each held
# by its run (cache.held_folder()).
COPY = "copy-"


def build(preset):
    """Builds preset, one build at a time per folder; the program's path,
    and a folder beside the build for the run's copy of it, which the run
    holds until it lets go of it (cache.let_go()). Those that no run holds
    are removed first."""
    folder = build_folder(preset)
    log = folder + ".log"
    try:
        held = cache.hold(folder, f"the {preset} build")
    except cache.Unheld as error:
        raise CannotRun(str(error))
    try:
        output = cache.log_file(log)
    except OSError as error:
        held.close()
        raise CannotRun(f"cannot write the {preset} build's log {log}: {error.strerror}")
    # Each step holds the build's lock through all it starts: a step that
    # outlives its parent (a killed run) keeps the next build waiting, rather
    # than sharing the folder with it.
    locked = {"stdout": output, "stderr": output, "pass_fds": (held.fileno(),)}
    with held, output:
        # A folder configured before is built again as it is: the build
        # configures itself anew when the CMake files have changed.
        if not os.path.isfile(os.path.join(folder, "build.ninja")):
            processes.in_session(
                ["cmake", "--preset", preset, "-B", folder, "-DBUILD_TESTING=OFF"],
                f"configuring the {preset} build failed; its log: {log}",
                cwd=facts.TREE, **locked)
        processes.in_session(["cmake", "--build", folder],
                             f"the {preset} build failed; its log: {log}", **locked)
        try:
            copy = cache.held_folder(folder, COPY)
        except OSError as error:
            raise CannotRun(f"cannot make a folder for the run in {folder}: {error.strerror}")
    return os.path.join(folder, "glsharecheck.exe"), copy


@contextlib.contextmanager
def placed(plan, mesa_folders=None, witness=False):
    """Makes what plan's run needs and places it: Mesa's WGL (held until the
    run ends), the build, and a folder beside it that holds a copy of the
    program, of the witness of the renderer where asked (facts.WITNESS), and
    of the binding's DLLs; gives the copy's path, the folder and the DLLs'
    names (None without any), and lets go of them after. The folder of
    Mesa's WGL goes into mesa_folders, by arch."""
    opengl32 = plan.opengl32
    mesa_held = None
    if plan.mesa_arch:
        # mesa-wgl says why, when it fails.
        opengl32 = processes.in_session([os.path.join(SCRIPTS, "mesa-wgl"), plan.mesa_arch],
                                        limit=facts.making_limit(facts.MESA_LIMIT)).strip()
        # Held until the run ends, so that no build removes it meanwhile; what
        # runs is checked against its record below.
        try:
            mesa_held = cache.hold(opengl32, "Mesa's WGL", shared=True)
        except cache.Unheld as unheld:
            raise CannotRun(str(unheld))
        if mesa_folders is not None:
            mesa_folders[plan.mesa_arch] = opengl32
    # The run takes a copy of the program, so that the next build cannot change
    # it under the run; beside the build, never in TMPDIR, which may be
    # mounted noexec.
    try:
        program, (folder, held) = build(plan.build)
    except BaseException:
        if mesa_held:
            mesa_held.close()
        raise
    try:
        copy = shutil.copy(program, folder)
        if plan.desktop and plan.desktop.xauthority:
            # The desktop's cookie alone, in a file of the run's own.
            userdesktop.write_cookie(plan.desktop, folder, facts.DESKTOP_COOKIE)
        if witness:
            shutil.copy(os.path.join(os.path.dirname(program), facts.WITNESS), folder)
        names = None
        if opengl32:
            # The program's folder is the first place that Windows looks for a DLL.
            try:
                names = sent.copy(opengl32, folder)
            except sent.Refused as refused:
                raise CannotRun(str(refused))
            if plan.mesa_arch:
                # What runs is the copy: it is what is checked against the
                # build's record.
                recorded = cache.read_record(opengl32) or {}
                for name in names:
                    if cache.sha256(os.path.join(folder, name)) != recorded.get(name):
                        raise CannotRun(f"{os.path.join(opengl32, name)} does not match its "
                                        "record; remove the build to have it made again")
        yield copy, folder, names
    finally:
        cache.let_go(folder, held)
        if mesa_held:
            mesa_held.close()


def native_overrides(variables):
    """WINEDLLOVERRIDES of variables, with Wine told to load opengl32.dll
    natively, from beside the program, first."""
    overrides = variables.get("WINEDLLOVERRIDES")
    return "opengl32=n" + (f";{overrides}" if overrides else "")
