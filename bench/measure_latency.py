#!/usr/bin/env python3
"""The latency a user hears, from the phone's send to sound on the sink, at
the playout depths a user picks, against the depth configured.

    tests/netns-run /usr/bin/python3 bench/measure_latency.py [BUILD_DIR] [RUNS]

Needs a PulseAudio server with the test sinks (PULSE_SERVER;
scripts/pulse-server.sh starts one). For each depth (20, 40 and 80 ms) it
starts the headless host RUNS times (default 3) into "cable in" and lets
`quorvel-phone --measure-latency` time 20 clicks each from sending to sound
on the sink's monitor; it prints each run's median, 95th percentile and
worst, and per depth the median of the runs' medians and 95th percentiles
with what the median adds to the configured depth (the output buffer, the
codec, the sink and the monitor's own recording). The host announces itself
by mDNS, hence the namespace.
"""
import os
import re
import statistics
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build").resolve()
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
os.environ.setdefault("QUORVEL_BIN_DIR", str(BUILD))
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))

import harness  # noqa: E402
from harness import CABLE_INPUT  # noqa: E402

DEPTHS_MS = (20, 40, 80)
FIGURES = re.compile(r"added latency over (\d+) of (\d+) clicks: median ([\d.]+) ms, "
                     r"95th percentile ([\d.]+) ms, worst ([\d.]+) ms")


def figures(latency_ms: int) -> tuple[float, float, float]:
    """Median, 95th percentile and worst of one run of the host (ms)."""
    with harness.Host(device="cable in", latency_ms=latency_ms) as host:
        host.wait_ready()
        result = harness.run_phone("--measure-latency", "--record", f"{CABLE_INPUT.name}.monitor",
                                   "--duration", 11)
        if host.stop() != 0:
            sys.exit(f"the host at {latency_ms} ms failed: {host.stderr_text()}")
    found = FIGURES.search(result.stdout)
    if not found:
        sys.exit(f"no figures at {latency_ms} ms:\n{result.stdout}{result.stderr}")
    print(f"  {latency_ms} ms: {found[0]}")
    return tuple(map(float, found.group(3, 4, 5)))


def main():
    harness.require_pulse_server()
    summary = []
    for depth in DEPTHS_MS:
        runs = [figures(depth) for _ in range(RUNS)]
        median = statistics.median(r[0] for r in runs)
        p95 = statistics.median(r[1] for r in runs)
        summary.append(f"{depth:>4} ms {median:>8.1f} ms {p95:>7.1f} ms {median - depth:>+7.1f} ms")
    print(f"{'depth':>7} {'median':>11} {'p95':>10} {'added':>10}")
    print("\n".join(summary))


if __name__ == "__main__":
    main()
