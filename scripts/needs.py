"""What the tests of the named presets need made before they start, as the
rows of tests/platforms.txt and this kernel's answers give it, or the rows of
scripts/run --all: "root" when a row runs under Wine 10 in its root on a
kernel that can enter it, and "mesa ARCH" for each arch of Mesa's WGL that a
row loads. scripts/test and scripts/run --all make them first (make()), so
that a failure to make one is told once and plainly."""
import os
import time

import cache
import decide
import facts
import mesa
import wow64root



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


def of_plans(plans):
    """What the plans (decide.Plan) need made, in needs()'s form."""
    made = ["root"] if any(facts.WINES.get(plan.wine) and facts.WINES[plan.wine].in_root
                           for plan in plans) else []
    return made + [f"mesa {arch}" for arch in sorted({plan.mesa_arch for plan in plans
                                                        if plan.mesa_arch})]


def missing(made):
    """Of what made names, what the cache does not hold yet."""
    kinds = {"root": wow64root.KIND,
             **{f"mesa {arch}": mesa.kind(arch) for arch in facts.MESA_ARCHES.values()}}
    return [need for need in made if not cache.present(kinds[need])]


def seconds_to_make(made, prefixes=0):
    """About how long making made and prefixes new prefixes takes on two
    cores (facts.MAKING_SECONDS): the root beside Mesa's builds, which run
    one after the other, then the prefixes, side by side."""
    root = facts.MAKING_SECONDS["root"] if "root" in made else 0
    mesa = sum(facts.MAKING_SECONDS[need] for need in made if need.startswith("mesa "))
    return max(root, mesa) + facts.MAKING_SECONDS["prefix"] * -(-prefixes //
                                                                 facts.SIDE_BY_SIDE)


def make(made, running):
    """Makes what made names, each step telling its progress on standard
    error: the WoW64 root, beside Mesa's WGL for each arch, the arches one
    after the other (a build keeps every core busy). The first to fail ends
    the other. Whether all were made; the steps start in running, a
    processes.Group, which a signal ends whole."""
    lanes = [[[os.path.join(facts.HERE, "wow64-root")]]] if "root" in made else []
    lanes.append([[os.path.join(facts.HERE, "mesa-wgl"), need.split()[1]]
                  for need in made if need.startswith("mesa ")])
    lanes = [(lane, running.start(lane.pop(0))) for lane in lanes if lane]
    while lanes:
        time.sleep(0.2)
        for lane, process in [(lane, process) for lane, process in lanes
                              if process.poll() is not None]:
            if process.returncode != 0:
                return False
            lanes.remove((lane, process))
            if lane:
                lanes.append((lane, running.start(lane.pop(0))))
    return True
