# Sourced by the test server scripts: the servers run in the background,
# orphaned once their start script ends, and whoever adopts them may not reap
# them, so a server that has ended can linger as a zombie that `kill -0`
# still finds.

# Whether process `pid` exists and has not ended.
process_running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The state follows the command name, which is in parentheses.
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

# Sends SIGTERM to `pid` and waits up to 5 s for it to end.
stop_process() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do
    process_running "$1" || return 0
    sleep 0.1
  done
}
