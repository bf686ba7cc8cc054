#!/usr/bin/env bash
# Measures the headless host while it receives a phone's audio:
#   - CPU time of the worker thread "quorvel-receiver" (utime + stime from
#     /proc/<pid>/task/*/stat) over SECONDS of 50 packets per second; those
#     count in clock ticks (10 ms), so the thread's on-CPU time from
#     /proc/<pid>/task/*/schedstat (nanoseconds) is shown beside them;
#   - the peak resident set size (VmHWM) of the process while it runs.
# Each mode (Opus, raw PCM, sealed Opus on the default 44.1 kHz sink, so Opus
# is converted to 44.1 kHz; Opus on the 48 kHz "Studio Float", no conversion)
# gets a fresh host.
#
#   bench/measure_headless.sh [BUILD_DIR]     (default: build)
#   MEASURE_SECONDS=N                          length of each run (default 10)
#
# It runs itself inside a fresh network namespace (tests/netns-run) and starts
# a private PulseAudio server unless PULSE_SERVER is already set. The host
# plays into the default sink of that server ("CABLE Input", 44.1 kHz).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${QUORVEL_NETNS:-}" != 1 ]]; then exec tests/netns-run "$0" "$@"; fi

bin_dir=$(realpath "${1:-build}")
seconds=${MEASURE_SECONDS:-10}
host_bin="$bin_dir/quorvel"
phone_bin="$bin_dir/tools/quorvel-phone"
port=47801
for f in "$host_bin" "$phone_bin"; do
  [[ -x "$f" ]] || { echo "measure_headless: $f is missing; build quorvel and quorvel-phone" >&2; exit 2; }
done

own_pulse=0
if [[ -z "${PULSE_SERVER:-}" ]]; then
  eval "$(scripts/pulse-server.sh start)"
  own_pulse=1
fi

work=$(mktemp -d /tmp/quorvel-measure.XXXXXX)
host_pid=
cleanup_host() {
  if [[ -n "$host_pid" ]] && kill -0 "$host_pid" 2>/dev/null; then
    kill -INT "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  host_pid=
}
finish() {
  cleanup_host
  rm -rf "$work"
  if ((own_pulse)); then scripts/pulse-server.sh stop; fi
}
trap finish EXIT

# The kernel keeps 15 characters of a thread's name: "quorvel-receiver"
# shows as "quorvel-receive".
worker_name=quorvel-receiver
worker_comm=${worker_name:0:15}

# utime + stime of the named threads of a process, in clock ticks.
thread_ticks() {
  local pid=$1 name=$2 total=0 stat comm rest
  for stat in /proc/"$pid"/task/*/stat; do
    stat=$(cat "$stat" 2>/dev/null) || continue
    comm=${stat#*(}
    comm=${comm%)*}
    [[ "$comm" == "$name" ]] || continue
    rest=${stat##*) }
    # After the name: state is field 3 of stat, utime 14 and stime 15.
    read -r -a fields <<<"$rest"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

# On-CPU nanoseconds of the named threads of a process (schedstat field 1).
thread_ns() {
  local pid=$1 name=$2 total=0 task comm ns
  for task in /proc/"$pid"/task/*; do
    comm=$(cat "$task/comm" 2>/dev/null) || continue
    [[ "$comm" == "$name" ]] || continue
    read -r ns _ <"$task/schedstat" || continue
    total=$((total + ns))
  done
  echo "$total"
}

status_kib() { awk -v key="$2:" '$1 == key { print $2 }' /proc/"$1"/status; }

udp_bound() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" 'FNR > 1 && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' /proc/net/udp /proc/net/udp6
}

measure() {
  local label=$1 host_args=$2 phone_args=$3
  : >"$work/events"
  # shellcheck disable=SC2086
  "$host_bin" --headless --port "$port" $host_args >"$work/events" 2>"$work/stderr" &
  host_pid=$!
  for _ in $(seq 200); do
    grep -q '"receiver-status"' "$work/events" && udp_bound "$port" && break
    kill -0 "$host_pid" 2>/dev/null || { echo "$label: the host ended: $(cat "$work/stderr")" >&2; exit 1; }
    sleep 0.05
  done
  udp_bound "$port" || { echo "$label: the host did not open port $port" >&2; exit 1; }
  local link=""
  if [[ "$host_args" == *--secure* ]]; then
    link=$(/usr/bin/python3 -c '
import json, sys
for line in open(sys.argv[1]):
    try:
        event = json.loads(line)
    except ValueError:
        continue
    if event.get("event") == "pairing":
        print(event["payload"]["link"])
        break' "$work/events")
    [[ -n "$link" ]] || { echo "$label: no pairing link among the events" >&2; exit 1; }
  fi
  local tck before after before_ns after_ns rss_idle hwm
  tck=$(getconf CLK_TCK)
  rss_idle=$(status_kib "$host_pid" VmRSS)
  before=$(thread_ticks "$host_pid" "$worker_comm")
  before_ns=$(thread_ns "$host_pid" "$worker_comm")
  # shellcheck disable=SC2086
  "$phone_bin" --quiet --port "$port" --duration "$seconds" $phone_args ${link:+--link "$link"} \
    2>"$work/phone"
  after=$(thread_ticks "$host_pid" "$worker_comm")
  after_ns=$(thread_ns "$host_pid" "$worker_comm")
  hwm=$(status_kib "$host_pid" VmHWM)
  local rss_end
  rss_end=$(status_kib "$host_pid" VmRSS)
  cleanup_host
  local cpu on_cpu
  cpu=$(awk -v t=$((after - before)) -v hz="$tck" 'BEGIN { printf "%.2f", t / hz }')
  on_cpu=$(awk -v n=$((after_ns - before_ns)) 'BEGIN { printf "%.4f", n / 1e9 }')
  printf '%-12s worker utime+stime %5s s, on-CPU %7s s over %s s (%s %% of one core, %s us per packet)\n' \
    "$label" "$cpu" "$on_cpu" "$seconds" \
    "$(awk -v c="$on_cpu" -v s="$seconds" 'BEGIN { printf "%.3f", 100 * c / s }')" \
    "$(awk -v c="$on_cpu" -v s="$seconds" 'BEGIN { printf "%.1f", 1e6 * c / (50 * s) }')"
  printf '%-12s RSS idle %s KiB, at the end %s KiB, peak (VmHWM) %s KiB\n' "" "$rss_idle" "$rss_end" "$hwm"
  echo "             phone: $(tail -n1 "$work/phone" | sed 's/^quorvel-phone: //')"
}

echo "quorvel --headless, 50 packets/s (20 ms frames) for $seconds s; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
measure "Opus" "" ""
measure "PCM 48 kHz" "--pcm" "--pcm --rate 48000"
measure "sealed Opus" "--secure" ""
measure "Opus 48 kHz" "--device Studio" ""
