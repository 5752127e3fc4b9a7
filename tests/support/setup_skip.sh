# Sourced by shell scripts of the tests, for a tool or package that scripts/setup installs:
# `not_installed WHAT` ends the script skipped (exit 77) on a developer's machine and failed
# (exit 1) where CI is set, since setup has run there and a missing one means a broken
# set-up. The rule of setup_skip.h, for shell scripts.
setup_required() { [ -n "${CI:-}" ]; }

not_installed() {
  if setup_required; then
    echo "$1 is missing, though scripts/setup installs it (CI is set)"
    exit 1
  fi
  echo "skipped: $1 is missing (scripts/setup installs it)"
  exit 77
}
