"""Asks this kernel what it can run: each ability of facts.ABILITIES,
probed once per command and handed on to the processes it starts through
facts.KERNEL_SETTING, which answers in the kernel's place.

A kernel whose IA-32 emulation is off (built without it, started with
ia32_emulation=0, or a guest kernel that does not offer it) runs no 32-bit
code: it leaves the 32-bit user code segment (selector 0x23) out of the
descriptor table, where the processor's LAR instruction finds none, and
refuses to execute a 32-bit ELF file with ENOEXEC. The probes of what
set-up needs to know before Python is installed are scripts/kernel-probe's,
which this module asks."""
import ctypes
import mmap
import os
import subprocess

import facts

USER32_CS = 0x23

# mov eax, USER32_CS; lar eax, eax; jnz fail; shr eax, 15; and eax, 1; ret
# fail: xor eax, eax; ret
LAR_CODE = bytes([0xB8, USER32_CS, 0, 0, 0, 0x0F, 0x02, 0xC0, 0x75, 0x07, 0xC1, 0xE8, 0x0F,
                  0x83, 0xE0, 0x01, 0xC3, 0x31, 0xC0, 0xC3])

# The probes written once, for set-up before Python is there too.
PROBE = os.path.join(facts.HERE, "kernel-probe")


class CannotTell(Exception):
    """The probe itself failed: neither answer holds."""


def runs_32bit_code():
    page = mmap.mmap(-1, mmap.PAGESIZE, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
    page.write(LAR_CODE)
    address = ctypes.addressof(ctypes.c_char.from_buffer(page))
    return ctypes.CFUNCTYPE(ctypes.c_int)(address)() == 1, None


def probed(ability):
    """kernel-probe's answer for ability, with what its probe met when no."""
    done = subprocess.run([PROBE, ability], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True)
    if done.returncode == 0:
        return True, None
    if done.returncode == 1:
        met = done.stdout.strip()
        return False, f"{facts.ABILITIES[ability]} ({met})" if met else None
    raise CannotTell(done.stderr.strip().removeprefix("kernel-probe: ")
                     or f"kernel-probe {ability} ended with {done.returncode}")


def starts_32bit_programs():
    return probed("start-32bit-programs")


def user_namespaces():
    return probed("user-namespaces")


def emulates_32bit_programs():
    """Whether a new user namespace can have a binfmt_misc of its own (kernels
    from 6.7 on): one where a rule for 32-bit programs holds for that
    namespace alone, and the machine's own binfmt_misc is left as it is."""
    ok, reason = user_namespaces()
    if not ok:
        return False, reason
    return probed("emulate-32bit-programs")


PROBES = {
    "run-32bit-code": runs_32bit_code,
    "start-32bit-programs": starts_32bit_programs,
    "emulate-32bit-programs": emulates_32bit_programs,
    "user-namespaces": user_namespaces,
}


def setting_answers(value):
    """The answers that a value of facts.KERNEL_SETTING gives, by ability;
    raises ValueError for a value that it cannot read."""
    refused = facts.NO_USER_NAMESPACES
    listed = {name for name in value.split(",") if name}
    settable = set(facts.ABILITIES) - {"user-namespaces"}
    unknown = listed - settable - {"none", refused}
    if unknown or not listed or ("none" in listed and len(listed - {refused}) > 1):
        raise ValueError(f"{facts.KERNEL_SETTING}={value!r} is neither \"none\" nor a "
                         f"comma-separated list of {', '.join(sorted(settable))}, with {refused} "
                         "if it refuses user namespaces")
    answers = {ability: ability in listed for ability in settable}
    answers["user-namespaces"] = facts.NO_USER_NAMESPACES not in listed
    if not answers["user-namespaces"]:
        answers.update(dict.fromkeys(facts.WITHIN_USER_NAMESPACES, False))
    return answers


def setting_reason(answers, ability):
    """Why a kernel with these answers lacks ability: its own sentence, or,
    for one that user namespaces would give, that they are refused."""
    if ability in facts.WITHIN_USER_NAMESPACES and not answers["user-namespaces"]:
        return facts.ABILITIES["user-namespaces"]
    return facts.ABILITIES[ability]


def setting_value(answers):
    """The value of facts.KERNEL_SETTING that gives these answers."""
    listed = [ability for ability in facts.ABILITIES
              if ability != "user-namespaces" and answers[ability]]
    if not answers["user-namespaces"]:
        listed.append(facts.NO_USER_NAMESPACES)
    return ",".join(listed) or "none"


class Kernel:
    """The kernel's answers, each probed at most once: from the setting when
    it is given, from the kernel otherwise."""

    def __init__(self, environment=None):
        environment = os.environ if environment is None else environment
        self.setting = environment.get(facts.KERNEL_SETTING)
        self.answers = {}

    def can(self, ability):
        """Whether the kernel has ability, and when not, the sentence why.
        Raises CannotTell, for a setting that cannot be read too."""
        if ability not in self.answers:
            if self.setting is not None:
                try:
                    answers = setting_answers(self.setting)
                except ValueError as error:
                    raise CannotTell(str(error))
                has = answers[ability]
                self.answers[ability] = (has, None if has else
                                         setting_reason(answers, ability))
            else:
                has, reason = PROBES[ability]()
                self.answers[ability] = (has, reason or (None if has else
                                                         facts.ABILITIES[ability]))
        return self.answers[ability]

    def lacks(self, ability):
        """The sentence why the kernel lacks ability, or None when it has it."""
        return self.can(ability)[1]

    def everything(self):
        return {ability: self.can(ability)[0] for ability in facts.ABILITIES}

    def hand_on(self, environment):
        """environment, with the answers for the processes it starts."""
        return dict(environment, **{facts.KERNEL_SETTING:
                                    setting_value(self.everything())})
