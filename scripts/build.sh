#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [DIR [cmake options...]]     default DIR: build
# QUORVEL_TARGETS (space-separated) limits what is built.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
# The tests and benchmarks are built unless an option below says otherwise
# (a tree configured once without them gets them back).
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON -DQUORVEL_TESTS=ON \
  -DQUORVEL_BENCH=ON "$@" >/dev/null
targets=()
for t in ${QUORVEL_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
