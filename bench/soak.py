"""Soak: the headless host plays a phone's tone for a long time over a
network with loss, reordering and jitter (quorvel-phone's simulation, 20 ms
Opus frames, 50 packets per second), while this script records the sink's
monitor and looks at each minute as it comes (nothing is kept, so an hour
needs no memory here). Per minute it prints the host's resident memory, its
peak, the worker's CPU time and the dropouts heard in the sink (runs of
5 ms under 30 % of the tone's level: what an underrun or a failed
concealment sounds like); at the end the phone's own count of frames it
dropped, duplicated and reordered, which the host had to conceal or sort.

    bench/soak.sh [MINUTES] [BUILD_DIR]      (default 60 minutes, build)

Not part of the test suite. Runs inside tests/netns-run (bench/soak.sh does
that) against a private PulseAudio server unless PULSE_SERVER is set.
"""
from __future__ import annotations

import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

SINK = harness.CABLE_INPUT
PORT = 47801
PHONE_ARGS = ["--tone", "440", "--loss", "2", "--reorder", "2", "--duplicate", "1",
              "--jitter-ms", "15", "--seed", "7"]


class MinuteReader:
    """parec on the sink's monitor; hands each minute of mono to `on_minute`."""

    def __init__(self, on_minute):
        self.on_minute = on_minute
        self.proc = subprocess.Popen(
            ["parec", f"--device={SINK.name}.monitor", "--format=float32le",
             f"--rate={SINK.rate}", f"--channels={SINK.channels}", "--latency-msec=20", "--raw"],
            stdout=subprocess.PIPE)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        minute_bytes = 60 * SINK.rate * SINK.channels * 4
        pending = bytearray()
        while True:
            chunk = self.proc.stdout.read1(1 << 16)
            if not chunk:
                break
            pending += chunk
            while len(pending) >= minute_bytes:
                block = np.frombuffer(bytes(pending[:minute_bytes]), dtype="<f4")
                del pending[:minute_bytes]
                self.on_minute(block.reshape(-1, SINK.channels)[:, 0])

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    harness.require_pulse_server()
    rows = []
    started = time.monotonic()
    with harness.Host(port=PORT) as host:
        host.wait_ready()

        def on_minute(mono):
            gaps = harness.find_gaps(mono, SINK.rate)
            rows.append((time.monotonic() - started, harness.vm_rss_kib(host.pid),
                         harness.vm_hwm_kib(host.pid),
                         harness.thread_cpu_seconds(host.pid, "quorvel-receiver"), len(gaps),
                         sum(g.length_s for g in gaps), float(np.sqrt(np.mean(mono ** 2)))))
            t, rss, hwm, cpu, n, lost, level = rows[-1]
            print(f"{t / 60:6.1f} min  RSS {rss:6d} KiB  peak {hwm:6d} KiB  worker CPU {cpu:7.2f} s"
                  f"  dropouts {n:3d} ({lost * 1000:5.0f} ms)  level {level:.3f}", flush=True)

        reader = MinuteReader(on_minute)
        phone = harness.start_phone("--port", PORT, "--duration", minutes * 60, *PHONE_ARGS)
        _, phone_err = phone.communicate()
        time.sleep(1)
        reader.stop()
        rss_end = harness.vm_rss_kib(host.pid)
        assert host.stop() == 0, host.stderr_text()
    print("phone:", phone_err.strip().splitlines()[-1] if phone_err.strip() else "(nothing)")
    if rows:
        first_rss = rows[0][1]
        print(f"RSS after the first minute {first_rss} KiB, at the end {rss_end} KiB "
              f"({rss_end - first_rss:+d} KiB); dropouts in all {sum(r[4] for r in rows)} "
              f"({sum(r[5] for r in rows) * 1000:.0f} ms) over {len(rows)} minutes")
    errors = host.payloads("receiver-error")
    print("receiver errors:", errors or "none")


if __name__ == "__main__":
    main()
