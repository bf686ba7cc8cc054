#!/usr/bin/env bash
# Builds one libFuzzer target (clang 14, AddressSanitizer + UndefinedBehavior-
# Sanitizer) and runs it for a given time:
#   scripts/fuzz.sh TARGET [SECONDS [libFuzzer options...]]     default 300 s
# TARGET: datagram, usb_stream, command_args or mdns_packet; "all" runs each
# in turn for SECONDS. The build tree is $QUORVEL_FUZZ_DIR (default
# build-fuzz); the working corpus and any crash files go to
# <tree>/fuzz/<target>/, the corpus starting from tests/fuzz/corpus/<target>
# and kept between runs. Runs inside tests/netns-run: the targets open
# loopback ports.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS [libFuzzer options...]]}
seconds=${2:-300}
shift $(($# < 2 ? $# : 2))
dir=${QUORVEL_FUZZ_DIR:-build-fuzz}
all=(datagram usb_stream command_args mdns_packet)

if [[ "$target" == all ]]; then
  for t in "${all[@]}"; do "$0" "$t" "$seconds" "$@"; done
  exit 0
fi
[[ " ${all[*]} " == *" $target "* ]] || { echo "fuzz.sh: no target '$target' (${all[*]})" >&2; exit 2; }

# Line tables are all a crash report's stack needs, and a unity build of
# the core the targets link builds in about half the time.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 \
  -DQUORVEL_WERROR=ON -DQUORVEL_SANITIZE=address -DQUORVEL_FUZZ=ON -DQUORVEL_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${target}_fuzz"

work="$dir/fuzz/$target"
mkdir -p "$work/corpus" "$work/crashes"
cp -n tests/fuzz/corpus/"$target"/* "$work/corpus/"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== fuzzing $target for $seconds s"
tests/netns-run "$dir/tests/fuzz/${target}_fuzz" "$work/corpus" -artifact_prefix="$work/crashes/" \
  -max_total_time="$seconds" -max_len=9000 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$@"
