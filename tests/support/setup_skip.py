"""Ends a peer script whose tool or package, installed by scripts/setup, is missing: skipped
(exit 77) on a developer's machine, failed (exit 1) where CI is set, since setup has run there
and a missing one means a broken set-up. The rule of setup_skip.h, for Python peers; skips for
what setup cannot provide exit 77 themselves."""
import os
import sys


def setup_required():
    return bool(os.environ.get("CI"))


def not_installed(what):
    if setup_required():
        print(f"{what} is missing, though scripts/setup installs it (CI is set)")
        sys.exit(1)
    print(f"skipped: {what} is missing (scripts/setup installs it)")
    sys.exit(77)
