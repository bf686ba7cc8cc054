"""A phone whose clock runs 1000 ppm fast or slow against the sound server's
plays for a minute. Unsteered, that would move the 40 ms buffer by 60 ms: a
cut-back or an underrun within the run. Steered, the tone plays without a
gap and the run's statistics show the buffer held at its target."""
import pytest

import harness
from harness import CABLE_INPUT

SECONDS = 60
LATENCY_MS = 40
# The controller finds the drift within its first seconds; what it does in
# them is the safety rules' business, not this test's.
SETTLED_S = 15


@pytest.mark.parametrize("ppm", [1000, -1000], ids=["fast", "slow"])
def test_a_drifting_phone_plays_without_gaps_at_the_target_depth(ppm):
    with harness.MonitorCapture(CABLE_INPUT) as capture, \
            harness.Host(latency_ms=LATENCY_MS) as host:
        host.wait_ready()
        harness.run_phone("--tone", 440, "--duration", SECONDS, "--clock-ppm", f"{ppm:+d}",
                          "--quiet", timeout=SECONDS + 30)
        host.wait_drained(capture, timeout=30)
        events = [e for e in host.events if e.name == "receiver-stats"]
        assert host.stop() == 0, host.stderr_text()
    stats = [e.payload for e in events]

    assert len(stats) >= SECONDS - 5, stats[-3:]
    settled = stats[SETTLED_S:]
    first, last = settled[0], settled[-1]
    assert last["underruns"] == first["underruns"], (first, last)
    assert last["cutbacks"] == first["cutbacks"], (first, last)
    # Held at the target: the typical second within 5 ms of it, and none
    # as far as 20 ms from it (a drift left alone goes 60 ms in a minute).
    # But when this whole machine stops for 15 ms or more, the sound server
    # catches up on its clock with silence for what the starved stream
    # lacked: the queue keeps that audio and stands higher by as much, which
    # the controller drains over the next seconds (a 40 ms stall of the
    # server alone: +30 ms, back within 5 ms after 15 s). Seconds within 20 s
    # after such a stall are left out of the second check.
    by_second = " ".join(f"{s['depth_ms']:.1f}" for s in settled)
    depths = sorted(s["depth_ms"] for s in settled)
    assert abs(depths[len(depths) // 2] - LATENCY_MS) <= 5, by_second
    stalls = [(at, length) for at, length in capture.stalls() if length >= 0.015]
    strays = [e.payload for e in events[SETTLED_S:]
              if abs(e.payload["depth_ms"] - LATENCY_MS) > 20
              and not any(at <= e.at <= at + 20 for at, _ in stalls)]
    assert strays == [], f"depth by second: {by_second}; strays: {strays}; stalls: {stalls}"
    # The estimate is the phone's clock against the sound server's: the
    # drift the phone was told, give or take the server's own clock against
    # this machine's (a few hundred ppm were seen here); the exact figure is
    # the playout simulation's business.
    assert 0.5 * abs(ppm) < abs(last["drift_ppm"]) < 1.5 * abs(ppm), last
    assert (last["drift_ppm"] > 0) == (ppm > 0), last

    report = capture.analyse()
    # From two seconds in, when the steering has begun, to the end: no gap.
    # (A start-up dip of one packet was seen here once in five runs, with
    # no event counted; the start is the other end-to-end files' business.)
    steered = [g for g in report.unexplained_gaps if g.start_s >= 2.0]
    assert steered == [], report
    assert abs(report.frequency - 440) < 2, report
