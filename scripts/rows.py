"""The rows of scripts/run --all: what each binding's run gave (Row), the
result that it comes to (result_of()), which opengl32.dll served it, as
Wine's loader said (served_by()), and the rows run side by side, each shown
in the table as soon as it and every row before it are known (run_rows()).
results.py writes them in their other forms."""
import os
import re
import sys
import threading
import time
from dataclasses import dataclass, field

import cache
import decide
import facts
import placing
import processes
import streams
import winerun
import witness
from processes import CannotRun

# A line of Wine's loader (WINEDEBUG=+pid,+loaddll): the process and the
# thread, the module's Windows path as Wine's debug output escapes it, and
# whether it was Wine's own (builtin) or a Windows DLL (native).
LOADED = re.compile(rb'^(?P<pid>[0-9a-f]+):[0-9a-f]+:trace:loaddll:\w+ '
                    rb'Loaded L"(?P<path>(?:[^"\\]|\\.)*)" at [0-9A-Fa-f]+: (?P<kind>builtin|native)')
# Wine's escapes in a debug line's text: a backslash, a quote, a line break,
# a carriage return and a tab by a letter, any other character outside
# printable ASCII by its four hex digits.
ESCAPE = re.compile(r'\\(\\|"|n|r|t|[0-9a-fA-F]{4})')
ESCAPED = {"\\": "\\", '"': '"', "n": "\n", "r": "\r", "t": "\t"}


def unescaped(text):
    """The text of a debug line's L"..." as it was, from Wine's escapes."""
    return ESCAPE.sub(lambda match: ESCAPED.get(match[1]) or chr(int(match[1], 16)), text)
# The debug channels that each row's run adds to the caller's.
LOADER_CHANNELS = "+pid,+loaddll"


@dataclass
class Row:
    """A binding's row: its name and parts (decide.Binding), the build that
    ran and how (decide.NATIVE or EMULATED), its result (facts.RESULTS) and
    the sentence why (for skipped and failed), the program's lines, its exit
    code, the run's seconds, the opengl32.dll that served it
    ({"kind": "builtin" or "native", "path": Windows path}), or None, and
    the renderer that the witness found (witness.Renderer.form()), None
    where the row did not run."""
    binding: str
    wine: str
    display: str
    wgl: str
    result: str
    build: str = None
    mode: str = None
    why: str = None
    lines: list = field(default_factory=list)
    exit_code: int = None
    seconds: float = None
    served_by: dict = None
    renderer: dict = None


def served_by(log, program):
    """The opengl32.dll that Wine's loader lines (log, bytes) show loaded into
    the process that loaded program (its file name): {"kind", "path"}, or
    None where none was."""
    loads = [(match["pid"], unescaped(match["path"].decode("ascii", "replace")).lower(),
              match["kind"].decode()) for match in map(LOADED.match, log.splitlines()) if match]
    process = next((pid for pid, path, _ in loads if path.endswith("\\" + program.lower())),
                   None)
    return next(({"kind": kind, "path": path} for pid, path, kind in loads
                 if pid == process and path.endswith("\\opengl32.dll")), None)


def expected_opengl32(wgl, folder):
    """The opengl32.dll that a row of wgl must be served by, whose program
    runs from folder: Wine's builtin one, or the one of that folder, loaded
    natively."""
    if wgl == "wine":
        return {"kind": "builtin"}
    return {"kind": "native", "path": ("z:" + folder.replace("/", "\\") + "\\opengl32.dll").lower()}


def crashed_program(outcome, crashed):
    """Whether the program crashed: Wine told of an exception that nothing
    handled, and the program's process ended without returning 0 (such a
    process gets the exception's code), or Wine was ended by a signal. A
    line of Wine's about another process of the session (seen under load,
    as that session ends) is no crash of the program's."""
    return bool(crashed and outcome.code != 0 or outcome.signal)


def result_of(outcome, crashed, lines, served, expected):
    """A row's result, from how its run ended (session.Outcome), whether Wine
    told of a crash, the program's lines (bytes, without their line ends), the
    opengl32.dll that served it (served_by()) and the one that should have
    (expected_opengl32()); failed where the harness could not run it."""
    if outcome.stop or outcome.not_started:
        return "failed"
    if outcome.timed_out:
        return "timeout"
    if crashed_program(outcome, crashed):
        return "crash"
    if served is None or any(served.get(key) != value for key, value in expected.items()):
        return "wrong-opengl32"
    if any(line.startswith(facts.DEPTH_LINE) for line in lines):
        return "shares"
    return "error" if lines else "silent"


# The colour of each result on a terminal: green where it shares, yellow
# where skipped, red otherwise.
COLOURS = {"shares": "32", "skipped": "33"}
HEADS = ("result", "binding", "build", "exit", "time", "renderer", "opengl32 that served")


def cells(row):
    build = f"{row.build} {row.mode}" if row.build else ""
    served = (f"{row.served_by['kind']} {row.served_by['path']}" if row.served_by else "")
    return (row.result, row.binding, build,
            "" if row.exit_code is None else str(row.exit_code),
            "" if row.seconds is None else f"{row.seconds:.1f} s", witness.cell(row.renderer),
            served)


def widths(bindings):
    """The widths of the table's columns, which the first rows must know:
    the bindings' names set the second; the others are the widest that they
    can be."""
    return (max(map(len, facts.RESULTS)), max([len(HEADS[1])] + [len(b.name) for b in bindings]),
            len("win32-clang emulated"), len("exit"), len("60.0 s"), witness.CELL)


def table_line(values, sizes):
    return ("  ".join(value.ljust(size) for value, size in zip(values, sizes)) + (
        "  " + values[len(sizes)] if values[len(sizes)] else "")).rstrip()


