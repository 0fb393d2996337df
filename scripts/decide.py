"""What runs where: from what scripts/run was asked and what this kernel can
do, which build runs under which Wine, on which display and binding, natively
or through qemu-i386; or the one sentence why nothing here can. scripts/run
asks it once and carries it out, and the tests ask it which Wine serves;
scripts/readme_table.py shows it for every kind of machine."""
from dataclasses import dataclass, field

import facts

NATIVE = "native"
EMULATED = "emulated"

# Every run is sandboxed in user namespaces (scripts/sandbox.py); where the
# kernel refuses them, the project's own code still runs, without one, but
# code that someone sent only when the user says so (--no-sandbox).
NO_SANDBOX_NOTE = ("this kernel refuses user namespaces: the program runs without a sandbox, "
                   "with the rights of the user who runs it")
SENT_REFUSAL = ("this kernel refuses user namespaces, so the DLLs of {} would run without a "
                "sandbox, with every right of yours; --no-sandbox runs them so all the same")
BROUGHT_REFUSAL = ("this kernel refuses user namespaces, so the Wine that you brought would run "
                   "without a sandbox, with every right of yours; --no-sandbox runs it so all "
                   "the same")
SENT_NOTE = ("--no-sandbox: the DLLs of {} run without a sandbox: they can read, change and "
             "send whatever you can, and leave programs running")
DESKTOP = "desktop"
# Why a desktop run takes no code that the project does not build.
DESKTOP_EXPOSED = ("an X11 client sees every other window and every key of your desktop, so "
                   "only the project's own code gets it")
EMULATION_NOTE = ("this kernel does not start 32-bit Linux programs itself: qemu-i386 emulates "
                  "them, which is slower; --win64 is the quick way")


@dataclass(frozen=True)
class Request:
    """What scripts/run was asked for."""
    win64: bool = False
    wine32: bool = False
    wayland: bool = False
    mesa: bool = False
    # The folder of another opengl32.dll, and the machine it is built for
    # (None when it is no Windows DLL).
    opengl32: str = None
    opengl32_machine: str = None
    # Whether that folder's DLLs may run where no sandbox can be made.
    no_sandbox: bool = False
    # The Wines that the user brought (scripts/run --wine PATH), by option
    # (userwine.wines()): the only Wines that may run.
    user_wines: dict = None
    # The caller's own X11 desktop (userdesktop.Desktop), once reached.
    desktop: object = None


@dataclass(frozen=True)
class Plan:
    """What will run: a build under a Wine (by the option that names it, and
    the Wine itself), on a display, natively or emulated, with Wine's own
    binding, Mesa's WGL for an arch, or a folder's DLLs; whether it runs in a
    sandbox, and whether it must (code that someone sent, or a Wine that the
    user brought, unless --no-sandbox); and what scripts/run says of it
    first. Decided once; what carries it out never asks again."""
    build: str
    wine: str
    display: str
    mode: str
    mesa_arch: str = None
    opengl32: str = None
    notes: list = field(default_factory=list)
    sandboxed: bool = True
    sandbox_required: bool = False
    wine_object: object = None
    desktop: object = None

    @property
    def machine(self):
        return facts.BUILD_MACHINES[self.build]


@dataclass(frozen=True)
class Refusal:
    reason: str


def desktop_refusal(opengl32):
    """Why a desktop run takes the DLLs of opengl32, or else a Wine that the
    user brought: a Refusal."""
    what = f"the DLLs of {opengl32}" if opengl32 else "a Wine that you brought"
    return Refusal(f"--desktop runs the project's own code alone, not {what}: "
                   + DESKTOP_EXPOSED)


def start_mode(wine, program_machine, answers):
    """How wine starts a program of program_machine on this kernel: NATIVE,
    EMULATED through qemu-i386, or None with the sentence why it cannot."""
    mode = NATIVE
    for ability in wine.needed(program_machine):
        reason = answers.lacks(ability)
        if reason:
            emulation = wine.emulated_by.get(ability)
            if not emulation or answers.lacks(emulation):
                return None, reason
            mode = EMULATED
    return mode, None


