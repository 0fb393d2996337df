"""scripts/run --all without Wine: its rows on each kind of kernel, as
decide.py decides them, checked against decide() for the single runs that
they cover; the result that each way a run can end comes to; the opengl32
that Wine's loader lines name; and the forms (JSON against its schema,
JUnit, --expect's differences), written whole or not at all."""
import dataclasses
import io
import json
import os
import sys
import tempfile
import unittest
import unittest.mock
import xml.etree.ElementTree as ElementTree

import jsonschema

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(ROOT, "scripts")
sys.path.insert(0, SCRIPTS)
import decide  # noqa: E402
import facts  # noqa: E402
import kernel  # noqa: E402
import readme_table  # noqa: E402
import results  # noqa: E402
import rows  # noqa: E402
import session  # noqa: E402
import winerun  # noqa: E402
import witness  # noqa: E402

# The single runs whose choice --all's rows must make alike, by the Wine,
# display and WGL of the row that covers each: None for the Wine that
# decide() chooses. A folder of DLLs of each machine.
SINGLE_RUNS = [
    (decide.Request(), "wine"),
    (decide.Request(win64=True), "wine"),
    (decide.Request(wine32=True), "wine"),
    (decide.Request(wayland=True), "wine"),
    (decide.Request(mesa=True), "mesa"),
    (decide.Request(wine32=True, mesa=True), "mesa"),
    (decide.Request(wayland=True, mesa=True), "mesa"),
    (decide.Request(opengl32="DIR", opengl32_machine=facts.I386), "dll"),
    (decide.Request(opengl32="DIR", opengl32_machine=facts.I386, no_sandbox=True), "dll"),
]


class Stream:
    """A stream whose bytes the test reads."""

    def __init__(self):
        self.buffer = io.BytesIO()


def answers_of(setting):
    return kernel.Kernel({facts.KERNEL_SETTING: setting})


