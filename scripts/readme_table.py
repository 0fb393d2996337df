#!/usr/bin/python3
"""README.md's table of what scripts/run runs on each kind of machine, for
each of its options, as decide.py decides it with the kernel's answers set
for that kind. Printed, it is pasted into README.md; a test checks that
README.md holds it as printed."""
import sys

import cli
import decide
import facts
import kernel
import userdesktop
import userwine

# The kinds of machine that README.md's table shows, as the kernel's answers
# that facts.KERNEL_SETTING sets, and the options it shows for each.
KINDS = [
    ("runs everything", "run-32bit-code,start-32bit-programs,emulate-32bit-programs"),
    ("runs 32-bit code, starts 32-bit programs, refuses user namespaces",
     "run-32bit-code,start-32bit-programs,no-user-namespaces"),
    ("runs 32-bit code inside 64-bit processes only", "run-32bit-code"),
    ("no 32-bit code; qemu-i386 emulates 32-bit programs", "emulate-32bit-programs"),
    ("no 32-bit code, no emulation", "none"),
    ("no 32-bit code, user namespaces refused", "none,no-user-namespaces"),
]
OPTIONS = [
    ("", decide.Request()),
    ("--win64", decide.Request(win64=True)),
    ("--wine32", decide.Request(wine32=True)),
    ("--wayland", decide.Request(wayland=True)),
    ("--win64 --wayland", decide.Request(win64=True, wayland=True)),
    ("--mesa", decide.Request(mesa=True)),
    # A folder of 32-bit DLLs that someone sent.
    ("--opengl32 DIR", decide.Request(opengl32="DIR", opengl32_machine=facts.I386)),
    ("--opengl32 DIR --no-sandbox", decide.Request(opengl32="DIR", opengl32_machine=facts.I386,
                                                   no_sandbox=True)),
]

# The options of a run on the caller's own desktop, which stands here as one
# that was reached.
DESKTOP = userdesktop.Desktop("0", "/tmp/.X11-unix/X0")
DESKTOP_OPTIONS = [
    ("--desktop", decide.Request(desktop=DESKTOP)),
    ("--desktop --wine32", decide.Request(wine32=True, desktop=DESKTOP)),
    ("--desktop --mesa", decide.Request(mesa=True, desktop=DESKTOP)),
    ("--desktop --opengl32 DIR", decide.Request(opengl32="DIR", opengl32_machine=facts.I386,
                                                desktop=DESKTOP)),
]

# The kinds of Wine that a user may bring (scripts/run --wine PATH), as
# their files lay them out in /opt/wine.
USER_WINES = [
    (userwine.NEW_WOW64, {64: "/opt/wine/bin/wine"}, ("x86_64-unix",), True),
    (userwine.OLD_WOW64, {32: "/opt/wine/bin/wine", 64: "/opt/wine/bin/wine64"},
     ("i386-unix", "x86_64-unix"), True),
    (userwine.ONLY_64, {64: "/opt/wine/bin/wine64"}, ("x86_64-unix",), False),
    (userwine.ONLY_32, {32: "/opt/wine/bin/wine"}, ("i386-unix",), True),
]


def users_wines(loaders, sides, windows_32):
    layout = userwine.Layout(loaders, {side: "/opt/wine/lib/wine" for side in sides},
                             windows_32, {64: "/opt/wine/bin/wineserver"},
                             "/opt/wine/share/wine/wine.inf")
    return userwine.wines(layout, "X.Y")


def cell(outcome):
    if isinstance(outcome, decide.Refusal):
        return "refused"
    text = f"{outcome.build}, {outcome.wine_object.short}"
    if outcome.display == "wayland":
        text += ", Wayland"
    if outcome.display == decide.DESKTOP:
        text += ", your desktop"
    if outcome.mesa_arch:
        text += ", Mesa"
    if outcome.mode == decide.EMULATED:
        text += ", emulated"
    if not outcome.sandboxed:
        text += ", no sandbox"
    return text


def table():
    """README.md's table of what each option runs on each kind of machine."""
    heads = ["Machine (`GLSHARECHECK_KERNEL_CAN`)"] + [
        f"`scripts/run{' ' + option if option else ''}`" for option, _ in OPTIONS]
    lines = ["| " + " | ".join(heads) + " |", "|" + "---|" * len(heads)]
    for title, value in KINDS:
        answers = kernel.Kernel({facts.KERNEL_SETTING: value})
        cells = [cell(decide.decide(request, answers)) for _, request in OPTIONS]
        lines.append(f"| {title} (`{value}`) | " + " | ".join(cells) + " |")
    # Under a Wine that the user brings, of each kind.
    heads = ["Machine (`GLSHARECHECK_KERNEL_CAN`)"] + [
        f"`--wine PATH`, {userwine.KIND_TITLES[kind]}" for kind, *_ in USER_WINES]
    lines += ["", "| " + " | ".join(heads) + " |", "|" + "---|" * len(heads)]
    for title, value in KINDS:
        answers = kernel.Kernel({facts.KERNEL_SETTING: value})
        requests = [decide.Request(user_wines=users_wines(*files)) for _, *files in USER_WINES]
        cells = [cell(decide.decide(request, answers)) for request in requests]
        lines.append(f"| {title} (`{value}`) | " + " | ".join(cells) + " |")
    # On the caller's own desktop.
    heads = ["Machine (`GLSHARECHECK_KERNEL_CAN`)"] + [
        f"`scripts/run {option}`" for option, _ in DESKTOP_OPTIONS]
    lines += ["", "| " + " | ".join(heads) + " |", "|" + "---|" * len(heads)]
    for title, value in KINDS:
        answers = kernel.Kernel({facts.KERNEL_SETTING: value})
        cells = [cell(decide.decide(request, answers)) for _, request in DESKTOP_OPTIONS]
        lines.append(f"| {title} (`{value}`) | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main(arguments):
    cli.Parser(prog="readme_table.py", description="Prints README.md's table of what "
               "scripts/run runs on each kind of machine.").parse_args(arguments)
    print(table())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
