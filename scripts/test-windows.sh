#!/usr/bin/env bash
# The Windows stage, under Wine, in a network namespace of its own:
#   scripts/test-windows.sh [WINDOWS_DIR [LINUX_DIR]]   defaults: build-windows build
# Runs the Windows unit tests (CTest's emulator is wine64) and the
# end-to-end tests of quorvel.exe against a private PulseAudio server, with
# the Linux tree's quorvel-phone as the phone, and the installer and zip.
# Build both trees and the packages first (scripts/build-windows.sh,
# scripts/package-windows.sh, scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
windows_dir=$(realpath "${1:-build-windows}")
linux_dir=$(realpath "${2:-build}")

# A fresh prefix each time: nothing of an earlier run, or of the user's own
# Wine, can change what is tested.
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
# Wine would mirror the Start-menu shortcuts that the installer tests make
# into this machine's own application menu.
export WINEDLLOVERRIDES=winemenubuilder.exe=d
started_pulse=no
cleanup() {
  WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
  [[ $started_pulse == yes ]] && scripts/pulse-server.sh stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
if [[ -z ${PULSE_SERVER:-} ]]; then
  eval "$(scripts/pulse-server.sh start)"
  started_pulse=yes
fi

# Everything Wine starts, the wineserver first, lives in the namespace.
exec_in_namespace() {
  tests/netns-run bash -c '
    set -euo pipefail
    /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
    # There is no X server here; the null display driver of Wine still lets
    # programs make windows (a test brings one forward). The desktop that
    # wineboot started picks its driver once, so it starts anew.
    /usr/lib/wine/wine64 reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f \
      >/dev/null 2>&1
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    /usr/lib/wine/wineserver -w
    status=0
    echo "== Windows unit tests under Wine"
    ctest --test-dir "$1" --output-on-failure -j2 || status=1
    echo "== Windows end-to-end tests under Wine"
    e2e() {
      QUORVEL_BIN_DIR="$2" QUORVEL_WINDOWS_BIN_DIR="$1" /usr/bin/python3 -m pytest -q \
        -p no:cacheprovider "$3"
    }
    # As in the Linux stages, only a file that records sound from the audio
    # server is run once more after a failure: a stall of this machine can
    # drop a few milliseconds there, and a real fault fails twice.
    for file in tests/windows/e2e/test_*.py; do
      e2e "$1" "$2" "$file" && continue
      if grep -qE "MonitorCapture|SourceCapture" "$file"; then
        echo "== $file records sound: once more"
        e2e "$1" "$2" "$file" && continue
      fi
      status=1
    done
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    exit $status' windows-stage "$windows_dir" "$linux_dir"
}
exec_in_namespace
