#!/usr/bin/python3
"""What the tests of the named presets need made before they start, as the
rows of tests/platforms.txt and this kernel's answers give it: "root" when a
row runs under Wine 10 in its root on a kernel that can enter it, and "mesa
ARCH" for each arch of Mesa's WGL that a row loads. scripts/test makes them,
so that a failure to make one is told once and plainly."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "scripts"))
import cli  # noqa: E402
import decide  # noqa: E402
import facts  # noqa: E402
import kernel  # noqa: E402


def rows():
    """The rows of tests/platforms.txt: builds, wine and opengl32 of each."""
    with open(os.path.join(HERE, "platforms.txt"), encoding="utf-8") as f:
        for line in f:
            if line[:1].isalpha():
                fields = [field.strip() for field in line.split("|")]
                yield fields[1].split(), fields[2], fields[4]


def needs(presets, answers):
    wines, arches = set(), []
    for builds, wine, opengl32 in rows():
        for build in set(builds) & set(presets):
            if not decide.start_mode(facts.WINES[wine],
                                     facts.BUILD_MACHINES[build], answers)[0]:
                continue
            wines.add(wine)
            arch = facts.MESA_ARCHES[facts.BUILD_MACHINES[build]]
            if opengl32 == "mesa" and arch not in arches:
                arches.append(arch)
    made = ["root"] if any(facts.WINES[wine].in_root for wine in wines) else []
    return made + [f"mesa {arch}" for arch in sorted(arches)]


def main(arguments):
    parser = cli.Parser(prog="needs.py", description="Prints what the tests of the presets "
                        "need made before they start: root, and mesa ARCH, one a line.")
    parser.add_argument("presets", nargs="*", choices=facts.PRESETS, metavar="PRESET")
    try:
        print("\n".join(needs(parser.parse_args(arguments).presets, kernel.Kernel())))
    except kernel.CannotTell as error:
        print(f"needs.py: cannot tell what this kernel can: {error}", file=sys.stderr)
        return facts.Exit.CANNOT
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
