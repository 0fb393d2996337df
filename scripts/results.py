"""The forms of scripts/run --all's rows (rows.Row) beside its table: one JSON
document (its format name and version, the machine's facts and every row;
all-results.schema.json describes it), JUnit XML (a testcase a row, named by
its binding), and the lines that name how the rows differ from an earlier
document's (--expect). Each file is written whole or not at all."""
import dataclasses
import json
import os
import re
import subprocess
import tempfile
import xml.etree.ElementTree as ElementTree

import cache
import facts
import wow64root


# What no reader of a form can take, shown as a visible escape in its place
# (\xHH, or \uHHHH above FF): in JUnit, a character that XML 1.0 cannot hold
# (a control character but a tab and a line break; a lone surrogate; FFFE and
# FFFF); in JSON, a lone surrogate, which no UTF-8 reader takes. A row's
# lines may hold any of them: a DLL writes what it likes.
NOT_IN_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")
SURROGATE = re.compile("[\ud800-\udfff]")


def visible(value, unreadable):
    """value (a text, or a list or dict of them) with each character that
    unreadable matches shown as its escape."""
    if isinstance(value, str):
        return unreadable.sub(lambda found: f"\\x{ord(found[0]):02x}" if ord(found[0]) < 0x100
                              else f"\\u{ord(found[0]):04x}", value)
    if isinstance(value, list):
        return [visible(item, unreadable) for item in value]
    if isinstance(value, dict):
        return {key: visible(item, unreadable) for key, item in value.items()}
    return value


class Unreadable(Exception):
    """An expectations file that is no document of --json's: one line why."""


def package_version(name):
    """The version of Debian's package name on this machine, or None where
    it is not installed."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${Version}\n", name],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    # A package of several machines (amd64 and i386) is named once a machine.
    return next(iter(done.stdout.split()), None)


def wine_facts(name, wine):
    """A Wine's name, title, version and kind: of a Wine that the user
    brought, as learned; of the project's, from its packages."""
    version = wine.version
    if not version and wine.in_root:
        root = cache.in_cache("root")
        version = dict(wow64root.packages(root, "wine")).get("wine") if os.path.isdir(root) \
            else None
    elif not version:
        version = package_version("wine32:i386" if name == "wine32" else "wine64")
    return {"name": wine.label, "title": wine.title, "version": version or None,
            "kind": wine.kind}


def machine_facts(answers, wines, builds, mesa_folders):
    """The facts of the machine that the rows ran on: the kernel's answers
    (kernel.Kernel), each Wine's (wine_facts(), wines by option), Mesa's
    versions (the host's, the root's, and the builds of its WGL that ran,
    mesa_folders by arch) and the SHA-256 of each build that ran (builds,
    by build)."""
    root = cache.in_cache("root")
    root_mesa = (dict(wow64root.packages(root, "libgl1-mesa-dri")).get("libgl1-mesa-dri")
                 if os.path.isdir(root) else None)
    return {
        "kernel": {ability: not answers.lacks(ability) for ability in facts.ABILITIES},
        # A Wine with two sides is one Wine.
        "wines": list({wine.label: wine_facts(name, wine)
                       for name, wine in wines.items()}.values()),
        "mesa": {"host": package_version("libgl1-mesa-dri"), "root": root_mesa,
                 "wgl": {arch: os.path.basename(os.path.dirname(folder))
                         for arch, folder in sorted(mesa_folders.items())}},
        "builds": dict(sorted(builds.items())),
    }


def document(machine, rows):
    return visible({"format": facts.RESULTS_FORMAT, "version": facts.RESULTS_VERSION,
                    "machine": machine, "rows": [dataclasses.asdict(row) for row in rows]},
                   SURROGATE)


def junit(rows):
    """The rows as JUnit XML: one testsuite, a testcase a row named by its
    binding; a skipped row is <skipped>, one that does not share a
    <failure> with the program's lines."""
    failures = sum(row.result not in ("shares", "skipped") for row in rows)
    suite = ElementTree.Element("testsuite", name="glsharecheck", tests=str(len(rows)),
                                failures=str(failures),
                                skipped=str(sum(row.result == "skipped" for row in rows)))
    for row in rows:
        case = ElementTree.SubElement(suite, "testcase", classname="glsharecheck",
                                      name=visible(row.binding, NOT_IN_XML),
                                      time=f"{row.seconds or 0:.3f}")
        if row.result == "skipped":
            ElementTree.SubElement(case, "skipped", message=visible(row.why or "", NOT_IN_XML))
        elif row.result != "shares":
            failure = ElementTree.SubElement(case, "failure", type=row.result,
                                             message=visible(row.why or row.result, NOT_IN_XML))
            failure.text = visible("\n".join(row.lines), NOT_IN_XML)
    return ElementTree.tostring(suite, encoding="unicode", xml_declaration=True) + "\n"


def write_whole(path, text):
    """Writes text to path through a file beside it that takes its name only
    once whole: an interrupted run leaves no part of it. Its mode is the
    one that the user's umask gives a new file."""
    folder = os.path.dirname(os.path.abspath(path))
    made, temporary = tempfile.mkstemp(dir=folder, prefix=".glsharecheck-")
    try:
        with os.fdopen(made, "w", encoding="utf-8") as f:
            f.write(text)
        mask = os.umask(0o077)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def expected(path):
    """The results by binding of an earlier document (--json), checked as
    far as --expect reads it."""
    try:
        with open(path, encoding="utf-8") as f:
            read = json.load(f)
    except (OSError, ValueError) as error:
        raise Unreadable(f"--expect {path}: cannot read it: {error}")
    if not isinstance(read, dict) or read.get("format") != facts.RESULTS_FORMAT:
        raise Unreadable(f"--expect {path}: not a document of scripts/run --all --json")
    if read.get("version") not in facts.RESULTS_READ or isinstance(read.get("version"), bool):
        raise Unreadable(f"--expect {path}: version {read.get('version')!r} of the document; "
                         "this scripts/run reads versions "
                         f"{' and '.join(map(str, facts.RESULTS_READ))}")
    results = {}
    for row in read.get("rows") or []:
        if not isinstance(row, dict) or row.get("result") not in facts.RESULTS or \
                not isinstance(row.get("binding"), str):
            raise Unreadable(f"--expect {path}: a row without a binding's name and a result")
        results[row["binding"]] = row["result"]
    return results


def differences(rows, expected_results):
    """A line for each way that rows differ from the expected results (by
    binding): a result that changed, a row that is new, a row that is
    gone."""
    found = {row.binding: row.result for row in rows}
    lines = [f"{name}: {expected_results[name]} expected, {result} now"
             for name, result in found.items()
             if name in expected_results and expected_results[name] != result]
    lines += [f"{name}: a new row ({result})" for name, result in found.items()
              if name not in expected_results]
    lines += [f"{name}: gone (expected {result})" for name, result in expected_results.items()
              if name not in found]
    return lines
