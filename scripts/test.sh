#!/usr/bin/env bash
# Installs what is missing, builds (plain, ASan+UBSan, TSan), starts the
# services the tests need and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh

echo "== format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# The test trees are unity builds (batches of 16 files): on two cores they
# build in about half the time. The release tree stays file by file, as
# users and packagers build it, so a file that leans on another's includes
# still fails here.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)
# The trees carry line tables only: all a report's stack needs (nothing here
# reads variables from the debugging information), and on two cores they
# then build in three quarters of the time.
line_tables=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
scripts/build.sh build "${line_tables[@]}" "${unity[@]}"
QUORVEL_TARGETS="unit_tests pulse_tests stress_tests" scripts/build.sh build-asan -DQUORVEL_SANITIZE=address \
  -DQUORVEL_BENCH=OFF "${line_tables[@]}" "${unity[@]}"
# The usual build of users and packagers, with warnings as errors here.
# Configured as the run command does, without the test frameworks.
QUORVEL_TARGETS="quorvel_core quorvel" scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release \
  -DQUORVEL_BENCH=OFF -DQUORVEL_TESTS=OFF
QUORVEL_TARGETS=unit_tests scripts/build.sh build-tsan -DQUORVEL_SANITIZE=thread -DQUORVEL_BENCH=OFF \
  "${line_tables[@]}" "${unity[@]}"

eval "$(scripts/pulse-server.sh start)"
trap 'scripts/pulse-server.sh stop' EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

failed=()
# Runs one stage; a failure is remembered and the stages after it still run.
stage() {
  local name=$1
  shift
  "$@" || failed+=("$name")
}
# A CTest stage; its failed tests are named in the summary (read now: the
# next stage on the same tree overwrites the list).
ctest_stage() {
  local name=$1 tree=$2 list=$2/Testing/Temporary/LastTestsFailed.log test
  shift 2
  ctest --test-dir "$tree" --output-on-failure "$@" && return 0
  failed+=("$name")
  if [[ -f $list ]]; then
    while read -r test; do failed+=("  ${test#*:}"); done <"$list"
  fi
}
windows_stage() {
  # Line tables here too (the packages are stripped anyway); a unity build
  # is not: the Windows headers' macros (interface, near...) would reach
  # every file after them.
  scripts/build-windows.sh build-windows "${line_tables[@]}" && scripts/package-windows.sh &&
    scripts/test-windows.sh build-windows build
}

# No test is run twice, except the end-to-end files labelled "capture" in
# tests/CMakeLists.txt: sound recorded from a live audio server can drop a few
# milliseconds when the machine stalls, and a real fault fails twice. A
# sanitizer report that comes only sometimes must fail the run.
echo "== ASan+UBSan: unit and audio-server tests"
ctest_stage asan build-asan -LE "e2e|ui"
echo "== TSan: unit tests"
ctest_stage tsan build-tsan -L unit
echo "== all tests"
ctest_stage all build -LE capture
echo "== tests that capture sound from the audio server (a failure is run once more)"
ctest_stage capture build -L capture --repeat until-pass:2
echo "== Windows: cross-build with mingw-w64, tests under Wine"
stage windows windows_stage
echo "== fuzzing, 20 s per target (longer runs: scripts/fuzz.sh TARGET SECONDS)"
stage fuzzing env QUORVEL_FUZZ_DIR=build-fuzz scripts/fuzz.sh all 20
# Repeated at the end, where a log cut to its last lines still shows it.
if ((${#failed[@]} > 0)); then
  echo "== failed:"
  printf '   %s\n' "${failed[@]}"
  exit 1
fi
echo "== every stage passed"
