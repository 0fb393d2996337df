"""The witness of the renderer: facts.WITNESS (witness/), built with every
Windows build, placed in a run's copy folder beside the program and run
right after it, under the same Wine, display and binding, so that it loads
the same opengl32. It runs in a session and a sandbox of its own, its output
a pipe of its own: no process of the program's session can reach it, and it
never takes another row's renderer. What it says is read as hostile: within
a bound, its lines taken by their labels alone, and escaped where shown."""
import os
import subprocess
from dataclasses import dataclass

import facts
import streams
import winerun

# The labels of its lines, and the most of each value that is kept.
LABELS = {"GL_VENDOR": "vendor", "GL_RENDERER": "renderer", "GL_VERSION": "version"}
VALUE_LIMIT = 200
# What the witness prints for a string that OpenGL did not give.
NONE = "(none)"


@dataclass(frozen=True)
class Renderer:
    """What the witness found: the OpenGL that served a program from that
    folder (each of GL_VENDOR, GL_RENDERER and GL_VERSION, "" where not
    given), or, with renderer None, that it found none, and why."""
    vendor: str = ""
    renderer: str = None
    version: str = ""
    why: str = ""

    def line(self):
        """The renderer in one line, escaped for a terminal."""
        if self.renderer is None:
            text = "none found" + (f": {self.why}" if self.why else "")
        else:
            text = ", ".join(part for part in (
                self.renderer, self.vendor and f"by {self.vendor}",
                self.version and f"OpenGL {self.version}") if part)
        return streams.escaped(text.encode("utf-8", "replace")).decode("utf-8", "replace")

    def form(self):
        """As --all's document and its rows hold it: the three strings, the
        renderer None where none was found, and why."""
        return {"renderer": self.renderer, "vendor": self.vendor, "version": self.version,
                "why": self.why or None}


def cell(form):
    """A row's renderer (its form()) in the table's column, or ""."""
    if form is None:
        return ""
    text = form["renderer"] if form["renderer"] is not None else "none found"
    return text if len(text) <= CELL else text[:CELL - 1] + "\u2026"


# The width of the table's column of renderers.
CELL = 34


def read(lines, ended=True):
    """The Renderer that the witness's lines (bytes, each with or without
    its line end) name; ended says whether it ran to its end."""
    found, failures = {}, []
    for line in lines:
        text = line.decode("utf-8", "replace").rstrip("\r\n")
        label, separator, value = text.partition(": ")
        if separator and label in LABELS and LABELS[label] not in found:
            found[LABELS[label]] = value.strip()[:VALUE_LIMIT]
        elif text.startswith("gl_strings: "):
            failures.append(text.removeprefix("gl_strings: ")[:VALUE_LIMIT])
    if found.get("renderer") in (None, "", NONE):
        why = failures[0] if failures else ("it did not end well" if not ended else
                                            "OpenGL named no renderer")
        return Renderer(why=why)
    return Renderer(**{key: "" if value == NONE else value for key, value in found.items()})


def witnessed(plan, folder, answers, variables):
    """Runs the witness placed in folder (the run's copy folder) as plan's
    run ran, and reads what it found: a Renderer."""
    said = streams.Kept()
    try:
        outcome = winerun.run_plan(plan, [os.path.join(folder, facts.WITNESS)], answers,
                                   {"stdout": said.writing, "stderr": subprocess.DEVNULL},
                                   variables, made=(folder,), tell=lambda line: None)
    finally:
        said.close()
    return read(said.lines, outcome.ran() and outcome.code == 0)
