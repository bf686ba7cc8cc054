"""A phone whose clock runs 3000 or 4500 ppm fast or slow against the sound
server's plays a tone for a minute. Unsteered, that would move the 40 ms
buffer by 180-270 ms: cut-backs or underruns all through the run. Steered,
the tone plays without a gap or a cut from its first sample to its last, at
the phone's own pitch once the rates are known, and the run's statistics
show the buffer held at its target. A stall of this machine may still run
the queue dry or leave it higher for a while: such events are reported
apart when a stall came just before them."""
import subprocess
import threading

import pytest

import harness
from harness import CABLE_INPUT, SPEAKERS_USB, STUDIO_FLOAT

SECONDS = 60
LATENCY_MS = 40
TONE_HZ = 997
# The rates are measured from timing within the first seconds; from here on
# the pitch must be the phone's own.
SETTLED_S = 10
# What a stall of the machine may leave in the queue drains within this at
# the correction's bound.
RECOVERY_S = 20.0


def stall_before(stalls, at, within_s=2.0):
    """The longest stall (ms) that began at most `within_s` before `at`."""
    fits = [length for start, length in stalls if at - within_s - length <= start <= at]
    return max(fits) * 1000 if fits else None


# Each clock plays into a sink of its own, all four at once: a minute each,
# and sinks at 44.1 and 48 kHz, stereo and mono, steered against. The fourth
# sink is this file's own ("Speakers" would also match "Speakers (USB)").
DRIFT_SINK = harness.Sink("drift_sink", "Drift Sink", 48000, 2, "s16le")
CASES = {3000: CABLE_INPUT, -3000: DRIFT_SINK, 4500: SPEAKERS_USB, -4500: STUDIO_FLOAT}


class Run:
    """One phone's minute into its sink: the capture and the run's statistics,
    or what went wrong on the way."""

    def __init__(self, ppm: int, sink: harness.Sink, port: int):
        self.ppm, self.sink, self.port = ppm, sink, port
        self.capture: harness.MonitorCapture | None = None
        self.events: list[harness.Event] = []
        self.failure: BaseException | None = None

    def play(self):
        try:
            with harness.MonitorCapture(self.sink) as capture, \
                    harness.Host(device=self.sink.description, port=self.port,
                                 latency_ms=LATENCY_MS) as host:
                self.capture = capture
                host.wait_ready()
                harness.run_phone("--port", self.port, "--tone", TONE_HZ, "--duration", SECONDS,
                                  "--clock-ppm", f"{self.ppm:+d}", "--quiet",
                                  timeout=SECONDS + 30)
                host.wait_drained(capture, timeout=30)
                self.events = [e for e in host.events if e.name == "receiver-stats"]
                assert host.stop() == 0, host.stderr_text()
        except BaseException as failure:  # reported by the case it belongs to
            self.failure = failure


@pytest.fixture(scope="module")
def drift_sink():
    harness.require_pulse_server()
    module = subprocess.run(
        ["pactl", "load-module", "module-null-sink", f"sink_name={DRIFT_SINK.name}",
         f"rate={DRIFT_SINK.rate}", f"channels={DRIFT_SINK.channels}", "format=s16le",
         f"sink_properties='device.description=\"{DRIFT_SINK.description}\"'",
         "norewinds=1"],
        check=True, capture_output=True, text=True).stdout.strip()
    yield
    subprocess.run(["pactl", "unload-module", module], capture_output=True)


@pytest.fixture(scope="module")
def runs(drift_sink) -> dict[int, Run]:
    played = {ppm: Run(ppm, sink, harness.DEFAULT_PORT + i)
              for i, (ppm, sink) in enumerate(CASES.items())}
    threads = [threading.Thread(target=run.play) for run in played.values()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return played


@pytest.mark.parametrize("ppm", list(CASES), ids=["fast", "slow", "fastest", "slowest"])
def test_a_drifting_phone_plays_without_gaps_or_cuts_at_its_own_pitch(runs, ppm):
    run = runs[ppm]
    if run.failure is not None:
        raise run.failure
    capture, events = run.capture, run.events
    stats = [e.payload for e in events]

    assert len(stats) >= SECONDS - 5, stats[-3:]
    stalls = capture.stalls()
    settled = events[SETTLED_S:]
    # A stall of this machine starves the sound server and holds the
    # packets up: the queue may run dry, or stand higher until the loop has
    # drained what the server's silence added. Such an event, in the seconds
    # after a stall, is reported apart; any other fails.
    explained, unexplained = [], []
    for before, now in zip(settled, settled[1:]):
        for count in ("underruns", "cutbacks"):
            if now.payload[count] == before.payload[count]:
                continue
            stall = stall_before(stalls, now.at)
            (explained if stall else unexplained).append((count, now.at - events[0].at, stall))
    if explained:
        print("after a stall of the machine (count, second, stall ms):", explained)
    assert unexplained == [], (unexplained, settled[0].payload, settled[-1].payload)
    # Held at the target: the typical calm second within 3 ms of it, away
    # from the stalls and after none of the events above (the loop then
    # aims higher for minutes).
    first_event = min((events[0].at + second for _, second, _ in explained), default=float("inf"))
    calm = [e.payload["depth_ms"] for e in settled
            if e.at < first_event and not stall_before(stalls, e.at, RECOVERY_S)]
    by_second = " ".join(f"{e.payload['depth_ms']:.1f}" for e in settled)
    print(f"{len(calm)} calm seconds of {len(settled)}: {by_second}")
    if len(calm) >= 10:
        calm.sort()
        assert abs(calm[len(calm) // 2] - LATENCY_MS) <= 3, by_second
    # The estimate is the phone's clock against the sound server's: the
    # drift the phone was told, give or take the server's own clock against
    # this machine's (some 200 ppm were seen here).
    last = settled[-1].payload
    assert abs(last["drift_ppm"] - ppm) < 400, last

    report = capture.analyse()
    print(report)
    assert report.unexplained_gaps == [], report
    assert report.unexplained_phase_steps == [], report
    # The phone's tone, as its own clock makes it, from SETTLED_S on.
    rate = run.sink.rate
    start = round((report.start_s + SETTLED_S) * rate)
    heard = harness.analyse_tone(capture.mono()[start:], rate).frequency
    own = TONE_HZ * (1 + ppm * 1e-6)
    assert abs(heard - own) <= own * 0.0005, (heard, own)
