#!/usr/bin/env bash
# A private PulseAudio server for the tests, with the null sinks they play to.
#
#   eval "$(scripts/pulse-server.sh start)"   starts it, prints the exports
#   scripts/pulse-server.sh stop              stops the one the exports name
#
# Sinks: scripts/test-sinks.sh ("Pro 32" is s32le, a format we cannot play).
# norewinds=1 keeps the first milliseconds of each stream in a monitor capture.
#
# Shared memory is off: PulseAudio 16 aborts now and then when a client that
# played through shared memory goes while a monitor recording still holds its
# audio (an assertion in memblock_replace_import; seen in CI, and with pacat
# and parec started and killed in a loop). Without it the audio travels over
# the socket, which changes nothing the tests look at. Should the server end
# on its own all the same, it is started again on the same socket, so that one
# test fails (and is run again) rather than every one after it; stop reports
# each such end with its log.
set -euo pipefail
source "$(dirname "$0")/test-sinks.sh"
source "$(dirname "$0")/test-processes.sh"

# Runs the server in `dir` until the file "stopping" appears there; its pid is
# kept in "pid", and the log of each run that ended on its own in "ended.N".
supervise() {
  local dir=$1 runs=0
  while [[ ! -e "$dir/stopping" ]]; do
    XDG_RUNTIME_DIR="$dir/runtime" PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
      HOME="$dir" DBUS_SESSION_BUS_ADDRESS=disabled: \
      pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit \
      --use-pid-file=no --disable-shm=yes --log-target=file:"$dir/server.log" --log-level=info \
      </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/pid"
    wait $! || true
    [[ -e "$dir/stopping" ]] && break
    runs=$((runs + 1))
    mv "$dir/server.log" "$dir/ended.$runs" 2>/dev/null || true
    sleep 0.2
  done
}

start() {
  local dir
  dir=$(mktemp -d /tmp/quorvel-pulse.XXXXXX)
  mkdir -p "$dir/runtime" "$dir/state"
  {
    echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native"
    local entry
    for entry in "${TEST_SINKS[@]}"; do
      echo "load-module module-null-sink $(test_sink_args "$entry" | tr '\n' ' ')norewinds=1"
    done
    echo "set-default-sink $TEST_DEFAULT_SINK"
  } >"$dir/server.pa"
  setsid "$0" supervise "$dir" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/supervisor"
  for _ in $(seq 100); do
    if PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  if ! PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1; then
    echo "pulse-server: the server did not come up; its log:" >&2
    cat "$dir/server.log" >&2 || true
    QUORVEL_PULSE_DIR=$dir stop >/dev/null 2>&1
    exit 1
  fi
  echo "export PULSE_SERVER=unix:$dir/native QUORVEL_PULSE_DIR=$dir"
}

stop() {
  local dir=${QUORVEL_PULSE_DIR:-}
  [[ -n "$dir" && -f "$dir/supervisor" ]] || return 0
  touch "$dir/stopping"
  local log
  for log in "$dir"/ended.*; do
    [[ -e "$log" ]] || continue
    # Tests that failed with "Connection refused" or a lost device are
    # explained by this.
    echo "pulse-server: the server ended on its own and was started again; the end of its log:" >&2
    tail -n 40 "$log" >&2 || true
  done
  [[ -f "$dir/pid" ]] && stop_process "$(cat "$dir/pid")"
  stop_process "$(cat "$dir/supervisor")"
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  supervise) supervise "$2" ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
