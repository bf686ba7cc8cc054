#!/usr/bin/env bash
# A private PulseAudio server for the tests, with the null sinks they play to.
#
#   eval "$(scripts/pulse-server.sh start)"   starts it, prints the exports
#   scripts/pulse-server.sh stop              stops the one the exports name
#
# Sinks: scripts/test-sinks.sh ("Pro 32" is s32le, a format we cannot play).
# norewinds=1 keeps the first milliseconds of each stream in a monitor capture.
set -euo pipefail
source "$(dirname "$0")/test-sinks.sh"
source "$(dirname "$0")/test-processes.sh"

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
  XDG_RUNTIME_DIR="$dir/runtime" PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
    HOME="$dir" DBUS_SESSION_BUS_ADDRESS=disabled: \
    setsid pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit \
    --use-pid-file=no --log-target=file:"$dir/server.log" --log-level=info \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 100); do
    if PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  if ! PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1; then
    echo "pulse-server: the server did not come up; its log:" >&2
    cat "$dir/server.log" >&2 || true
    exit 1
  fi
  echo "export PULSE_SERVER=unix:$dir/native QUORVEL_PULSE_DIR=$dir"
}

stop() {
  local dir=${QUORVEL_PULSE_DIR:-}
  [[ -n "$dir" && -f "$dir/pid" ]] || return 0
  local pid
  pid=$(cat "$dir/pid")
  if ! process_running "$pid"; then
    # Tests that failed with "Connection refused" are explained by this.
    echo "pulse-server: the server had ended before the tests were done; the end of its log:" >&2
    tail -n 40 "$dir/server.log" >&2 || true
  fi
  stop_process "$pid"
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
