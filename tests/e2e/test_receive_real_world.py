"""The receive path as it meets the real world: repeated and reordered
packets, replays of recorded sealed packets, a phone that restarts its
numbering, PCM at another rate than the device's, a 32-bit sink, a sink
unloaded mid-run, an output reader that stalls or goes away, and a German
locale."""
import fcntl
import json
import os
import signal
import socket
import subprocess
import time

import numpy as np

import harness
from harness import CABLE_INPUT, PRO_32

F_SETPIPE_SZ = 1031  # fcntl.F_SETPIPE_SZ from Python 3.10 on


def test_duplicated_and_reordered_packets_play_once_in_time():
    seconds, hz = 2.0, 1000.0
    for network in (["--duplicate", 30], ["--reorder", 10]):
        with harness.MonitorCapture(CABLE_INPUT) as capture, harness.Host(latency_ms=60) as host:
            host.wait_ready()
            harness.run_phone("--tone", hz, "--duration", seconds, "--quiet", *network)
            host.wait_drained(capture)
            assert host.stop() == 0, host.stderr_text()
        r = capture.analyse()
        # Played twice, every duplicate would add 20 ms: 30 % of 100 frames
        # is 0.6 s, which the cut-backs turn into skips.
        assert r.lasts(seconds, within=0.03), (network, r)
        assert abs(r.frequency - hz) < 2, (network, r)
        if network[0] == "--duplicate":
            assert r.unexplained_gaps == [], (network, r)
            assert r.unexplained_phase_steps == [], (network, r)
        else:
            # A packet that comes after its successor has already been
            # concealed in its place, and the original is dropped so the
            # timeline stays: the concealment can dip, at most one frame long.
            # Nor does Opus's concealment keep a tone's phase, so where it
            # hands back to the real frames the tone steps: no phase check.
            assert all(g.length_s <= 0.021 for g in r.unexplained_gaps), (network, r)


def pairing_link(host):
    return host.wait_for("pairing").payload["link"]


def record_sealed(link, hz, seconds):
    """What a paired phone sends, as someone on the network records it."""
    with harness.UdpCollector() as collector:
        harness.run_phone("--link", link, "--port", collector.port, "--tone", hz,
                          "--duration", seconds, "--quiet")
        return collector.settle()


