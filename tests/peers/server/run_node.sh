#!/bin/sh
# Runs a node peer script; reports the peer as unavailable (77) where node is missing.
command -v node >/dev/null 2>&1 || { echo "peer unavailable: node is not installed"; exit 77; }
exec node "$@"