class AllTest(unittest.TestCase):
    def test_the_rows_on_every_kind_of_kernel(self):
        # Every Wine with each of its displays and WGLs is a row, named alike
        # on every kernel; a row that a kernel cannot run is skipped with the
        # sentence that decide() gives, and one that it can runs what
        # decide() runs for the single run that the row covers.
        for title, setting in readme_table.KINDS:
            answers = answers_of(setting)
            for dll_machine in (None, facts.I386, facts.X86_64):
                request = decide.Request(opengl32=dll_machine and "DIR",
                                         opengl32_machine=dll_machine)
                with self.subTest(kernel=title, dll=dll_machine):
                    made = decide.bindings(request, answers)
                    wanted = [f"{wine.label}/{display}/{wgl}" for wine in facts.WINES.values()
                              for display in wine.displays for wgl in facts.WGLS
                              if wgl != "dll" or dll_machine]
                    self.assertEqual([binding.name for binding in made], wanted, "the rows")
                    for binding in made:
                        if isinstance(binding.plan, decide.Plan):
                            self.assertEqual(binding.plan.wine, binding.wine, binding.name)
                            self.assertEqual(binding.plan.display, binding.display, binding.name)
                            self.assertEqual(bool(binding.plan.mesa_arch),
                                             binding.wgl == "mesa", binding.name)
                            if binding.wgl == "dll":
                                self.assertEqual(binding.plan.machine, dll_machine, binding.name)
                        else:
                            self.assertTrue(binding.plan.reason, binding.name)
            for request, wgl in SINGLE_RUNS:
                with self.subTest(kernel=title, request=request):
                    plan = decide.decide(request, answers)
                    display = "wayland" if request.wayland else "x11"
                    made = {binding.name: binding.plan for binding in decide.bindings(
                        dataclasses.replace(request, win64=False, wine32=False, wayland=False,
                                            mesa=False), answers)}
                    if isinstance(plan, decide.Plan):
                        # The notes say what a single run takes in place of
                        # what was asked, which a row never does.
                        name = f"{facts.WINES[plan.wine].label}/{display}/{wgl}"
                        self.assertIsInstance(made[name], decide.Plan, name)
                        self.assertEqual(dataclasses.replace(made[name], notes=[]),
                                         dataclasses.replace(plan, notes=[]), name)
                    else:
                        # No row of a Wine that the single run tries runs it.
                        for _, wine in decide.candidates(request):
                            name = f"{facts.WINES[wine].label}/{display}/{wgl}"
                            self.assertIsInstance(made[name], decide.Refusal, name)

    def test_a_users_wine_is_rows_of_its_own(self):
        # A Wine that the user brought is named by its version and kind, the
        # side that runs the shipped build standing for an old WoW64 Wine;
        # the host's own, brought again, adds no row.
        answers = answers_of("run-32bit-code,start-32bit-programs,emulate-32bit-programs")
        cases = [(kind, readme_table.users_wines(loaders, sides, windows_32))
                 for kind, loaders, sides, windows_32 in readme_table.USER_WINES]
        for kind, wines in cases:
            with self.subTest(kind):
                made = decide.bindings(decide.Request(user_wines=wines), answers)
                theirs = [binding for binding in made if binding.wine in wines]
                label = f"user-wine-X.Y-{kind.replace('-', '')}"
                self.assertEqual([binding.name for binding in theirs],
                                 [f"{label}/x11/wine", f"{label}/x11/mesa"])
                build = "win64" if kind == facts.ONLY_64 else "win32"
                self.assertEqual({binding.plan.build for binding in theirs}, {build})
            # On each kind of kernel, the row of Wine's own WGL runs what a
            # single run with that Wine runs, or is refused alike.
            for title, setting in readme_table.KINDS:
                with self.subTest(kind, kernel=title):
                    kernel_answers = answers_of(setting)
                    plan = decide.decide(decide.Request(user_wines=wines), kernel_answers)
                    row = {binding.name: binding.plan for binding in decide.bindings(
                        decide.Request(user_wines=wines), kernel_answers)}[
                            f"user-wine-X.Y-{kind.replace('-', '')}/x11/wine"]
                    if isinstance(plan, decide.Plan):
                        self.assertEqual(dataclasses.replace(row, notes=[]),
                                         dataclasses.replace(plan, notes=[]))
                    else:
                        self.assertIsInstance(row, decide.Refusal)
        hosts = {name: facts.WINES[name] for name in ("wine32", "wine64")}
        self.assertEqual(len(decide.bindings(decide.Request(user_wines=hosts), answers)),
                         len(decide.bindings(decide.Request(), answers)))

    def test_each_end_of_a_run_comes_to_its_result(self):
        depth = facts.DEPTH_LINE + b"32"
        builtin = {"kind": "builtin", "path": "c:\\windows\\system32\\opengl32.dll"}
        native = {"kind": "native", "path": "z:\\copy\\opengl32.dll"}
        wine_row = rows.expected_opengl32("wine", "/copy")
        dll_row = rows.expected_opengl32("dll", "/copy")
        ran = session.Outcome()
        cases = [
            ("the depth line", ran, None, [depth], builtin, wine_row, "shares"),
            ("the depth line and an error after it", ran, None,
             [depth, b"WinMain - OpenGL error: invalid operation"], native, dll_row, "shares"),
            ("another line alone", ran, None, [b"GLContext::Release() - failed"], builtin,
             wine_row, "error"),
            ("no line", ran, None, [], native, dll_row, "silent"),
            ("Wine told of a crash", session.Outcome(code=5), b"wine: Unhandled page fault",
             [depth], builtin, wine_row, "crash"),
            ("Wine ended by a signal", session.Outcome(signal=11), None, [], builtin, wine_row,
             "crash"),
            ("another process of the session crashed; the program returned 0", ran,
             b"wine: Unhandled page fault", [depth], builtin, wine_row, "shares"),
            ("the time limit", session.Outcome(timed_out=True), None, [depth], builtin,
             wine_row, "timeout"),
            ("the harness stopped", session.Outcome(stop=125), None, [], None, wine_row,
             "failed"),
            ("the run could not start", session.Outcome(not_started=True), None, [], None,
             wine_row, "failed"),
            ("Wine's builtin on a row of a DLL", ran, None, [depth],
             dict(builtin, path="z:\\copy\\opengl32.dll"), dll_row, "wrong-opengl32"),
            ("a DLL of another folder", ran, None, [depth],
             dict(native, path="z:\\elsewhere\\opengl32.dll"), dll_row, "wrong-opengl32"),
            ("a native DLL on Wine's own row", ran, None, [depth], native, wine_row,
             "wrong-opengl32"),
            ("no opengl32 at all", ran, None, [], None, dll_row, "wrong-opengl32"),
        ]
        for name, outcome, crashed, lines, served, expected, result in cases:
            with self.subTest(name):
                self.assertEqual(rows.result_of(outcome, crashed, lines, served, expected),
                                 result)

    def test_the_loader_names_the_opengl32_of_the_programs_process(self):
        log = b"\n".join([
            b'0030:0034:trace:loaddll:build_module Loaded L"C:\\\\windows\\\\system32\\\\'
            b'opengl32.dll" at 7B000000: builtin',
            b'0040:0044:trace:loaddll:build_module Loaded L"Z:\\\\copy\\\\glsharecheck.exe" '
            b'at 00400000: native',
            b'0040:0044:trace:loaddll:build_module Loaded L"Z:\\\\copy\\\\OPENGL32.dll" at '
            b'10000000: native',
            b'0050:0054:trace:loaddll:build_module Loaded L"C:\\\\windows\\\\system32\\\\'
            b'opengl32.dll" at 7B000000: builtin',
        ])
        self.assertEqual(rows.served_by(log, "glsharecheck.exe"),
                         {"kind": "native", "path": "z:\\copy\\opengl32.dll"})
        self.assertIsNone(rows.served_by(log.splitlines()[0], "glsharecheck.exe"))
        self.assertEqual(rows.expected_opengl32("mesa", "/a b/copy"),
                         {"kind": "native", "path": "z:\\a b\\copy\\opengl32.dll"})
        # Wine escapes a character outside printable ASCII by its four hex
        # digits, after a single backslash; a folder may be named by such
        # digits too.
        odd = (b'0040:0044:trace:loaddll:build_module Loaded L"Z:\\\\a \\00fc\\00e9\\\\00fc\\\\'
               b'glsharecheck.exe" at 00400000: native\n'
               b'0040:0044:trace:loaddll:build_module Loaded L"Z:\\\\a \\00fc\\00e9\\\\00fc\\\\'
               b'opengl32.dll" at 10000000: native')
        self.assertEqual(rows.served_by(odd, "glsharecheck.exe"),
                         rows.expected_opengl32("dll", "/a \u00fc\u00e9/00fc"))

    def test_readme_quotes_the_times_of_making_what_the_rows_need(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = " ".join(f.read().split())
        seconds = facts.MAKING_SECONDS
        self.assertIn(f"about {seconds['root']} s for the root, {seconds['mesa i686']} s and "
                      f"{seconds['mesa x86_64']} s for Mesa's i686 and x86_64 builds, and "
                      f"{seconds['prefix']} s for each prefix", readme)

    def test_the_table_on_a_terminal_and_elsewhere(self):
        # On a terminal the result is coloured, and a byte of the program's
        # lines that the terminal would take as a command shows as \xHH;
        # elsewhere each line is passed as it is.
        # The renderer that a sent DLL named is drawn as the program's lines
        # are, cut to its column.
        row = rows.Row("wine10-wow64/x11/dll", "wow64", "x11", "dll", "error", build="win32",
                       mode="native", lines=["\x1b]0;owned\x07\x1b[2Jred\tline"], exit_code=0,
                       seconds=1.25, served_by={"kind": "native", "path": "z:\\a\\opengl32.dll"},
                       renderer={"renderer": "\x1b[2J" + "r" * 40, "vendor": "", "version": "",
                                 "why": None})
        sizes = rows.widths([decide.Binding(row.binding, "wow64", "x11", "dll", None)])
        cut = ("\x1b[2J" + "r" * 29 + "\u2026").encode()
        for terminal, lines in [
                (True, [b"\x1b[31merror         \x1b[0m  wine10-wow64/x11/dll  win32 native"
                        b"          0     1.2 s   \\x1b[2J" + cut[4:] + b"  native "
                        b"z:\\a\\opengl32.dll",
                        b"    \\x1b]0;owned\\x07\\x1b[2Jred\tline"]),
                (False, [b"error           wine10-wow64/x11/dll  win32 native          0     "
                         b"1.2 s   " + cut + b"  native z:\\a\\opengl32.dll",
                         b"    \x1b]0;owned\x07\x1b[2Jred\tline"])]:
            stream = Stream()
            rows.show(row, sizes, stream, terminal)
            self.assertEqual(stream.buffer.getvalue().splitlines(), lines, f"terminal: {terminal}")

    def test_the_forms_of_the_rows(self):
        # Every result, in a document that validates against the schema, as
        # JUnit with a testcase a row, and compared with an earlier document.
        renderers = [{"renderer": "llvmpipe", "vendor": "Mesa", "version": "4.5", "why": None},
                     {"renderer": None, "vendor": "", "version": "", "why": "it did not end well"},
                     None]
        found = [rows.Row(f"wine10-wow64/x11/{wgl}", "wow64", "x11", wgl, result,
                          build="win32", mode="native", lines=["a line"], exit_code=0,
                          seconds=1.5, served_by={"kind": "builtin", "path": "c:\\x"},
                          renderer=renderer)
                 for wgl, result, renderer in zip(["wine", "mesa", "dll"] * 3, facts.RESULTS,
                                                  renderers * 3)]
        found = [dataclasses.replace(row, binding=f"w{index}/x11/{row.wgl}")
                 for index, row in enumerate(found)]
        machine = {"kernel": {"run-32bit-code": True}, "wines": [
            {"name": "wine10-wow64", "title": "Wine 10", "version": "10.0", "kind": "new-wow64"}],
            "mesa": {"host": "22.3.6", "root": None, "wgl": {"i686": "22.3.6"}},
            "builds": {"win32": "0" * 64}}
        document = results.document(machine, found)
        jsonschema.validate(document, facts.results_schema())
        for planted in ({"version": 1}, {"format": "other"}):
            with self.assertRaises(jsonschema.ValidationError, msg=planted):
                jsonschema.validate(dict(document, **planted), facts.results_schema())
        for planted in ({"result": "fine"}, {"renderer": "llvmpipe"},
                        {"renderer": dict(renderers[0], extra=1)}):
            with self.assertRaises(jsonschema.ValidationError, msg=planted):
                jsonschema.validate(dict(document, rows=[dict(document["rows"][0], **planted)]),
                                    facts.results_schema())
        # A document of version 1, whose rows named no renderer, is still read
        # by --expect.
        first = dict(document, version=1, rows=[
            {key: value for key, value in row.items() if key != "renderer"}
            for row in document["rows"]])

        suite = ElementTree.fromstring(results.junit(found))
        cases = suite.findall("testcase")
        self.assertEqual([case.get("name") for case in cases], [row.binding for row in found])
        for case, row in zip(cases, found):
            kinds = [child.tag for child in case]
            self.assertEqual(kinds, {"shares": [], "skipped": ["skipped"]}.get(row.result,
                                                                               ["failure"]),
                             row.result)
            if row.result not in ("shares", "skipped"):
                self.assertEqual(case.find("failure").text, "a line")

        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "earlier.json")
            results.write_whole(path, json.dumps(document))
            self.assertEqual(os.listdir(scratch), ["earlier.json"])
            earlier = results.expected(path)
            self.assertEqual(results.differences(found, earlier), [])
            results.write_whole(path, json.dumps(first))
            self.assertEqual(results.expected(path), earlier, "version 1")
            results.write_whole(path, json.dumps(document))
            changed = [dataclasses.replace(found[0], result="silent"), *found[1:-1],
                       dataclasses.replace(found[0], binding="new/x11/wine")]
            self.assertEqual(results.differences(changed, earlier), [
                "w0/x11/wine: shares expected, silent now", "new/x11/wine: a new row (shares)",
                f"{found[-1].binding}: gone (expected {found[-1].result})"])
            for planted, said in [("[]", "not a document"), ("{", "cannot read it"),
                                  (json.dumps(dict(document, version=3)), "version 3"),
                                  (json.dumps(dict(document, version=True)), "version True")]:
                with open(path, "w") as f:
                    f.write(planted)
                with self.subTest(planted), self.assertRaises(results.Unreadable) as raised:
                    results.expected(path)
                self.assertIn(said, str(raised.exception))

    def test_the_witness_is_read_by_its_labels_alone(self):
        # What the witness printed, as a sent DLL in its process may have it
        # print: each of its three lines taken by its label, the first of
        # each alone, within its bound; no renderer, or a failed step, said
        # as none found, and why; shown escaped.
        good = [b"GL_VENDOR: Mesa\r\n", b"GL_RENDERER: llvmpipe (LLVM 15.0.6, 256 bits)\r\n",
                b"GL_VERSION: 4.5 (Compatibility Profile) Mesa 22.3.6\r\n"]
        cases = [
            ("three lines", good, True,
             witness.Renderer("Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)",
                              "4.5 (Compatibility Profile) Mesa 22.3.6"),
             "llvmpipe (LLVM 15.0.6, 256 bits), by Mesa, OpenGL 4.5 (Compatibility Profile) "
             "Mesa 22.3.6"),
            ("a second renderer line after the first", good + [b"GL_RENDERER: forged\n"], True,
             witness.Renderer("Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)",
                              "4.5 (Compatibility Profile) Mesa 22.3.6"), None),
            ("a renderer that OpenGL did not give", [b"GL_VENDOR: (none)\n",
                                                     b"GL_RENDERER: (none)\n"], True,
             witness.Renderer(why="OpenGL named no renderer"),
             "none found: OpenGL named no renderer"),
            ("a step that failed", [b"gl_strings: making a context current failed\n"], False,
             witness.Renderer(why="making a context current failed"),
             "none found: making a context current failed"),
            ("nothing, from a witness that did not start", [], False,
             witness.Renderer(why="it did not end well"), "none found: it did not end well"),
            ("a renderer with a terminal's commands", [b"GL_RENDERER: \x1b]0;x\x07soft\n"], True,
             witness.Renderer("", "\x1b]0;x\x07soft", ""), "\\x1b]0;x\\x07soft"),
            ("a renderer past its bound", [b"GL_RENDERER: " + b"r" * 500 + b"\n"], True,
             witness.Renderer("", "r" * witness.VALUE_LIMIT, ""), None),
            ("a line without its label's separator", [b"GL_RENDERER:llvmpipe\n"], True,
             witness.Renderer(why="OpenGL named no renderer"), None),
        ]
        for name, lines, ended, found, line in cases:
            with self.subTest(name):
                read = witness.read(lines, ended)
                self.assertEqual(read, found, name)
                if line is not None:
                    self.assertEqual(read.line(), line, name)
                self.assertEqual(read.form()["renderer"], found.renderer, name)

    def test_a_form_interrupted_leaves_no_part_of_itself(self):
        # A signal that comes while a form is written (here, as it would take
        # its name) leaves neither the form nor the file beside it; an old
        # form of that name stays as it was.
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "rows.json")
            for before in (None, "the old form"):
                if before:
                    with open(path, "w") as f:
                        f.write(before)
                with self.subTest(before=before), \
                        unittest.mock.patch("os.replace", side_effect=winerun.Interrupted(2)):
                    with self.assertRaises(winerun.Interrupted):
                        results.write_whole(path, "the new form")
                    self.assertEqual(os.listdir(scratch), ["rows.json"] if before else [])
                    if before:
                        with open(path) as f:
                            self.assertEqual(f.read(), before)


if __name__ == "__main__":
    unittest.main()
