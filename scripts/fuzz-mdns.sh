#!/usr/bin/env bash
# The mDNS packet fuzzer; see scripts/fuzz.sh.
#   scripts/fuzz-mdns.sh [SECONDS [libFuzzer options...]]     default 300 s
exec "$(dirname "$0")/fuzz.sh" mdns_packet "$@"
