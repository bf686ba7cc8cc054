"""A phone whose clock runs 3000 or 4500 ppm fast or slow against the sound
server's plays a tone for a minute. Unsteered, that would move the 40 ms
buffer by 180-270 ms: cut-backs or underruns all through the run. Steered,
the tone plays without a gap or a cut from its first sample to its last, at
the phone's own pitch once the rates are known, and the run's statistics
show the buffer held at its target."""
import pytest

import harness
from harness import CABLE_INPUT

SECONDS = 60
LATENCY_MS = 40
TONE_HZ = 997
# The rates are measured from timing within the first seconds; from here on
# the pitch must be the phone's own.
SETTLED_S = 10


@pytest.mark.parametrize("ppm", [3000, -3000, 4500, -4500],
                         ids=["fast", "slow", "fastest", "slowest"])
def test_a_drifting_phone_plays_without_gaps_or_cuts_at_its_own_pitch(ppm):
    with harness.MonitorCapture(CABLE_INPUT) as capture, \
            harness.Host(latency_ms=LATENCY_MS) as host:
        host.wait_ready()
        harness.run_phone("--tone", TONE_HZ, "--duration", SECONDS, "--clock-ppm", f"{ppm:+d}",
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
    # Held at the target: the typical second within 3 ms of it.
    by_second = " ".join(f"{s['depth_ms']:.1f}" for s in settled)
    depths = sorted(s["depth_ms"] for s in settled)
    assert abs(depths[len(depths) // 2] - LATENCY_MS) <= 3, by_second
    # The estimate is the phone's clock against the sound server's: the
    # drift the phone was told, give or take the server's own clock against
    # this machine's (some 200 ppm were seen here).
    assert abs(last["drift_ppm"] - ppm) < 400, last

    report = capture.analyse()
    print(report)
    assert report.unexplained_gaps == [], report
    assert report.unexplained_phase_steps == [], report
    # The phone's tone, as its own clock makes it, from SETTLED_S on.
    rate = CABLE_INPUT.rate
    start = round((report.start_s + SETTLED_S) * rate)
    heard = harness.analyse_tone(capture.mono()[start:], rate).frequency
    own = TONE_HZ * (1 + ppm * 1e-6)
    assert abs(heard - own) <= own * 0.0005, (heard, own)
