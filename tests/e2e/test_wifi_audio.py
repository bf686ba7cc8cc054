"""A phone's tone over UDP comes out of the chosen sink: right pitch, level
and length, without dropouts; also with lost packets and in raw PCM mode.

The sound is recorded from the sink's monitor of the private audio server,
so what is checked is what another program would hear on the cable.
"""
import dataclasses

import numpy as np
import pytest

import harness
from harness import CABLE_INPUT, STUDIO_FLOAT


@pytest.fixture(scope="module", autouse=True)
def pulse():
    harness.require_pulse_server()


@dataclasses.dataclass
class Played:
    report: harness.ToneReport
    audio: np.ndarray  # the whole recording, (frames, channels)
    host: harness.Host
    phone_stderr: str


# The tests share two cores with whatever else runs; a playout depth of
# 100 ms keeps a scheduling delay of the phone or the host from sounding like
# a dropout, which would hide what these tests look for.
LATENCY_MS = 100


def play(sink, device, phone_args, host_args=None, seconds=1.5, hz=1000.0, level=0.5):
    """Starts the host on `device`, sends a tone with quorvel-phone, stops
    the host and measures what the sink's monitor recorded."""
    host_args = dict(latency_ms=LATENCY_MS, **(host_args or {}))
    with harness.MonitorCapture(sink) as capture, harness.Host(device=device, **host_args) as host:
        host.wait_ready()
        phone = harness.run_phone("--tone", hz, "--level", level, "--duration", seconds, "--quiet",
                                  *phone_args)
        host.wait_drained(capture)
        assert host.stop() == 0, host.stderr_text()
    return Played(capture.analyse(), capture.stop(), host, phone.stderr)


def assert_clean_tone(played, hz, level, seconds, sink):
    r = played.report
    assert abs(r.frequency - hz) < 2, r
    # Opus keeps the level of a pure tone within a few per cent.
    assert abs(r.peak - level) < 0.05 * level + 2 / 32768, r
    assert abs(r.rms - level / np.sqrt(2)) < 0.05 * level, r
    # The whole tone, no more: a frame's worth either way.
    assert r.lasts(seconds, within=0.025), r
    assert r.unexplained_gaps == [], r
    assert r.unexplained_phase_steps == [], r
    # One queued sample feeds every channel of the frame.
    for ch in range(1, sink.channels):
        assert np.array_equal(played.audio[:, ch], played.audio[:, 0])


@pytest.mark.parametrize("sink, device", [(CABLE_INPUT, "cable in"), (STUDIO_FLOAT, "Studio Float")])
def test_opus_tone_is_heard_on_the_sink(sink, device):
    played = play(sink, device, [])
    assert_clean_tone(played, 1000, 0.5, 1.5, sink)
    levels = played.host.payloads("receiver-level")
    assert max(levels) == pytest.approx(0.5, abs=0.05)


@pytest.mark.parametrize("sink, device", [(CABLE_INPUT, "cable in"), (STUDIO_FLOAT, "Studio Float")])
def test_lost_packets_are_concealed_without_gaps(sink, device):
    # 76 frames, so that the last one, which nothing could conceal, arrives.
    played = play(sink, device, ["--drop-every", "5"], hz=440, seconds=1.52)
    assert "76 frames" in played.phone_stderr and "15 dropped" in played.phone_stderr
    r = played.report
    assert abs(r.frequency - 440) < 2, r
    # Each lost 20 ms is filled with 20 ms of concealment: the length stays.
    assert r.lasts(1.52, within=0.025), r
    assert r.unexplained_gaps == [], r
    # No phase check: Opus's concealment does not keep a tone's phase (in
    # a 440 Hz tone it steps by 7-13 Hz where the real frames resume).
    # Concealment may fade a little, but the tone stays loud throughout.
    assert r.rms > 0.5 / np.sqrt(2) * 0.5, r


@pytest.mark.parametrize("sink, device", [(CABLE_INPUT, "cable in"), (STUDIO_FLOAT, "Studio Float")])
def test_pcm_tone_at_the_sink_rate_is_heard_exactly(sink, device):
    played = play(sink, device, ["--pcm", "--rate", sink.rate], host_args=dict(pcm=True), hz=750,
                  level=0.4, seconds=1.5)
    assert_clean_tone(played, 750, 0.4, 1.5, sink)
    # Raw PCM is not re-coded: the monitor gives back the samples that were
    # sent, up to the sink's 16-bit or float storage.
    r = played.report
    assert abs(r.peak - 0.4) < 0.001, r


@pytest.mark.parametrize("device, host_args, status", [
    ("cable in", {}, "WiFi · Opus · out CABLE Input @ 44100 Hz"),
    ("studio", dict(pcm=True), "WiFi · PCM · out Studio Float @ 48000 Hz"),
    (None, {}, "WiFi · Opus · out CABLE Input @ 44100 Hz"),  # the default sink
    ("", dict(pcm=True), "WiFi · PCM · out CABLE Input @ 44100 Hz"),  # empty: the default
])
def test_status_text_names_transport_codec_device_and_rate(device, host_args, status):
    with harness.Host(device=device, **host_args) as host:
        assert host.wait_ready() == status
        assert host.stop() == 0
    assert host.payloads("receiver-status") == [status]
