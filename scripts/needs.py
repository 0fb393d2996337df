"""What the tests of the named presets need made before they start, as the
rows of tests/platforms.txt and this kernel's answers give it: "root" when a
row runs under Wine 10 in its root on a kernel that can enter it, and "mesa
ARCH" for each arch of Mesa's WGL that a row loads. scripts/test makes them,
so that a failure to make one is told once and plainly."""
import os

import decide
import facts



def rows():
    """The rows of tests/platforms.txt: builds, wine and opengl32 of each."""
    with open(os.path.join(facts.TREE, "tests", "platforms.txt"), encoding="utf-8") as f:
        for line in f:
            if line[:1].isalpha():
                fields = [field.strip() for field in line.split("|")]
                yield fields[1].split(), fields[2], fields[4]


def needs(presets, answers):
    wines, arches = set(), []
    for builds, wine, opengl32 in rows():
        if wine not in facts.WINES:
            # The moved copy of a Wine: its test makes it, and its prefix.
            continue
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
