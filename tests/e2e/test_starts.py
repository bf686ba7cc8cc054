"""Every start plays the phone's first sample to its last: twenty runs in a
row of the headless host, and twenty starts of the receiver in the real
window (WebKitGTK under Xvfb, driven through WebKitWebDriver), a phone
playing a 3 s tone into each.

A start is where the playout is at its most fragile: the queue fills from
nothing, the first burst of packets is kept or trimmed, the sound server's
stream begins, and the drift loop knows neither clock yet. Whatever it does
wrong there is heard at once, as a dropout, a cut in the tone or a tone that
is longer or shorter than the phone sent; and a fault that shows only now
and then needs many starts to be seen. So each run's tone is judged as a
listener would hear it: no gap and no phase step anywhere in it, and its
length the phone's within 20 ms.

The sink's monitor is recorded once for all the runs of a mode, the runs'
stretches marked as they go. A stall of this machine (15-40 ms here now and
then) starves the sound server as it would a sound card: what a stall
explains is printed apart, anything else fails. Every start announces the
host by mDNS, so the file runs only in a network namespace with nothing but
loopback in it (tests/netns-run, as CTest runs it).
"""
import contextlib
from pathlib import Path

import pytest

import harness
from harness import CABLE_INPUT
from window_driver import AppWindow, display, home  # noqa: F401 (fixtures)

RUNS = 20
SECONDS = 3.0
# Not 1000 Hz: a 1 kHz tone fits a 20 ms frame exactly, so a whole frame
# dropped or played twice would leave its phase where it was. At 997 Hz a
# frame's worth moves it by a fifth of a period, which find_phase_steps sees.
TONE_HZ = 997
LENGTH_WITHIN_S = 0.020
# The tone heard is the one sent, at most moved by the drift loop, which in
# the first seconds also drains what the start left above the target; its
# correction is bounded by 0.5 % (some 0.16 % were seen here).
PITCH_WITHIN = 0.005
# What a user gets: the default of the command line and of the screen.
LATENCY_MS = 40
PORT = harness.DEFAULT_PORT


@pytest.fixture(scope="module", autouse=True)
def only_loopback():
    # /proc/net/dev lists the interfaces of the reader's own namespace.
    lines = Path("/proc/net/dev").read_text().splitlines()[2:]
    interfaces = [line.split(":")[0].strip() for line in lines]
    if interfaces != ["lo"]:
        pytest.fail(f"interfaces {interfaces}: run this file through tests/netns-run")
    harness.require_pulse_server()


class HeadlessStarts:
    """Each run a fresh ``quorvel --headless``, stopped with SIGINT."""

    def __init__(self, request):
        self.host: harness.Host | None = None

    def start(self):
        self.host = harness.Host(device="cable in", latency_ms=LATENCY_MS).start()
        self.host.wait_ready()

    def stop(self):
        host, self.host = self.host, None
        try:
            assert host.stop() == 0, host.stderr_text()
        finally:
            host.kill()
        assert "receiver-error" not in host.names(), host.payloads("receiver-error")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.host is not None:
            self.host.kill()


class WindowStarts:
    """One window for all the runs; each run starts and stops its receiver
    through the page's bridge, as the screen's button does."""

    def __init__(self, request):
        self.window = AppWindow(request.getfixturevalue("display"),
                                request.getfixturevalue("home"))

    def start(self):
        args = {"device": "cable in", "port": PORT, "latencyMs": LATENCY_MS, "pcm": False,
                "usb": False, "secure": False}
        assert self.window.invoke("start_receiver", args) == {"ok": None}
        harness.wait_udp_bound(PORT)

    def stop(self):
        assert self.window.invoke("stop_receiver") == {"ok": None}
        harness.wait_udp_released(PORT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        with contextlib.suppress(Exception):
            self.window.invoke("stop_receiver")
        self.window.quit()


MODES = {"headless": HeadlessStarts, "window": WindowStarts}


def play_runs(starts, capture) -> list[tuple[int, int]]:
    """Plays RUNS tones, each into a receiver started for it; gives each
    run's stretch of the recording as (first frame, end frame)."""
    runs = []
    for _ in range(RUNS):
        since = capture.frames_recorded()
        starts.start()
        harness.run_phone("--tone", TONE_HZ, "--duration", SECONDS, "--quiet", "--port", PORT)
        capture.wait_quiet()
        starts.stop()
        # Whatever the stop itself let out belongs to this run's stretch.
        capture.wait_quiet()
        runs.append((since, capture.frames_recorded()))
    return runs


def length_stall_ms(capture, since, report) -> float | None:
    """The stall of the machine (ms) that can explain a tone of the wrong
    length: one during the tone, or at its ends, that could have taken away
    or added what is missing or extra."""
    begin = capture.monotonic_at(since + round(report.start_s * CABLE_INPUT.rate))
    off = abs(report.duration + report.explained_s - SECONDS)
    return harness.stall_around(capture.stalls(), begin, begin + report.duration, off)


@pytest.mark.parametrize("mode", list(MODES))
def test_every_start_plays_the_whole_tone_without_a_gap_or_a_cut(mode, request):
    with MODES[mode](request) as starts, harness.MonitorCapture(CABLE_INPUT) as capture:
        runs = play_runs(starts, capture)

    explained, unexplained, reports = [], [], []
    for number, (since, until) in enumerate(runs, 1):
        r = capture.analyse(since, until)
        reports.append(f"run {number}: {r}")
        events = [(f"gap at {g.start_s:.3f} s of {g.length_s * 1000:.1f} ms", g.stall_ms)
                  for g in r.gaps]
        events += [(f"phase step at {s.start_s:.4f} s of {s.peak_hz:+.1f} Hz", s.stall_ms)
                   for s in r.phase_steps]
        if abs(r.frequency - TONE_HZ) > TONE_HZ * PITCH_WITHIN:
            events.append((f"a tone of {r.frequency:.2f} Hz", None))
        if not r.lasts(SECONDS, within=LENGTH_WITHIN_S):
            events.append((f"a tone of {r.duration * 1000:.1f} ms "
                           f"({r.explained_s * 1000:.1f} ms of gaps a stall explains)",
                           length_stall_ms(capture, since, r)))
        for what, stall_ms in events:
            if stall_ms is None:
                unexplained.append(f"run {number}: {what}")
            else:
                explained.append(f"run {number}: {what}, the machine stalled {stall_ms:.0f} ms")

    stalls = capture.stalls()
    longest = max((length for _, length in stalls), default=0.0)
    print(f"{mode}: {len(stalls)} stalls of the machine seen, the longest {longest * 1000:.0f} ms")
    print("\n".join(reports))
    if explained:
        print("explained by a stall of the machine:\n" + "\n".join(explained))
    assert unexplained == [], "\n".join(unexplained + reports)
