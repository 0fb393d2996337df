"""How the harness's Python commands read their command lines: argparse, with
--help, and a wrong argument answered by one line (the usage, then what was
wrong) and exit code 2."""
import argparse
import sys

import facts


class Parser(argparse.ArgumentParser):

    def error(self, message):
        usage = " ".join(self.format_usage().split())
        print(f"{usage}: {message}", file=sys.stderr)
        sys.exit(facts.Exit.USAGE)
