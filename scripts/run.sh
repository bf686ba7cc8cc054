#!/usr/bin/env bash
# Installs what the program needs, builds the program alone (not the tests,
# benchmarks or tools), and starts quorvel on its defaults: the
# window where there is a display, otherwise headless (listening over WiFi
# on port 47801 with 40 ms latency, playing into the default output device).
# Extra arguments go to quorvel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh program
QUORVEL_TARGETS=quorvel scripts/build.sh build -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF
if [[ $# -eq 0 && ( -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ) ]]; then
  echo "run: opening the window (display ${WAYLAND_DISPLAY:-$DISPLAY})" >&2
  exec build/quorvel
fi
if [[ $# -eq 0 ]]; then
  echo "run: no display, so starting headless (quorvel --headless); stop it with Ctrl+C" >&2
  exec build/quorvel --headless
fi
exec build/quorvel "$@"