def show(row, sizes, stream, terminal):
    """Writes row's line, then the program's lines and the sentence why,
    each indented; a terminal shows the result in its colour, and no byte of
    a line that it would take as a command."""
    said = [table_line(cells(row), sizes)] + [f"    {text}" for text in row.lines] + (
        [f"    {row.why}"] if row.why else [])
    for index, text in enumerate(said):
        data = text.encode("utf-8", "replace") + b"\n"
        if terminal:
            data = streams.escaped(data)
            if index == 0:
                colour = COLOURS.get(row.result, "31").encode()
                data = b"\x1b[" + colour + b"m" + data[:sizes[0]] + b"\x1b[0m" + data[sizes[0]:]
        stream.buffer.write(data)
    stream.buffer.flush()


def run_rows(bindings, run_one, stream=None, side_by_side=facts.SIDE_BY_SIDE):
    """Runs run_one(binding), which gives its Row, for each of bindings,
    side_by_side of them at a time, and shows the table on stream (standard
    output); the rows, in the bindings' order. A row is shown when it and
    every row before it are known. Only the calling thread takes signals:
    what it takes passes through once every row's thread has ended
    (whoever caught it ends their runs first: processes.end_all())."""
    stream = stream or sys.stdout
    terminal = stream.isatty()
    sizes = widths(bindings)
    stream.write(table_line(HEADS, sizes) + "\n")
    stream.flush()
    rows = [None] * len(bindings)
    shown = 0
    free = threading.Semaphore(side_by_side)
    done = threading.Condition()

    def show_known():
        """Shows each row not shown yet whose rows before it are shown."""
        nonlocal shown
        with done:
            while shown < len(rows) and rows[shown] is not None:
                show(rows[shown], sizes, stream, terminal)
                shown += 1

    def one(index):
        binding = bindings[index]
        try:
            row = run_one(binding)
        except Exception as error:
            # A fault of the harness's own, told in its row.
            row = Row(binding.name, binding.wine, binding.display, binding.wgl, "failed",
                      why=f"a fault in the harness itself: {error!r}")
        finally:
            free.release()
        with done:
            rows[index] = row
            done.notify()

    threads = []
    try:
        for index in range(len(bindings)):
            while not free.acquire(timeout=0.2):
                pass
            thread = threading.Thread(target=one, args=(index,))
            threads.append(thread)
            thread.start()
            show_known()
        while shown < len(rows):
            with done:
                done.wait(0.2)
            show_known()
    except BaseException:
        # Every run ends, and no row starts another.
        while any(thread.is_alive() for thread in threads):
            processes.end_all()
            for thread in threads:
                thread.join(0.2)
        raise
    finally:
        for thread in threads:
            thread.join()
    return rows


# How Wine tells, on standard error, that an exception that the program did
# not handle ended it ("wine: Unhandled page fault on read access to ...").
CRASHED = b"wine: Unhandled "


def run_row(binding, answers, ran):
    """Runs binding (decide.Binding) as scripts/run would run it alone, with
    Wine's loader told to name every module it loads: its row (Row).
    ran gathers, for the JSON document, the SHA-256 of each build that ran
    (by build) and the folder of Mesa's WGL that ran (by arch)."""
    row = Row(binding.name, binding.wine, binding.display, binding.wgl, "skipped")
    plan = binding.plan
    if isinstance(plan, decide.Refusal):
        row.why = plan.reason
        return row
    row.build, row.mode = plan.build, plan.mode
    variables = dict(os.environ)
    debug = variables.get("WINEDEBUG")
    variables["WINEDEBUG"] = f"{debug},{LOADER_CHANNELS}" if debug else LOADER_CHANNELS
    said = []
    try:
        with placing.placed(plan, ran["mesa"], witness=True) as (copy, folder, names):
            ran["builds"][plan.build] = cache.sha256(copy)
            if names is not None:
                variables["WINEDLLOVERRIDES"] = placing.native_overrides(variables)
            output = streams.Kept()
            log = streams.Kept(lambda line: b":trace:loaddll:" in line
                               or line.startswith(CRASHED))
            started = time.monotonic()
            try:
                outcome = winerun.run_plan(
                    plan, [copy], answers, {"stdout": output.writing, "stderr": log.writing},
                    variables, made=(folder,), tell=said.append)
            finally:
                if not streams.closed(output, log):
                    said.append(streams.OUTLIVED)
            row.seconds = round(time.monotonic() - started, 2)
            expected = expected_opengl32(binding.wgl, folder)
            if not (outcome.stop or outcome.not_started):
                # Right after the program, from its folder, as it ran.
                row.renderer = witness.witnessed(plan, folder, answers, variables).form()
    except (CannotRun, cache.CannotUse, OSError) as stop:
        row.result = "failed"
        row.why = str(stop) or "making what it needs failed, as said above"
        return row
    lines = [line.rstrip(b"\r\n") for line in output.lines]
    crashed = next((line for line in log.lines if line.startswith(CRASHED)), None)
    row.lines = [line.decode("utf-8", "replace") for line in lines]
    row.served_by = served_by(b"".join(log.lines), os.path.basename(copy))
    row.result = result_of(outcome, crashed, lines, row.served_by, expected)
    row.exit_code = outcome.code if outcome.ran() else None
    told = [line.removeprefix("wine-run: ") for line in said]
    if crashed:
        line = crashed.decode("utf-8", "replace").strip()
        told.insert(0, line if crashed_program(outcome, crashed)
                    else f"another process of the run's Wine session: {line}")
    row.why = "; ".join(told) or None
    return row
