"""What a call's runs hold before they start, and until they end: the WoW64
root, made where missing and checked; qemu-i386's parts, where 32-bit Linux
programs start through it; and the prefix as the runs see it, through a
layer of their own or in a copy."""
import os
import subprocess

import cache
import decide
import facts
import handback
import prefixes
import qemu
import relayfrom
import timings
import wow64root
from processes import CannotRun, in_session
from session import passed_on

WOW64_ROOT = os.path.join(facts.HERE, "wow64-root")


def enter_root(held):
    """The WoW64 root, made first where it is not ready, and checked. It is
    held in use until the run ends: a rebuild waits."""
    root = cache.in_cache("root")

    def make():
        # wow64-root says why, when it fails.
        in_session([WOW64_ROOT, root], limit=facts.making_limit(facts.ROOT_LIMIT),
                   stdout=subprocess.DEVNULL)
    try:
        return cache.use(wow64root.KIND, root, make, held)
    except (cache.CannotUse, cache.Unheld) as error:
        raise CannotRun(str(error))


def emulation(mode, held):
    """What the sandbox of a run of mode takes for 32-bit Linux programs to
    start through qemu-i386 (scripts/emulate): the binfmt_misc rule, and the
    checked qemu-i386 by the descriptor that was checked; nothing where they
    start natively. The entry and the descriptor are held (added to held)
    until the run ends."""
    if mode != decide.EMULATED:
        return {}
    try:
        descriptor, program = qemu.opened_qemu(held)
        held.append(os.fdopen(descriptor, "rb"))
        return {"emulation": (qemu.binfmt_rule(program), f"/dev/fd/{descriptor}"),
                "descriptors": (descriptor,)}
    except cache.CannotUse as error:
        raise CannotRun(str(error))


def seen_prefix(where, prefix, relay_from, held):
    """The sandbox of the runs (sandbox.Sandbox.seeing()), which never write
    prefix: they see it through a layer of their own over it, in the sandbox
    where, or, without a sandbox, in a copy in TMPDIR (prefixes.copy()); with
    a user.reg whose relay log shows the calls made from relay_from, where
    they are named. The copy and the descriptor of the layer's user.reg are
    held (held, a cache.Held) until the run ends; the sandbox, and the
    descriptors that the run keeps."""
    try:
        registry = relayfrom.only(relayfrom.read(prefix), relay_from) if relay_from else None
    except OSError as error:
        raise CannotRun(f"cannot set whose calls the relay log shows: {error}")
    if where.isolated:
        if registry is None:
            return where.seeing(prefix), ()
        user_reg, path = passed_on(registry)
        held.callback(os.close, user_reg)
        return where.seeing(prefix, path), (user_reg,)
    with timings.timed("prefix-copy", prefix):
        copied = prefixes.copy(prefix)
    held.callback(prefixes.remove_copy, *copied)
    copy = os.path.join(copied[0], "prefix")
    if registry is not None:
        try:
            handback.write(copy, relayfrom.REGISTRY, registry)
        except OSError as error:
            raise CannotRun(f"cannot set whose calls the relay log shows: {error}")
    return where.seeing(copy), ()
