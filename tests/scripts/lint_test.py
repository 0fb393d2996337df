"""The project's GitHub workflows, linted by scripts/lint-workflows with the
pinned actionlint: the tree's own pass, and faults planted in a copy are each
found and named."""
import glob
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LINT = os.path.join(ROOT, "scripts", "lint-workflows")
WORKFLOWS = sorted(glob.glob(os.path.join(ROOT, ".github", "workflows", "*.yml")))


def lint(*files):
    return subprocess.run([LINT, *files], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=300)


class LintTest(unittest.TestCase):

    def test_the_workflows_pass_and_planted_faults_are_found(self):
        self.assertTrue(WORKFLOWS, "no workflow in .github/workflows")
        done = lint()
        self.assertEqual(done.returncode, 0, f"the tree's workflows: {done.stdout}{done.stderr}")
        self.assertEqual(done.stdout, "", "findings on the tree's workflows")
        with open(os.path.join(ROOT, ".github", "workflows", "ci.yml"), encoding="utf-8") as f:
            workflow = f.read()
        # Each fault: what is replaced, by what, and what the finding says.
        cases = [
            ("a wrong name in needs", "needs: release", "needs: releases",
             'needs job "releases" which does not exist'),
            ("an undefined matrix value", "runs-on: ${{ matrix.os }}",
             "runs-on: ${{ matrix.system }}", 'property "system" is not defined'),
            ("a runner label that GitHub never gave", "windows-2022", "windows-2099",
             'label "windows-2099" is unknown'),
        ]
        for name, old, new, finding in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                self.assertIn(old, workflow, f"{name}: the workflow has changed")
                planted = os.path.join(scratch, "ci.yml")
                with open(planted, "w", encoding="utf-8") as f:
                    f.write(workflow.replace(old, new, 1))
                done = lint(planted)
                self.assertEqual(done.returncode, 1, f"{name}: exit code: {done.stderr}")
                self.assertIn(finding, done.stdout, name)
                self.assertTrue(all(line.startswith(planted + ":")
                                    for line in done.stdout.splitlines()),
                                f"{name}: each finding names the file: {done.stdout}")


if __name__ == "__main__":
    unittest.main()
