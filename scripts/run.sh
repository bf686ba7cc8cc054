#!/usr/bin/env bash
# Installs what is missing, builds, and starts the host on its defaults:
# listening over WiFi on port 47801 with 40 ms latency, playing into the
# default output device. Extra arguments go to quorvel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh
scripts/build.sh build
exec build/quorvel --headless "$@"
