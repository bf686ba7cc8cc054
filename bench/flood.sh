#!/usr/bin/env bash
# Forged sealed packets against a paired phone (bench/flood.py).
#   bench/flood.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${QUORVEL_NETNS:-}" != 1 ]]; then exec tests/netns-run "$0" "$@"; fi
export QUORVEL_BIN_DIR=$(realpath "${1:-build}")
exec /usr/bin/python3 bench/flood.py
