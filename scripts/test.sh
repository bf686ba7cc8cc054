#!/usr/bin/env bash
# Installs what is missing, builds (plain, ASan+UBSan, TSan), starts the
# services the tests need and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh

echo "== format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

scripts/build.sh build
QUORVEL_TARGETS="unit_tests pulse_tests stress_tests" scripts/build.sh build-asan -DQUORVEL_SANITIZE=address -DQUORVEL_BENCH=OFF
# The usual build of users and packagers, with warnings as errors here.
QUORVEL_TARGETS="quorvel_core quorvel" scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=OFF
QUORVEL_TARGETS=unit_tests scripts/build.sh build-tsan -DQUORVEL_SANITIZE=thread -DQUORVEL_BENCH=OFF

eval "$(scripts/pulse-server.sh start)"
trap 'scripts/pulse-server.sh stop' EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

status=0
# No test is run twice, except the end-to-end files labelled "capture" in
# tests/CMakeLists.txt: sound recorded from a live audio server can drop a few
# milliseconds when the machine stalls, and a real fault fails twice. A
# sanitizer report that comes only sometimes must fail the run.
echo "== ASan+UBSan: unit and audio-server tests"
ctest --test-dir build-asan --output-on-failure -LE "e2e|ui" || status=1
echo "== TSan: unit tests"
ctest --test-dir build-tsan --output-on-failure -L unit || status=1
echo "== all tests"
ctest --test-dir build --output-on-failure -LE capture || status=1
echo "== tests that capture sound from the audio server (a failure is run once more)"
ctest --test-dir build --output-on-failure -L capture --repeat until-pass:2 || status=1
echo "== Windows: cross-build with mingw-w64, tests under Wine"
{ scripts/build-windows.sh && scripts/test-windows.sh build-windows build; } || status=1
echo "== fuzzing, 60 s per target"
QUORVEL_FUZZ_DIR=build-fuzz scripts/fuzz.sh all 60 || status=1
exit $status
