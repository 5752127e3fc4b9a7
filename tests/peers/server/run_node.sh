#!/bin/sh
# Runs a node peer script; without node it ends as tests/support/setup_skip.sh says.
. "$(dirname "$0")/../../support/setup_skip.sh"
command -v node >/dev/null 2>&1 || not_installed node
exec node "$@"
