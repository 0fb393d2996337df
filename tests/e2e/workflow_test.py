"""The steps of the GitHub workflow's Windows job (.github/workflows/ci.yml),
run here under Wine in what scripts/gather-for-windows gathers, as the release
job gathers it for them: each step that runs commands, as the job runs it, by
Wine's cmd.exe; the two that cannot run here, stood in for. So the job's paths,
copies and calls are tried before the job first runs on Windows."""
import glob
import os
import re
import subprocess
import tempfile
import unittest
import zipfile

import yaml

import packed
import wine
from wine import facts

WORKFLOW = os.path.join(wine.ROOT, ".github", "workflows", "ci.yml")
GATHER = os.path.join(wine.ROOT, "scripts", "gather-for-windows")
JOB = "windows"
# The step of the job that unpacks the release with PowerShell, which Wine
# does not have: Python's zipfile unpacks it in its place, into the folder
# that the step names.
EXPAND = re.compile(r'^Expand-Archive -Path \(Get-Item (?P<zip>\S+)\) '
                    r'-DestinationPath "(?P<folder>[^"]+)"$')
# The step that puts Mesa's DLLs beside the program, and what a slip in it
# (the other machine's DLLs) must make it end with.
MESA_STEP = "Mesa's WGL beside the release serves it"
# How GitHub's cmd shell runs a step's script, written to a file:
# cmd /D /E:ON /V:OFF /S /C "CALL "SCRIPT"". Wine's cmd.exe is given the
# words after /C apart, which is what /S leaves of them. (After CALL, Wine's
# cmd.exe ends with 1 for any code but 0.)
CMD_SHELL = ["cmd", "/D", "/E:ON", "/V:OFF", "/S", "/C", "CALL"]


def steps(text):
    """The steps of the Windows job of the workflow text."""
    return yaml.safe_load(text)["jobs"][JOB]["steps"]


class WorkflowTest(unittest.TestCase):

    def stand_in(self, step, folder):
        """Does in folder what a step that cannot run under Wine does: the
        artifact's download (folder holds it already), and the unpacking.
        Fails for a step that is neither these nor one that cmd.exe runs."""
        if step.get("uses", "").startswith("actions/download-artifact@"):
            return
        expand = EXPAND.match(step.get("run", "").strip())
        if step.get("shell") == "pwsh" and expand:
            archives = glob.glob(os.path.join(glob.escape(folder), expand["zip"]))
            self.assertEqual(len(archives), 1, f"{step['name']}: the zip to unpack")
            with zipfile.ZipFile(archives[0]) as z:
                z.extractall(os.path.join(folder, expand["folder"]))
            return
        self.fail(f"step {step.get('name') or step.get('uses')!r} of the {JOB} job runs "
                  "neither under cmd nor as a step that this test stands in for")

    def test_the_windows_jobs_steps_pass_here_under_wine(self):
        # The workflow as it is: each step ends with 0. With Mesa's DLLs for
        # the other machine copied beside the program, the Mesa step fails.
        wine.require_kernel_for(wine.PROGRAM)
        missing = [arch for arch in facts.MESA_ARCHES.values()
                   if not wine.mesa(arch, build=False)]
        if missing:
            self.skipTest(f"the cache holds no build of Mesa's WGL for {', '.join(missing)}, "
                          "which the release job gathers: the test command makes one for each "
                          "preset whose rows load it")
        with open(WORKFLOW, encoding="utf-8") as f:
            workflow = f.read()
        planted = workflow.replace("mesa-i686", "mesa-x86_64")
        self.assertNotEqual(planted, workflow, "the workflow no longer copies mesa-i686")
        cases = [("the workflow as it is", workflow, {}),
                 ("the other machine's Mesa copied", planted, {MESA_STEP: 1})]
        release = packed.Release()
        self.addCleanup(release.close)
        scratch = tempfile.TemporaryDirectory(prefix="glsharecheck workflow ")
        self.addCleanup(scratch.cleanup)
        runs = []
        for number, (name, text, ends) in enumerate(cases):
            # A job's folder, each case's own (the steps change what they run
            # in), with the folder of its step scripts in it, where a run's
            # sandbox shows them.
            folder = os.path.join(scratch.name, f"job {number}")
            subprocess.run([GATHER, release.folder, os.environ["GLSHARECHECK_BINARY_DIR"],
                            folder], check=True, stdin=subprocess.DEVNULL)
            scripts = os.path.join(folder, "_steps")
            os.mkdir(scripts)
            for index, step in enumerate(steps(text)):
                if step.get("shell") != "cmd":
                    self.stand_in(step, folder)
                    continue
                # The planted case runs only the steps that the slip changed.
                if number and step in steps(workflow):
                    continue
                script = os.path.join(scripts, f"{index}.cmd")
                with open(script, "w", encoding="utf-8", newline="\r\n") as f:
                    f.write(step["run"])
                runs.append((name, step["name"], ends.get(step["name"], 0),
                             wine.Each([*CMD_SHELL, "Z:" + script.replace("/", "\\")],
                                       cwd=folder, writes=True, checked=False)))
        self.assertLessEqual(len(runs), facts.FEW_RUNS, "more steps than the test's limit allows")
        done = wine.each([run for *_, run in runs], env={"WINEDLLOVERRIDES": "opengl32=n,b"},
                         limit=facts.SCENARIO_TABLE_LIMIT)
        for (name, step, code, _), run in zip(runs, done):
            with self.subTest(f"{name}: {step}"):
                self.assertEqual(run.exit_code, code, f"{name}: the step {step!r} printed:\n"
                                 + run.output.decode("utf-8", "replace"))


if __name__ == "__main__":
    unittest.main()
