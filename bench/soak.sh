#!/usr/bin/env bash
# The soak run (bench/soak.py): the headless host for MINUTES (default 60)
# at 50 packets/s with loss, reordering and jitter. Not part of the suite.
#   bench/soak.sh [MINUTES] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${QUORVEL_NETNS:-}" != 1 ]]; then exec tests/netns-run "$0" "$@"; fi
minutes=${1:-60}
export QUORVEL_BIN_DIR=$(realpath "${2:-build}")
exec /usr/bin/python3 bench/soak.py "$minutes"