def runs_at_all(wine, answers):
    """Whether wine runs any of its programs on this kernel, natively or
    emulated; when not, the sentence why."""
    modes = [start_mode(wine, machine, answers)
             for machine in wine.machines or facts.PE_MACHINES.values()]
    return any(mode for mode, _ in modes), modes[0][1]


def wine_named(request, name):
    """The Wine that name stands for in request: one that the user brought,
    or one of the project's."""
    return (request.user_wines or {}).get(name) or facts.WINES[name]


def display_of(request):
    return DESKTOP if request.desktop else "wayland" if request.wayland else "x11"


def candidates(request):
    """The builds and Wines that would do what was asked, best first. The
    caller's desktop is served by this machine's Wine, whose GL libraries
    are the machine's, and so the user's driver: the 64-bit build, or the
    shipped one under its 32-bit side where asked."""
    display = display_of(request)
    if request.desktop:
        return [("win32", "wine32")] if request.wine32 else [("win64", "wine64")]
    if request.user_wines:
        brought = request.user_wines.items()
        shipped = [("win32", name) for name, wine in brought if wine.runs(facts.I386)]
        wide = [("win64", name) for name, wine in brought if wine.runs(facts.X86_64)]
        return wide if request.win64 else shipped + wide
    if request.wine32:
        return [("win32", "wine32")]
    wines = facts.wines_with(display)
    shipped = [("win32", wine) for wine in wines if facts.WINES[wine].runs(facts.I386)]
    # The same sources built for 64-bit Windows show what the program does
    # where the shipped build cannot run.
    wide = sorted([("win64", wine) for wine in wines
                   if facts.WINES[wine].runs(facts.X86_64)],
                  key=lambda pair: pair[1] != facts.DEFAULT_WINES[facts.X86_64])
    return wide if request.win64 else shipped + wide


def describe(build, wine):
    bits = facts.BITS[facts.BUILD_MACHINES[build]]
    return f"the {bits} build under {wine.title}"


def decide(request, answers):
    """The Plan for request on this kernel, or the Refusal that says why none
    can be. answers are the kernel's (kernel.Kernel); asking them may raise
    kernel.CannotTell."""
    if request.desktop and (request.opengl32 or request.user_wines):
        return desktop_refusal(request.opengl32)
    ways = candidates(request)
    if not ways:
        # Only a Wine that the user brought can lack a build of either machine.
        return Refusal("the Wine that you brought runs 32-bit programs only, so not the 64-bit "
                       "build")
    return chosen(request, ways, answers)


def chosen(request, ways, answers):
    """The Plan of the first of ways (candidates()) that this kernel runs,
    or the Refusal that says why none can run."""
    display = display_of(request)
    first_reason = None
    for build, wine in ways:
        mode, reason = start_mode(wine_named(request, wine), facts.BUILD_MACHINES[build],
                                  answers)
        if mode is None:
            first_reason = first_reason or reason
            continue
        notes = []
        if first_reason:
            asked = ways[0]
            running = describe(build, wine_named(request, wine))
            if build == asked[0]:
                notes.append(f"{first_reason}; running {running} instead")
            else:
                notes.append(f"{first_reason}, so "
                             f"{describe(asked[0], wine_named(request, asked[1]))} cannot run "
                             f"here; running {running} instead")
        elif request.user_wines and not request.win64 and build == "win64":
            notes.append(f"{wine_named(request, wine).title} runs no 32-bit program: running "
                         "the 64-bit build")
        if mode == EMULATED:
            notes.append(EMULATION_NOTE)
        sandboxed = not answers.lacks("user-namespaces")
        if not sandboxed and request.opengl32 and not request.no_sandbox:
            return Refusal(SENT_REFUSAL.format(request.opengl32))
        if not sandboxed and request.user_wines and not request.no_sandbox:
            return Refusal(BROUGHT_REFUSAL)
        if not sandboxed:
            notes.append(SENT_NOTE.format(request.opengl32) if request.opengl32
                         else NO_SANDBOX_NOTE)
        build_machine = facts.BUILD_MACHINES[build]
        if request.opengl32 and request.opengl32_machine != build_machine:
            found = (f"pei-{request.opengl32_machine}" if request.opengl32_machine
                     else "not a Windows DLL")
            return Refusal(f"{request.opengl32}/opengl32.dll is {found}, not pei-{build_machine}, "
                           f"which the {build} build needs")
        return Plan(build, wine, display, mode,
                    mesa_arch=facts.MESA_ARCHES[build_machine] if request.mesa else None,
                    opengl32=request.opengl32, notes=notes, sandboxed=sandboxed,
                    sandbox_required=bool((request.opengl32 or request.user_wines)
                                          and not request.no_sandbox),
                    wine_object=wine_named(request, wine), desktop=request.desktop)
    return Refusal(first_reason)


