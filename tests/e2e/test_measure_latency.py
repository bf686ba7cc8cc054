"""quorvel-phone --measure-latency against the real host on the test server:
it times its clicks from sending to sound on the monitor of the sink the host
plays into, and a longer playout buffer measures longer by what was added.

Absolute figures depend on how busy the machine is; the check that carries
weight is the difference between two playout depths.
"""
import re

import pytest

import harness
from harness import CABLE_INPUT

MONITOR = f"{CABLE_INPUT.name}.monitor"
FIGURES = re.compile(r"added latency over (\d+) of (\d+) clicks: median ([\d.]+) ms, "
                     r"95th percentile ([\d.]+) ms, worst ([\d.]+) ms")
FRAME_MS = 20


@pytest.fixture(scope="module", autouse=True)
def pulse():
    harness.require_pulse_server()


def measure(latency_ms: int) -> float:
    """The median added latency of 10 clicks through a host at `latency_ms`."""
    with harness.Host(device="cable in", latency_ms=latency_ms) as host:
        host.wait_ready()
        result = harness.run_phone("--measure-latency", "--record", MONITOR, "--duration", 6)
        assert host.stop() == 0, host.stderr_text()
    print(f"latency_ms {latency_ms}: {result.stdout.strip()}")
    found = FIGURES.search(result.stdout)
    assert found, result.stdout + result.stderr
    heard, sent = int(found[1]), int(found[2])
    median, p95, worst = map(float, found.group(3, 4, 5))
    # Clicks at 1.0, 1.5, ... 5.5 s; a stalled machine may blur one or two.
    assert sent == 10 and heard >= 8, found[0]
    assert median <= p95 <= worst, found[0]
    return median


def test_added_latency_follows_the_playout_depth():
    medians = {latency_ms: measure(latency_ms) for latency_ms in (40, 120)}
    for latency_ms, median in medians.items():
        # A click waits at least behind the queue the host holds, less the
        # frame it arrives in; the output buffer, the codec and the sink add
        # the rest, for which 150 ms is generous.
        assert latency_ms - FRAME_MS <= median <= latency_ms + 150, medians
    assert abs(medians[120] - medians[40] - 80) <= 20, medians


@pytest.mark.parametrize("source, complaint", [
    ("no_such_source", "cannot record the source 'no_such_source'"),
    # Nothing plays into the sink: silence gives no figures, not made-up ones.
    (MONITOR, "none of the 4 clicks was heard on 'cable_input.monitor'"),
])
def test_no_figures_without_clicks_heard(source, complaint):
    result = harness.run_phone("--measure-latency", "--record", source, "--duration", 3,
                               check=False)
    assert result.returncode == 1, result.stderr
    assert complaint in result.stderr
    assert "added latency" not in result.stdout
