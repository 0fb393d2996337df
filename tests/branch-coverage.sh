#!/usr/bin/env bash
# Runs the host tests afresh and fails unless they take every branch of the
# program's own code (app/ and glcontext/), naming the lines of those not taken.
#
#   branch-coverage.sh SOURCE-DIR BUILD-DIR TEST-PROGRAM
set -euo pipefail
source_dir=$1
build_dir=$2
tests=$3

# Counts from earlier runs would hide a branch that these tests no longer take.
find "$build_dir" -name '*.gcda' -delete
"$tests" >/dev/null
cd "$source_dir"
# The counts are looked for in the build alone: the rest of the tree may hold
# a cache whose Wine prefixes link to / (their drive Z:).
gcovr --root "$source_dir" --object-directory "$build_dir" \
    --filter 'app/' --filter 'glcontext/' \
    --exclude-unreachable-branches --exclude-throw-branches \
    --branches --txt - --fail-under-branch 100 "$build_dir"
