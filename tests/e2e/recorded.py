"""Runs scenario_runner on the test copy of the program that records its calls,
on the platform that wine.py's environment names: Wine's own OpenGL binding on
X11, another OpenGL binding beside the program and the recorder
(GLSHARECHECK_OPENGL32), or Wine's Wayland driver (GLSHARECHECK_DISPLAY).
GLSHARECHECK_SCENARIO_RUNNER names the runner; the recorder,
glrec.dll, lies beside the test copy (GLSHARECHECK_RECORDED)."""
import os
import shutil
import sys
import unittest

import wine


class RecordedTest(unittest.TestCase):

    def test_recorded_scenarios(self):
        runner = os.environ["GLSHARECHECK_SCENARIO_RUNNER"]
        program = wine.RECORDED
        recorder = os.path.join(os.path.dirname(program), "glrec.dll")
        if wine.OPENGL32_DIR:
            program = shutil.copy(program, wine.OPENGL32_DIR)
            shutil.copy(recorder, wine.OPENGL32_DIR)
        run = wine.run(runner, program, program=program, env={"GLSHARECHECK_SCRIPT": None},
                       beside=[os.path.dirname(recorder)],
                       limit=wine.facts.SCENARIO_TABLE_LIMIT)
        printed = run.output.decode("utf-8", "replace")
        sys.stdout.write(printed)
        self.assertEqual(run.exit_code, 0, "scenario_runner's exit code; it printed the "
                         "scenarios' results above")


if __name__ == "__main__":
    unittest.main()
