#!/usr/bin/env bash
# Times the run command from a fresh clone on a fresh machine, up to the
# window on the screen:
#   sudo bench/measure_fresh_run.sh [COMMIT]        default: HEAD
# The "machine" is a Debian 12 root (debootstrap, cached in
# $QUORVEL_FRESH_BASE, default /var/tmp/quorvel-fresh-base) holding what a
# new developer machine of ours has before anything of quorvel: the compiler,
# CMake, the test frameworks, Node.js, and an X server standing in for the
# desktop. Each run copies that root, clones the commit into it, starts
# `scripts/run.sh` and polls for a visible window titled "quorvel". It prints
# the seconds to the end of the package installation, to the end of the
# build and to the window; the run's output is kept in
# /var/tmp/quorvel-fresh-last.log. Needs root and Debian's mirror (apt, npm).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
commit=$(git rev-parse "${1:-HEAD}")
base=${QUORVEL_FRESH_BASE:-/var/tmp/quorvel-fresh-base}
work=$(mktemp -d /var/tmp/quorvel-fresh.XXXXXX)
root=$work/root

in_root() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

if [[ ! -f $base/.ready ]]; then
  command -v debootstrap >/dev/null || apt-get install -y -q -o DPkg::Lock::Timeout=600 debootstrap
  rm -rf "$base"
  echo "fresh: debootstrap into $base" >&2
  debootstrap --variant=minbase --include=xvfb,xdotool,ca-certificates,procps \
    bookworm "$base" http://deb.debian.org/debian >/dev/null
  # The same suites as this machine, updates and security included.
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    rm -f "$base/etc/apt/sources.list"
    cp /etc/apt/sources.list.d/debian.sources "$base/etc/apt/sources.list.d/"
  fi
  cp /etc/resolv.conf "$base/etc/resolv.conf"
  # This machine's own certificate authorities and npm settings: a new
  # machine of ours reaches the registries through the same gateway.
  if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
    cp /usr/local/share/ca-certificates/*.crt "$base/usr/local/share/ca-certificates/"
  fi
  [[ -f /root/.npmrc ]] && cp /root/.npmrc "$base/root/.npmrc"
  echo 'cafile=/etc/ssl/certs/ca-certificates.crt' >>"$base/root/.npmrc"
  # What a new machine already has (Debian's Node.js standing in for its 20).
  chroot "$base" /usr/bin/env DEBIAN_FRONTEND=noninteractive sh -c \
    'apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends \
       g++ make cmake git googletest libgtest-dev libgmock-dev libbenchmark-dev \
       clang-format clang-tidy cppcheck gdb valgrind nodejs npm >/dev/null && update-ca-certificates >/dev/null'
  touch "$base/.ready"
fi

mounted=()
cleanup() {
  [[ -f ${log:-} ]] && cp "$log" /var/tmp/quorvel-fresh-last.log
  # Everything that runs inside the copied machine (the program, its web
  # processes, the X server) goes with it.
  local proc
  for proc in /proc/[0-9]*; do
    [[ $(readlink "$proc/root" 2>/dev/null) == "$root" ]] && kill -9 "${proc#/proc/}" 2>/dev/null
  done
  sleep 1
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "fresh: copying the machine" >&2
cp -a "$base" "$root"
for m in proc sys dev dev/pts; do
  mount --bind "/$m" "$root/$m"
  mounted+=("$root/$m")
done
mount -t tmpfs tmpfs "$root/dev/shm" && mounted+=("$root/dev/shm")
git clone -q --no-local "$repo" "$root/root/quorvel"
git -C "$root/root/quorvel" checkout -q "$commit"

display=:$((RANDOM % 200 + 300))
in_root Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
sleep 1

log=$work/run.log
start=$(date +%s.%N)
elapsed() { awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { printf "%.1f", a - b }'; }
# Each line of the run's output, stamped with the seconds since the start.
(in_root DISPLAY="$display" XDG_RUNTIME_DIR=/tmp sh -c 'cd /root/quorvel && exec scripts/run.sh' 2>&1 |
  while IFS= read -r line; do printf '%8s %s\n' "$(elapsed)" "$line"; done >"$log") &
runner=$!

window=
while kill -0 "$runner" 2>/dev/null; do
  if in_root DISPLAY="$display" xdotool search --onlyvisible --name '^quorvel$' >/dev/null 2>&1; then
    window=$(elapsed)
    break
  fi
  sleep 0.5
done

installed=$(grep -m1 -E '^ *[0-9.]+ (\[|-- )' "$log" | awk '{print $1}' || true)
built=$(grep -m1 'run: opening the window' "$log" | awk '{print $1}' || true)
echo "commit $commit"
echo "packages installed after: ${installed:-?} s (first build line)"
echo "build finished after:     ${built:-?} s"
echo "window on the screen at:  ${window:-never} s"
if [[ -z $window ]]; then
  echo "the run's whole output: /var/tmp/quorvel-fresh-last.log" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
