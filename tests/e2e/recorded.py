"""Runs scenario_runner on the test copy of the program that records its calls,
on the platform that wine.py's environment names: Wine's own OpenGL binding on
X11, another OpenGL binding beside the program and the recording stand-in
(GLSHARECHECK_OPENGL32), or Wine's Wayland driver (GLSHARECHECK_DISPLAY).
Passes on what the runner printed and its exit code.

    recorded.py SCENARIO_RUNNER RECORDED_PROGRAM STANDIN_DLL
"""
import shutil
import sys
import unittest

import wine

# The runner ends a scenario that hangs after half a minute and stops there;
# this bounds the whole table, some twenty scenarios of a second or two each.
RUNNER_LIMIT = 240


def main(runner, program, standin):
    if wine.OPENGL32_DIR:
        program = shutil.copy(program, wine.OPENGL32_DIR)
        shutil.copy(standin, wine.OPENGL32_DIR)
    try:
        run = wine.run(runner, program, program=program, env={"GLSHARECHECK_SCRIPT": None},
                       limit=RUNNER_LIMIT)
    except unittest.SkipTest as skip:
        # As unittest says it, so that the test is counted as skipped.
        print(f"skipped '{skip}'")
        return 0
    sys.stdout.write(run.output.decode("utf-8", "replace"))
    return run.exit_code


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
