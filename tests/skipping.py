"""What a test program does when a tool or right it needs is missing.

It skips with the reason (exit 77, which ctest counts as skipped), except
in CI (CI=true), where scripts/deps.sh has installed every tool and the
tests run as root: there a skip would hide a missing install step, so the
test fails instead.
"""

import os

SKIP = 77


def in_ci():
    return os.environ.get("CI") == "true"


def skip(program, reason):
    """Prints why `program` cannot run and returns its exit code."""
    if in_ci():
        print("%s: FAIL: CI=true and %s" % (program, reason))
        return 1
    print("%s: skipped: %s" % (program, reason))
    return SKIP


def skip_case(case, reason):
    """The same for one unittest case."""
    if in_ci():
        case.fail("CI=true and " + reason)
    case.skipTest(reason)
