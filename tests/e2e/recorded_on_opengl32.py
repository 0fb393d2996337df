"""Runs scenario_runner on the test copy of the program that records its calls,
with the recording stand-in and another OpenGL binding beside it (see
GLSHARECHECK_OPENGL32 in wine.py): passes on what the runner printed and its
exit code.

    recorded_on_opengl32.py SCENARIO_RUNNER RECORDED_PROGRAM STANDIN_DLL
"""
import os
import shutil
import sys
import unittest

import wine


def main(runner, program, standin):
    program = shutil.copy(program, wine.OPENGL32_DIR)
    shutil.copy(standin, wine.OPENGL32_DIR)
    try:
        run = wine.run(runner, program, program=program, env={"GLSHARECHECK_SCRIPT": None})
    except unittest.SkipTest as skip:
        print(f"skipped: {skip}")
        return 0
    sys.stdout.write(run.output.decode("utf-8", "replace"))
    return run.exit_code


if __name__ == "__main__":
    if len(sys.argv) != 4 or not wine.OPENGL32_DIR:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
