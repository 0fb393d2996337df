"""Reads Wine's relay log of a run and compares the program's own calls with
the calls it is expected to make.

Run with WINEDEBUG=+pid,+relay,+loaddll: every line then starts with the
process and thread ids, the loader names the thread that loads the program,
and each call between modules comes as a "Call" line and a "Ret" line:

  0020:0024:Call user32.GetDC(00010050) ret=1400018a2
  0020:0024:Ret  user32.GetDC() retval=0f010042 ret=1400018a2

The program's own calls are those made on its thread whose return address lies
inside its image. Wine prints 32-bit values in 64-bit registers, so only the
low 32 bits of numbers are compared.
"""
import difflib
import functools
import re
from dataclasses import dataclass

MODULES = ("user32", "gdi32", "opengl32", "glu32")
LOW32 = 0xFFFFFFFF

_CALL = re.compile(
    r"^(?P<thread>[0-9a-f]+:[0-9a-f]+):(?P<kind>Call|Ret ) (?P<module>\w+)\.(?P<name>\w+)"
    r"\((?P<args>.*)\)(?: retval=(?P<retval>[0-9a-f]+))? ret=(?P<ret>[0-9a-f]+)$")
_LOADED = re.compile(
    r'^(?P<thread>[0-9a-f]+(?::[0-9a-f]+)?):trace:loaddll:\w+ Loaded L"(?P<path>[^"]*)" '
    r'at (?P<base>[0-9A-Fa-f]+)(?:: (?P<kind>\w+))?')
_ARG = re.compile(r'\s*(?P<number>[0-9a-f]+)(?: L?"(?P<text>(?:[^"\\]|\\.)*)")?\s*(?:,|$)')


@dataclass(frozen=True)
class Value:
    """One argument or result: a number, and the text it points at if Wine shows one."""
    number: int
    text: str = None


@dataclass
class Call:
    name: str
    args: list
    result: Value = None
    module: str = ""


def wanted(line, modules=MODULES):
    """Whether a relay log line can matter to read_calls: the log of one run is
    some hundred megabytes, nearly all of it calls between Wine's own modules."""
    return _wanted(modules).search(line) is not None


@functools.lru_cache()
def _wanted(modules):
    return re.compile(r":(?:Call|Ret ) (?:%s)\.|:trace:loaddll:" % "|".join(modules),
                      re.IGNORECASE)


def _values(text):
    values = []
    position = 0
    while position < len(text):
        match = _ARG.match(text, position)
        if not match or match.end() == position:
            raise ValueError(f"cannot read the arguments {text!r}")
        values.append(Value(int(match["number"], 16) & LOW32, match["text"]))
        position = match.end()
    return values


@dataclass
class Load:
    """A module that Wine's loader log shows being loaded."""
    thread: str
    path: str  # as Windows names it, in lower case, with single backslashes
    base: int
    kind: str  # "builtin" or "native"


def loads(lines):
    """Every module that the loader lines among lines show being loaded, in order."""
    for line in lines:
        match = _LOADED.match(line)
        if match:
            yield Load(match["thread"], match["path"].replace("\\\\", "\\").lower(),
                       int(match["base"], 16), match["kind"] or "")


def loaded(lines, name):
    """The thread that loaded the module called name, and the address it was loaded at."""
    for load in loads(lines):
        if load.path.endswith("\\" + name):
            return load.thread, load.base
    raise ValueError(f"the relay log does not show {name} being loaded")


def read_calls(lines, program_name, image_size, callers=(), modules=MODULES):
    """The calls into modules that the program's thread made, in order: from the
    program's image, or, where callers names other modules as (file name, image
    size), from theirs instead."""
    thread, image_base = loaded(lines, program_name)
    ranges = [(image_base, image_size)] if not callers else []
    for name, size in callers:
        _, base = loaded(lines, name)
        ranges.append((base, size))

    calls = []
    open_calls = []
    for line in lines:
        match = _CALL.match(line.rstrip("\n"))
        if (not match or match["thread"] != thread or match["module"].lower() not in modules
                or not any(base <= int(match["ret"], 16) < base + size for base, size in ranges)):
            continue
        if match["kind"] == "Call":
            call = Call(match["name"], _values(match["args"]), module=match["module"].lower())
            calls.append(call)
            open_calls.append(call)
        elif open_calls and open_calls[-1].name == match["name"]:
            open_calls.pop().result = Value(int(match["retval"], 16) & LOW32)
    return calls


