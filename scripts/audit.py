"""The test command's check of the whole cache, before its presets: every
entry of each kind against its whole record, what a killed making left
beside a prefix swept, and the prefixes of brought Wines that are gone
removed. It walks the kinds' modules from above; none of them imports it."""
import glob
import os
import re

import cache
import facts
import locks
import prefixes


# The entries of the cache besides the root, by their names: a qemu-i386
# or actionlint entry is named for its version, a build of Mesa's WGL for its version (as
# Debian writes it) and arch; work folders and logs beside them are named
# otherwise.
VERSION = re.compile(r"[0-9][0-9A-Za-z.+~-]*")


def entries():
    """The qemu-i386 and actionlint entries and Mesa's builds in the
    cache."""
    top = glob.escape(cache.cache())
    qemu = [entry for kind in ("qemu", "actionlint")
            for entry in glob.glob(os.path.join(top, facts.CACHE_ENTRIES[kind], "*"))
            if VERSION.fullmatch(os.path.basename(entry))]
    mesa = [entry for arch in facts.MESA_ARCHES.values()
            for entry in glob.glob(os.path.join(top, facts.CACHE_ENTRIES["mesa"], "*", arch))
            if VERSION.fullmatch(os.path.basename(os.path.dirname(entry)))]
    return sorted(entry for entry in qemu + mesa if os.path.isdir(entry))


def audit():
    """Checks every entry of the cache against its whole record: every file
    of the WoW64 root and of each Wine prefix, and every file that each
    qemu-i386 entry and each build of Mesa's WGL records. One that does not
    match, or has no record, is taken out of use, the root and the prefixes
    by their stamps and the others whole, saying
    so in one line, so that it is made again before it is used. The lines,
    and how many entries held."""
    said, held = [], 0
    stamped = [(cache.in_cache("root"), facts.ROOT_STAMP, "the WoW64 root", facts.ROOT_RECORD)]
    stamped += [(prefix, facts.PREFIX_STAMP, "the Wine prefix", facts.RECORD)
                for prefix in sorted({cache.prefix_of(wine) for wine in facts.WINES.values()})]
    # What a killed making left beside any prefix goes, where no run holds it.
    for entry, *_ in stamped[1:] + [(prefix,) for prefix in prefixes.user_prefixes(cache.cache())]:
        prefixes.sweep_leftovers(entry)
    # The prefixes of Wines that the user brought: those whose Wine is gone
    # or changed go first, where no run holds them.
    for prefix in prefixes.user_prefixes(cache.cache()):
        if prefixes.gone(prefix):
            if prefixes.remove_user_prefix(prefix):
                said.append(f"{prefix} was made by a Wine that is gone or was changed; "
                            "removed it")
            continue
        stamped.append((prefix, facts.PREFIX_STAMP, "the Wine prefix", facts.RECORD))
    for entry, stamp, what, record in stamped:
        if os.path.exists(os.path.join(entry, stamp)):
            try:
                with locks.hold(entry, what, shared=True) as lock:
                    cache.check_before_use(entry, [], stamp, what, lock, record, whole=True)
                held += 1
            except (cache.CannotUse, locks.Unheld) as error:
                said.append(str(error))
    for entry in entries():
        try:
            with locks.hold(entry, entry, shared=True):
                cache.check_entry(entry, sorted(cache.read_record(entry) or {}))
            held += 1
        except locks.Unheld as error:
            said.append(str(error))
        except cache.CannotUse as error:
            if locks.remove_alone(entry):
                said.append(f"{error}; removed it, to be made again")
            else:
                said.append(f"{error}; a run uses it, so it is removed later")
    return said, held
