"""Forged sealed packets against a paired phone.

The headless host runs with pairing required; quorvel-phone, holding the
run's link, plays a 440 Hz tone (Opus, 20 ms frames) while SENDERS sockets
send forged sealed packets (the length of a real one, a random nonce, a
wrong key's tag: random bytes) as fast as this script can, in steps of
rising target rate. Per step it prints the forged rate reached, the worker
thread's CPU time per forged packet (from /proc, 10 ms ticks, so long steps)
and the dropouts heard in the sink; the first step with dropouts is the rate
at which the phone starts to suffer.

    bench/flood.sh [BUILD_DIR]       (FLOOD_STEP_SECONDS, default 5)
"""
from __future__ import annotations

import os
import socket
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

PORT = 47801
SENDERS = 4
FORGED_BYTES = 12 + 8 + 80 + 16  # nonce, frame of a 20 ms Opus packet at 32 kbit/s, tag
# Per second, all senders together; None: the phone alone (the baseline);
# 0: as fast as the senders can.
RATES = [None, 5_000, 20_000, 50_000, 100_000, 0]
STEP = float(os.environ.get("FLOOD_STEP_SECONDS", "5"))


def flood(rate, seconds, counter):
    """SENDERS threads, each sending rate / SENDERS packets per second (or as
    many as it can); adds what was sent to counter[0]."""
    stop_at = time.monotonic() + seconds
    lock = threading.Lock()

    def sender(index):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((f"127.0.0.{10 + index}", 0))
        sent, start = 0, time.monotonic()
        per_thread = rate / SENDERS if rate else 0
        while (now := time.monotonic()) < stop_at:
            if per_thread and sent > per_thread * (now - start):
                time.sleep(0.0005)
                continue
            for _ in range(32):
                s.sendto(os.urandom(FORGED_BYTES), ("127.0.0.1", PORT))
            sent += 32
        with lock:
            counter[0] += sent

    threads = [threading.Thread(target=sender, args=(i,)) for i in range(SENDERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main():
    harness.require_pulse_server()
    total = len(RATES) * STEP + 4
    with harness.MonitorCapture(harness.CABLE_INPUT) as capture, \
            harness.Host(port=PORT, secure=True) as host:
        link = host.wait_for("pairing", timeout=10).payload["link"]
        host.wait_ready()
        phone = harness.start_phone("--link", link, "--port", PORT, "--tone", 440,
                                    "--duration", total)
        time.sleep(2)
        print(f"{'target/s':>9} {'forged/s':>9} {'worker µs/forged':>17} {'dropouts':>9}")
        for rate in RATES:
            counter = [0]
            mark = capture.frames_recorded()
            cpu_before = harness.thread_cpu_seconds(host.pid, "quorvel-receiver")
            started = time.monotonic()
            if rate is None:
                time.sleep(STEP)
            else:
                flood(rate, STEP, counter)
            elapsed = time.monotonic() - started
            cpu = harness.thread_cpu_seconds(host.pid, "quorvel-receiver") - cpu_before
            gaps = harness.find_gaps(capture.snapshot()[mark:, 0], harness.CABLE_INPUT.rate)
            per = f"{cpu / counter[0] * 1e6:17.2f}" if counter[0] else f"{'-':>17}"
            label = "none" if rate is None else (rate or "max")
            print(f"{label!s:>9} {counter[0] / elapsed:9.0f} {per} {len(gaps):9d}"
                  f"  (worker {cpu:.2f} s CPU in {elapsed:.1f} s)", flush=True)
        phone.wait()
        assert host.stop() == 0, host.stderr_text()


if __name__ == "__main__":
    main()