@dataclass
class _Slot:
    """One place in an expected call: a literal number or text, a named value, or anything."""
    kind: str  # "number", "text", "name" or "any"
    value: object

    @staticmethod
    def parse(token):
        token = token.strip()
        if token == "*":
            return _Slot("any", None)
        if token.startswith("$"):
            return _Slot("name", token[1:])
        if token.startswith('"'):
            return _Slot("text", token[1:-1])
        return _Slot("number", int(token, 0))

    def render(self):
        if self.kind == "number":
            return _number(self.value)
        if self.kind == "text":
            return f'"{self.value}"'
        return "*" if self.kind == "any" else self.value


def _number(number):
    return str(number) if number < 10 else f"{number:#x}"


_EXPECTED = re.compile(r"^(?P<name>\w+)\((?P<args>.*)\)(?: = (?P<result>.+))?$")


@dataclass
class Expected:
    """An expected call, written as NAME(SLOT, ...) [= SLOT], each slot being a
    number, a "text", *, or a $name that stands for the same value wherever it
    appears (bound where it first appears). Without "= SLOT" the result is not
    compared, as for functions that return nothing."""
    name: str
    args: list
    result: _Slot

    @staticmethod
    def parse(text):
        match = _EXPECTED.match(text)
        if not match:
            raise ValueError(f"cannot read the expected call {text!r}")
        args = [_Slot.parse(t) for t in match["args"].split(",")] if match["args"] else []
        result = _Slot.parse(match["result"]) if match["result"] else None
        return Expected(match["name"], args, result)

    def render(self):
        text = f"{self.name}({', '.join(slot.render() for slot in self.args)})"
        return text + (f" = {self.result.render()}" if self.result else "")

    def pairs(self, call):
        """(slot, value) for each place of a call to the same function."""
        pairs = list(zip(self.args, call.args))
        if self.result is not None and call.result is not None:
            pairs.append((self.result, call.result))
        return pairs


def _render_value(slot, value, names):
    if slot is not None and slot.kind == "any":
        return "*"
    if slot is not None and slot.kind == "name" and names.get(slot.value) == value.number:
        return slot.value
    if value.text is not None:
        return f'"{value.text}"'
    if value.number != 0 and (slot is None or slot.kind != "number"):
        for name, number in names.items():
            if number == value.number:
                return name
    return _number(value.number)


def _render_call(call, expected, names):
    if expected is None or expected.name != call.name or len(expected.args) != len(call.args):
        expected = None
    args = [_render_value(expected.args[i] if expected else None, value, names)
            for i, value in enumerate(call.args)]
    text = f"{call.name}({', '.join(args)})"
    if expected is not None and expected.result is None:
        return text
    if call.result is None:
        return text + " (did not return)"
    slot = expected.result if expected else None
    return text + f" = {_render_value(slot, call.result, names)}"


def difference(expected_texts, calls, names):
    """None when the calls are the expected ones, else a diff that names the difference.

    names gives the values known before the run, such as the instance handle;
    the others are bound from the calls where they first appear.
    """
    names = dict(names)
    expected = [Expected.parse(text) for text in expected_texts]
    for want, call in zip(expected, calls):
        if want.name == call.name and len(want.args) == len(call.args):
            for slot, value in want.pairs(call):
                if slot.kind == "name" and slot.value not in names:
                    names[slot.value] = value.number

    want_lines = [want.render() for want in expected]
    got_lines = [_render_call(call, expected[i] if i < len(expected) else None, names)
                 for i, call in enumerate(calls)]
    if want_lines == got_lines:
        return None
    diff = difflib.unified_diff(want_lines, got_lines, "expected calls", "the program's calls",
                                lineterm="", n=2)
    return "\n".join(diff)
