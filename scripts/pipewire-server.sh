#!/usr/bin/env bash
# A private PipeWire server with its PulseAudio front end, for the tests that
# check the audio layer against PipeWire as well as against PulseAudio.
#
#   eval "$(scripts/pipewire-server.sh start)"   starts it, prints the exports
#   scripts/pipewire-server.sh stop              stops the one the exports name
#
# It carries the null sinks of scripts/test-sinks.sh, as pulse-server.sh
# does. PipeWire runs every null sink in 32-bit float whatever format was
# asked for; rates and channel counts are kept. Its session manager
# (WirePlumber) links streams to sinks and keeps the default sink; it needs a
# D-Bus session bus, so a private one is started too.
set -euo pipefail

source "$(dirname "$0")/test-sinks.sh"
source "$(dirname "$0")/test-processes.sh"

fail() {
  local dir=$1
  shift
  echo "pipewire-server: $*" >&2
  for log in "$dir"/*.log; do
    [[ -f "$log" ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  QUORVEL_PIPEWIRE_DIR=$dir stop
  exit 1
}

# Runs `check` (a command) up to 10 s, every 0.1 s, until it succeeds.
wait_for() {
  for _ in $(seq 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

start() {
  local dir
  dir=$(mktemp -d /tmp/quorvel-pipewire.XXXXXX)
  mkdir -p "$dir/runtime" "$dir/home"
  export XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home"
  local bus
  bus=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 \
    --address="unix:path=$dir/bus")
  echo "$bus" | sed -n 2p >"$dir/pids"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"

  local program
  for program in pipewire wireplumber pipewire-pulse; do
    setsid "$program" </dev/null >"$dir/$program.log" 2>&1 &
    echo $! >>"$dir/pids"
    # Each one connects to the one before it.
    if [[ $program == pipewire ]]; then
      wait_for test -S "$dir/runtime/pipewire-0" || fail "$dir" "pipewire did not come up"
    fi
  done

  export PULSE_SERVER="unix:$dir/runtime/pulse/native"
  wait_for pactl info || fail "$dir" "pipewire-pulse did not come up"

  local entry
  for entry in "${TEST_SINKS[@]}"; do
    local args
    mapfile -t args < <(test_sink_args "$entry")
    pactl load-module module-null-sink "${args[@]}" >/dev/null ||
      fail "$dir" "could not create the sink ${args[0]#sink_name=}"
  done
  # The session manager applies the default a moment after it is asked to.
  pactl set-default-sink "$TEST_DEFAULT_SINK" || fail "$dir" "could not set the default sink"
  wait_for bash -c "[[ \"\$(pactl get-default-sink)\" == $TEST_DEFAULT_SINK ]]" ||
    fail "$dir" "the default sink did not become $TEST_DEFAULT_SINK"
  echo "export PULSE_SERVER=$PULSE_SERVER QUORVEL_PIPEWIRE_DIR=$dir"
}

stop() {
  local dir=${QUORVEL_PIPEWIRE_DIR:-}
  [[ -n "$dir" && -d "$dir" ]] || return 0
  if [[ -f "$dir/pids" ]]; then
    local pid
    # The front end first, the bus last: each one's clients go before it.
    for pid in $(tac "$dir/pids"); do
      stop_process "$pid"
    done
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
