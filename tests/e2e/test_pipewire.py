"""The host on PipeWire's PulseAudio front end instead of PulseAudio itself:
devices, the default device, a tone heard on a sink at 44.1 and 48 kHz, and
a sink that goes away while it plays.

A private PipeWire server (with its session manager and a private D-Bus
bus) is started for this file by scripts/pipewire-server.sh, with the same
null sinks as the PulseAudio server of the other tests.
"""
import os
import subprocess

import pytest

import harness
from harness import CABLE_INPUT, STUDIO_FLOAT

SCRIPT = harness.SOURCE_DIR / "scripts" / "pipewire-server.sh"
SINK_NAMES = ["Speakers (USB)", "Speakers", "CABLE Input", "Studio Float", "Pro 32"]


@pytest.fixture(scope="module", autouse=True)
def pipewire():
    exports = harness.start_audio_server(SCRIPT)
    saved = {key: os.environ.get(key) for key in exports}
    os.environ.update(exports)
    info = subprocess.run(["pactl", "info"], check=True, capture_output=True, text=True).stdout
    assert "PipeWire" in info, info  # the tests below must not pass on PulseAudio by mistake
    yield
    harness.stop_audio_server(SCRIPT, exports)
    for key, value in saved.items():
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value


def pactl(*args: str) -> str:
    return subprocess.run(["pactl", *args], check=True, capture_output=True, text=True).stdout


def test_devices_are_the_sinks_in_order_and_the_default_is_used():
    listed = subprocess.run([str(harness.HOST_BIN), "--list-devices"], check=True,
                            capture_output=True, text=True).stdout
    assert listed.strip() == '["' + '","'.join(SINK_NAMES) + '"]'
    with harness.Host() as host:
        # PipeWire mixes in float, so every sink offers F32; the rate is the sink's own.
        assert host.wait_ready() == "WiFi · Opus · out CABLE Input @ 44100 Hz"
        assert host.stop() == 0, host.stderr_text()


@pytest.mark.parametrize("sink, device", [(CABLE_INPUT, None), (STUDIO_FLOAT, "studio")])
def test_a_tone_is_heard_with_its_pitch_level_and_length(sink, device):
    seconds, hz, level = 1.5, 1000.0, 0.5
    with harness.MonitorCapture(sink) as capture, \
            harness.Host(device=device, latency_ms=100) as host:
        host.wait_ready()
        harness.run_phone("--tone", hz, "--level", level, "--duration", seconds, "--quiet")
        host.wait_drained(capture)
        assert host.stop() == 0, host.stderr_text()
    r = capture.analyse()
    assert abs(r.frequency - hz) < 2, r
    assert abs(r.peak - level) < 0.05 * level, r
    assert r.lasts(seconds, within=0.025), r
    assert r.unexplained_gaps == [], r
    assert r.unexplained_phase_steps == [], r


def test_a_sink_removed_while_playing_is_reported_as_gone():
    module = pactl("load-module", "module-null-sink", "sink_name=doomed",
                   "sink_properties='device.description=\"Doomed Sink\"'").strip()
    try:
        with harness.Host(device="doomed") as host:
            host.wait_ready()
            phone = harness.start_phone("--tone", 440, "--duration", 3, "--quiet")
            try:
                host.wait_for("receiver-level", lambda level: level > 0.1, timeout=10)
                pactl("unload-module", module)
                module = None
                gone = ("The requested device is no longer available. "
                        "For example, it has been unplugged.")
                # The run ends with the error, as on PulseAudio.
                assert host.wait_for("receiver-error", timeout=10).payload == gone
                assert host.wait_exit(timeout=10) == 1
            finally:
                phone.kill()
                phone.wait()
            assert f"stream error: {gone}" in host.stderr_text()
    finally:
        if module is not None:
            pactl("unload-module", module)
