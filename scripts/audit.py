"""The test command's check of the whole cache, before its presets: each
kind's entries (cache.Kind) against all that their records hold, after the
kind's tidying (what a killed making left, the prefixes of brought Wines
that are gone). It walks the kinds' modules from above; none of them imports
it."""
import os

import cache
import facts
import linter
import mesa
import prefixes
import qemu
import wow64root


def kinds():
    """Every kind of entry of the cache."""
    return [wow64root.KIND, prefixes.KIND, *map(mesa.kind, sorted(facts.MESA_ARCHES.values())),
            qemu.KIND, linter.KIND]


def audit():
    """Checks every entry of the cache against all that its record holds
    (cache.check()), each held shared meanwhile; a stamped one only while it
    is stamped, in use. One that does not match, or has no record, is taken
    out of use by its kind's rule, or left where a run holds it, saying so in
    one line, so that it is made again before it is used. The lines, and how
    many entries held."""
    said, held = [], 0
    for kind in kinds():
        said += kind.tidy()
        for entry in kind.found():
            if kind.stamp and not os.path.exists(os.path.join(entry, kind.stamp)):
                continue
            try:
                lock = cache.hold(entry, kind.what, shared=True)
            except cache.Unheld as unheld:
                said.append(str(unheld))
                continue
            with lock:
                try:
                    cache.check(kind, entry)
                    held += 1
                except cache.CannotUse as error:
                    said.append(str(cache.refusal(kind, entry, error, lock)))
    return said, held