@dataclass(frozen=True)
class Binding:
    """A row of scripts/run --all: a Wine (by the option that names it, and
    the Wine itself), a display and a WGL (facts.WGLS), named alike on every
    machine; and the Plan that runs it here, or the Refusal that says why
    nothing can."""
    name: str
    wine: str
    display: str
    wgl: str
    plan: object
    wine_object: object = None


def binding_wines(request):
    """The Wines of --all, by the first part of their rows' names, each with
    its sides by option: each of the project's a side of its own, then each
    that the user brought, with both sides of an old WoW64 one. The host's
    own Wine, brought again, is the project's."""
    wines = {wine.label: {name: wine} for name, wine in facts.WINES.items()}
    for name, wine in (request.user_wines or {}).items():
        if name not in facts.WINES:
            wines.setdefault(wine.label, {})[name] = wine
    return wines


def bindings(request, answers):
    """Every binding of scripts/run --all, in its order: each Wine
    (binding_wines()), on each of its displays, with each WGL (the DLLs of
    request.opengl32 only where given); each with what runs it here. A
    binding runs the shipped 32-bit build where it can and the 64-bit one
    otherwise, as decide() chooses for one run; one with the DLLs of a
    folder, the build of their machine."""
    made = []
    for label, sides in binding_wines(request).items():
        first_name, first = next(iter(sides.items()))
        brought = sides if first_name not in facts.WINES else None
        # The caller's desktop, where asked, under every Wine but the WoW64
        # root's, whose Mesa is its own.
        desktop = (DESKTOP,) if request.desktop and not first.in_root else ()
        for display in first.displays + desktop:
            for wgl in facts.WGLS:
                if wgl == "dll" and not request.opengl32:
                    continue
                asked = Request(wayland=display == "wayland", mesa=wgl == "mesa",
                                opengl32=request.opengl32 if wgl == "dll" else None,
                                opengl32_machine=request.opengl32_machine,
                                no_sandbox=request.no_sandbox, user_wines=brought,
                                desktop=request.desktop if display == DESKTOP else None)
                machines = ([request.opengl32_machine] if wgl == "dll"
                            else [facts.I386, facts.X86_64])
                ways = [(build, name) for machine in machines for build in ("win32", "win64")
                        if facts.BUILD_MACHINES[build] == machine
                        for name, wine in sides.items() if wine.runs(machine)]
                if asked.desktop and (asked.opengl32 or asked.user_wines):
                    plan = decide(asked, answers)
                elif not ways:
                    found = (f"pei-{request.opengl32_machine}" if request.opengl32_machine
                             else "not a Windows DLL")
                    plan = Refusal(f"{first.title} runs no {facts.BITS.get(machines[0], '')} "
                                   f"program, and {request.opengl32}/opengl32.dll is {found}"
                                   if request.opengl32_machine else
                                   f"{request.opengl32}/opengl32.dll is {found}")
                else:
                    plan = chosen(asked, ways, answers)
                wine = plan.wine if isinstance(plan, Plan) else first_name
                made.append(Binding(f"{label}/{display}/{wgl}", wine, display, wgl, plan,
                                    sides[wine]))
    return made