def replay(datagrams, port, copies=1):
    """Sends each datagram `copies` times in a row, one datagram's worth of
    audio (20 ms) apart, as the phone paced them."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for datagram in datagrams:
            for _ in range(copies):
                sock.sendto(datagram, ("127.0.0.1", port))
            time.sleep(0.02)


def energy_near(x, rate, hz):
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    freqs = np.fft.rfftfreq(len(x), 1 / rate)
    return float(spectrum[np.abs(freqs - hz) < 20].max() / spectrum.max())


def test_sealed_replays_are_silent_while_the_phone_is_heard():
    with harness.MonitorCapture(CABLE_INPUT) as capture, \
            harness.Host(secure=True, latency_ms=60) as host:
        link = pairing_link(host)
        host.wait_ready()
        recorded = record_sealed(link, 600, 1.0)
        assert len(recorded) == 50
        # The phone talks (its numbers far past the recording's) while the
        # recording is replayed into the same run, twice over.
        phone = harness.start_phone("--link", link, "--tone", 1000, "--duration", 2.5,
                                    "--start-seq", 100000, "--quiet")
        host.wait_for("receiver-level", lambda level: level > 0.1, timeout=10)
        replay(recorded, host.port, copies=2)
        assert phone.wait(timeout=30) == 0, phone.stderr.read()
        host.wait_drained(capture)
        assert host.stop() == 0, host.stderr_text()
    audio = capture.mono()
    r = capture.analyse()
    assert abs(r.frequency - 1000) < 2, r
    assert r.lasts(2.5, within=0.03), r
    assert r.unexplained_gaps == [], r
    assert r.unexplained_phase_steps == [], r
    assert energy_near(audio, CABLE_INPUT.rate, 600) < 0.01


def test_plain_duplicates_of_a_whole_recording_play_once():
    with harness.MonitorCapture(CABLE_INPUT) as capture, harness.Host(latency_ms=60) as host:
        host.wait_ready()
        with harness.UdpCollector() as collector:
            harness.run_phone("--port", collector.port, "--tone", 1000, "--duration", 1.0,
                              "--quiet")
            recorded = collector.settle()
        # Every packet three times in a row: as if the network repeated each.
        replay(recorded, host.port, copies=3)
        host.wait_drained(capture)
        assert host.stop() == 0, host.stderr_text()
    r = capture.analyse()
    assert r.lasts(1.0, within=0.03), r
    assert r.unexplained_gaps == [], r
    assert r.unexplained_phase_steps == [], r


def test_a_phone_restarting_its_numbers_after_a_pause_is_heard():
    with harness.MonitorCapture(CABLE_INPUT) as capture, harness.Host(latency_ms=60) as host:
        host.wait_ready()
        harness.run_phone("--tone", 800, "--duration", 1.0, "--start-seq", 50000, "--quiet")
        time.sleep(1.5)  # the phone was stopped and started again
        mark = capture.frames_recorded()
        harness.run_phone("--tone", 1000, "--duration", 1.0, "--quiet")
        host.wait_drained(capture)
        assert host.stop() == 0, host.stderr_text()
    r = capture.analyse(since=mark)
    assert abs(r.frequency - 1000) < 2, r
    assert r.lasts(1.0, within=0.03), r


def test_pcm_at_48khz_plays_at_its_pitch_on_a_44khz_sink():
    hz, seconds = 1000.0, 4.0
    with harness.MonitorCapture(CABLE_INPUT) as capture, \
            harness.Host(pcm=True, latency_ms=60) as host:
        assert host.wait_ready() == "WiFi · PCM · out CABLE Input @ 44100 Hz"
        harness.run_phone("--pcm", "--rate", 48000, "--tone", hz, "--duration", seconds,
                          "--quiet")
        host.wait_drained(capture)
        assert host.stop() == 0, host.stderr_text()
    audio = capture.mono()
    first, end = harness.sound_span(audio, CABLE_INPUT.rate)
    # The rate is known after 1.5 s of frames; judge the pitch after that.
    # Played unconverted until then, the frames queued more than they
    # lasted, and the drift controller drains that excess by playing up to
    # 0.5 % faster (9 cents): the pitch is the tone's within that, where
    # the device's rate instead of the phone's would be 8.8 % off.
    settled = audio[first + 2 * CABLE_INPUT.rate:end - CABLE_INPUT.rate // 10]
    pitch = harness.dominant_frequency(settled, CABLE_INPUT.rate)
    assert abs(pitch - hz) < hz * 0.006, pitch
    r = capture.analyse()
    assert r.unexplained_gaps == [], r
    # Before the rate was known the tone played 8 % low, a step away from
    # its median that the phase check would rightly report; after it, no cut.
    assert [s for s in r.unexplained_phase_steps if s.start_s >= 2.0] == [], r


def test_a_32_bit_sink_plays():
    with harness.MonitorCapture(PRO_32) as capture, harness.Host(device="pro 32") as host:
        assert host.wait_ready() == "WiFi · Opus · out Pro 32 @ 48000 Hz"
        harness.run_phone("--tone", 1000, "--level", 0.5, "--duration", 1.0, "--quiet")
        host.wait_drained(capture)
        assert host.stop() == 0, host.stderr_text()
    r = capture.analyse()
    assert abs(r.frequency - 1000) < 2, r
    assert abs(r.peak - 0.5) < 0.025, r
    assert r.unexplained_gaps == [], r
    assert r.unexplained_phase_steps == [], r


def pactl(*args):
    return subprocess.run(["pactl", *args], check=True, capture_output=True, text=True).stdout


def test_a_sink_unloaded_mid_run_ends_the_run_with_its_error():
    harness.require_pulse_server()
    module = pactl("load-module", "module-null-sink", "sink_name=doomed",
                   "sink_properties='device.description=\"Doomed Sink\"'").strip()
    gone = "The requested device is no longer available. For example, it has been unplugged."
    try:
        with harness.Host(device="doomed") as host:
            host.wait_ready()
            phone = harness.start_phone("--tone", 440, "--duration", 5, "--quiet")
            try:
                host.wait_for("receiver-level", lambda level: level > 0.1, timeout=10)
                pactl("unload-module", module)
                module = None
                assert host.wait_for("receiver-error", timeout=10).payload == gone
                assert host.wait_exit(timeout=10) == 1
            finally:
                phone.kill()
                phone.wait()
            assert f"stream error: {gone}" in host.stderr_text()
            assert "receiver-level" not in host.names()[host.names().index("receiver-error"):]
    finally:
        if module is not None:
            pactl("unload-module", module)


def start_raw_host(*args, **kwargs):
    harness.require_pulse_server()
    return subprocess.Popen([str(harness.HOST_BIN), "--headless", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **kwargs)


def test_a_reader_that_stops_reading_does_not_stall_the_sound():
    seconds = 10.0
    with harness.MonitorCapture(CABLE_INPUT) as capture:
        host = start_raw_host("--latency-ms", "60")
        try:
            # The smallest pipe (one page): the level lines of 10 s (some 200
            # of them) would fill it six times over.
            fcntl.fcntl(host.stdout.fileno(), F_SETPIPE_SZ, 4096)
            harness.wait_udp_bound(harness.DEFAULT_PORT, timeout=10)
            harness.run_phone("--tone", 1000, "--duration", seconds, "--frame-ms", 10, "--quiet")
            capture.wait_quiet()
            host.send_signal(signal.SIGINT)
            out, err = host.communicate(timeout=15)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
    assert host.returncode == 0, err
    r = capture.analyse()
    assert r.lasts(seconds, within=0.03), r
    assert r.unexplained_gaps == [], r
    assert r.unexplained_phase_steps == [], r
    lines = [json.loads(line) for line in out.decode().splitlines()]
    assert lines[0]["event"] == "receiver-status"
    assert lines[-1] == {"event": "receiver-level", "payload": 0.0}


def test_a_closed_output_ends_the_host_cleanly():
    host = start_raw_host()
    try:
        harness.wait_udp_bound(harness.DEFAULT_PORT, timeout=10)
        host.stdout.close()
        phone = harness.start_phone("--tone", 440, "--duration", 5, "--quiet")
        try:
            code = host.wait(timeout=10)
        finally:
            phone.kill()
            phone.wait()
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
    assert code == 0, host.stderr.read().decode()
    harness.wait_udp_released(harness.DEFAULT_PORT)


def test_levels_are_right_in_a_decimal_comma_locale():
    env = {**os.environ, "LC_ALL": "de_DE.UTF-8"}
    with harness.Host(env=env) as host:
        host.wait_ready()
        harness.run_phone("--tone", 1000, "--level", 0.5, "--duration", 1.0, "--quiet")
        level = host.wait_for("receiver-level", lambda level: level > 0, timeout=10).payload
        assert host.stop() == 0, host.stderr_text()
    assert 0.4 < level < 0.6, level
