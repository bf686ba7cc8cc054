#!/usr/bin/env bash
# Builds the mDNS packet fuzzer (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, clang 14) and runs it.
#   scripts/fuzz-mdns.sh [SECONDS [libFuzzer options...]]     default 300 s
# The build, the corpus and any crash files go to build-fuzz-mdns/. The
# corpus is kept between runs; it starts from packets that python-zeroconf
# writes (queries, probes, responses).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
shift || true
out=build-fuzz-mdns
mkdir -p "$out/corpus" "$out/crashes"

sources=(
  tests/fuzz/mdns_packet_fuzz.cpp
  src/platform/mdns/dns_name.cpp src/platform/mdns/dns_message.cpp
  src/platform/mdns/dns_parser.cpp src/platform/mdns/dns_writer.cpp
  src/platform/mdns/service_records.cpp src/platform/mdns/engine.cpp
  src/platform/mdns/network_interfaces.cpp src/platform/os/utf8.cpp src/common/os_error.cpp
)
clang++-14 -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc "${sources[@]}" -o "$out/mdns_packet_fuzz"

if [[ -z "$(ls -A "$out/corpus")" ]]; then
  /usr/bin/python3 - "$out/corpus" <<'PY'
import socket, sys
from pathlib import Path
from zeroconf import DNSOutgoing, DNSQuestion, DNSPointer, DNSService, DNSText, DNSAddress, DNSNsec
from zeroconf.const import (_CLASS_IN, _FLAGS_QR_QUERY, _FLAGS_QR_RESPONSE, _FLAGS_AA, _TYPE_PTR,
                            _TYPE_SRV, _TYPE_TXT, _TYPE_A, _TYPE_AAAA, _TYPE_ANY, _TYPE_NSEC)
out_dir = Path(sys.argv[1])
t, inst, host = "_quorvel._tcp.local.", "quorvel on Lab_PC._quorvel._tcp.local.", "quorvel-Lab-PC.local."
ptr = DNSPointer(t, _TYPE_PTR, _CLASS_IN, 4500, inst)
srv = DNSService(inst, _TYPE_SRV, _CLASS_IN, 120, 0, 0, 47801, host)
txt = DNSText(inst, _TYPE_TXT, _CLASS_IN, 4500, b"\x03v=1\x09proto=udp")
a = DNSAddress(host, _TYPE_A, _CLASS_IN, 120, socket.inet_aton("10.99.0.1"))
nsec = DNSNsec(host, _TYPE_NSEC, _CLASS_IN, 120, host, [_TYPE_A])
packets = []
q = DNSOutgoing(_FLAGS_QR_QUERY); q.add_question(DNSQuestion(t, _TYPE_PTR, _CLASS_IN)); q.add_answer_at_time(ptr, 0); packets.append(q)
q = DNSOutgoing(_FLAGS_QR_QUERY); q.add_question(DNSQuestion(inst, _TYPE_ANY, _CLASS_IN)); q.add_question(DNSQuestion(host, _TYPE_ANY, _CLASS_IN)); q.add_authorative_answer(srv); q.add_authorative_answer(a); packets.append(q)
q = DNSOutgoing(_FLAGS_QR_QUERY, multicast=False, id_=77); q.add_question(DNSQuestion(host, _TYPE_AAAA, _CLASS_IN)); packets.append(q)
r = DNSOutgoing(_FLAGS_QR_RESPONSE | _FLAGS_AA)
for rec in (ptr, srv, txt, a): r.add_answer_at_time(rec, 0)
r.add_additional_answer(nsec); packets.append(r)
n = 0
for message in packets:
    for packet in message.packets():
        (out_dir / f"seed-{n}").write_bytes(packet); n += 1
PY
fi

"$out/mdns_packet_fuzz" "$out/corpus" -artifact_prefix="$out/crashes/" -max_total_time="$seconds" \
  -max_len=9000 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$@"
