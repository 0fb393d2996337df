"""Makes the prefix of the row's Wine (GLSHARECHECK_WINE) whole for the
build's program, as a ctest fixture, before the row's tests start: they then
find it made, and none of them holds a ctest slot waiting while another makes
it. Run by tests/outcome.py, so that where the kernel cannot run the program
the fixture is skipped, saying why, as the row's tests are."""
import unittest

import wine


class PrefixFixture(unittest.TestCase):

    def test_prefix(self):
        wine.prepare(wine.chosen())


if __name__ == "__main__":
    unittest.main()
