"""Audio over the USB stream end to end: ``quorvel --headless --usb`` with a
stand-in adb first on PATH (no phone exists here, so nothing real could
forward a port), and quorvel-phone --usb connecting where adb reverse would
deliver the phone's connection: 127.0.0.1 on the run's port.

What is heard is recorded from the sink's monitor of the private audio
server.
"""
import errno
import os
import re
import socket
import time
from pathlib import Path

import pytest

import harness
from harness import CABLE_INPUT

PORT = harness.DEFAULT_PORT
WAITING = f"USB · waiting for phone on tcp {PORT} (adb reverse) ..."
CONNECTED = "USB · phone connected"
GONE = f"USB · phone gone · {WAITING}"
SET_UP = ["version", f"reverse tcp:{PORT} tcp:{PORT}"]
REMOVED = [*SET_UP, f"reverse --remove tcp:{PORT}"]
LINK = re.compile(r"quorvel://pair\?h=([0-9.]+)&p=([0-9]+)&k=([A-Za-z0-9_-]{43})")


@pytest.fixture(scope="module", autouse=True)
def pulse():
    harness.require_pulse_server()


class StandInAdb:
    """A shell script called adb in a folder put first on PATH. It logs its
    arguments, one line per run; with `hang_on` it writes its pid to a file
    and sleeps instead of answering that call."""

    def __init__(self, root: Path, hang_on: str | None = None):
        self.bin = root / "bin"
        self.bin.mkdir()
        self.log = root / "adb.log"
        self.pid_file = root / "adb.pid"
        body = f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{self.log}'\n"
        if hang_on:
            body += f"[ \"$1\" = {hang_on} ] || exit 0\necho $$ > '{self.pid_file}'\nexec sleep 60\n"
        body += "exit 0\n"
        script = self.bin / "adb"
        script.write_text(body)
        script.chmod(0o755)
        self.env = {**os.environ, "PATH": f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                    "HOME": str(root)}

    def calls(self) -> list[str]:
        return self.log.read_text().splitlines() if self.log.exists() else []


def statuses(host):
    return host.payloads("receiver-status")


def wait_gone(host, times=1, timeout=15.0):
    """Waits until the phone has closed its connection `times` times in all:
    the host then reports it gone and waits for it again, the run going on."""
    deadline = time.monotonic() + timeout
    while statuses(host).count(GONE) < times:
        host.wait_for("receiver-status", lambda s: s == GONE, timeout=deadline - time.monotonic())
    assert host.running(), host.stderr_text()


def stop_run(host):
    """Stops a run that has not failed: the headless host sends a final level
    0 and exits with 0."""
    assert host.stop() == 0, (host.names(), host.stderr_text())
    assert "receiver-error" not in host.names(), host.payloads("receiver-error")
    assert host.payloads("receiver-level")[-1:] == [0]


@pytest.mark.parametrize("name, secure, shape", [
    ("plain", False, []),
    ("in pieces and bunches", False, ["--split", "40", "--pack", "3"]),
    ("sealed", True, []),
])
def test_a_tone_over_the_usb_stream_is_heard(tmp_path, name, secure, shape):
    adb = StandInAdb(tmp_path)
    seconds, hz, level = 2.0, 1000, 0.5
    with harness.MonitorCapture(CABLE_INPUT) as capture, \
            harness.Host(device="cable in", usb=True, secure=secure, env=adb.env) as host:
        link_args = []
        if secure:
            link = host.wait_for("pairing", timeout=10).payload["link"]
            match = LINK.fullmatch(link)
            assert match and match.group(2) == str(PORT), link
            link_args = ["--link", link]
        worker_status = host.wait_ready()
        assert worker_status == "USB · Opus · out CABLE Input @ 44100 Hz"
        harness.run_phone("--usb", "--tone", hz, "--level", level, "--duration", seconds,
                          "--quiet", *link_args, *shape)
        wait_gone(host)
        host.wait_drained(capture)
        # The forwarding stays while the run waits for the phone again.
        assert adb.calls() == SET_UP
        stop_run(host)
    report = capture.analyse()

    assert abs(report.frequency - hz) < 2, report
    assert abs(report.peak - level) < 0.05 * level + 2 / 32768, report
    # The run outlives the phone's close, so what was still queued plays out.
    assert report.lasts(seconds, 0.025), report
    assert report.unexplained_gaps == [], report
    assert report.unexplained_phase_steps == [], report

    # The transport's own texts follow the worker's, in order.
    assert statuses(host) == [worker_status, WAITING, CONNECTED, GONE]
    # The stop removed the forwarding.
    assert adb.calls() == REMOVED
    assert "receiver-error" not in host.names()
    assert max(host.payloads("receiver-level")) == pytest.approx(level, abs=0.05)


@pytest.mark.parametrize("bad_length", [0, 4097])
def test_a_bad_length_ends_the_run_with_an_error(tmp_path, bad_length):
    adb = StandInAdb(tmp_path)
    with harness.Host(device="cable in", usb=True, env=adb.env) as host:
        host.wait_ready()
        phone = harness.run_phone("--usb", "--duration", 1, "--quiet", "--bad-length", bad_length,
                                  "--fault-at", 10, check=False)
        error = host.wait_for("receiver-error", timeout=10).payload
        assert error == "framing desync on USB stream"
        assert host.wait_exit() == 1
    # Frames before the bad one were played; no final level 0 follows an
    # error.
    assert host.payloads("receiver-level")
    assert host.payloads("receiver-level")[-1] != 0
    assert statuses(host)[1:] == [WAITING, CONNECTED]
    assert host.names().count("receiver-error") == 1
    assert phone.returncode in (0, 1)
    # A failed run removes its forwarding as well.
    assert adb.calls() == REMOVED


def test_a_phone_that_closes_mid_frame_is_waited_for_again(tmp_path):
    adb = StandInAdb(tmp_path)
    with harness.Host(device="cable in", usb=True, env=adb.env) as host:
        host.wait_ready()
        phone = harness.run_phone("--usb", "--duration", 1, "--quiet", "--close-mid-frame",
                                  "--fault-at", 10, check=False)
        wait_gone(host)
        # The level bar drops when the phone goes.
        assert host.payloads("receiver-level")[-1] == 0
        stop_run(host)
    assert statuses(host)[1:] == [WAITING, CONNECTED, GONE]
    assert phone.returncode in (0, 1)


def test_a_second_phone_is_refused_while_the_first_is_served(tmp_path):
    adb = StandInAdb(tmp_path)
    with harness.MonitorCapture(CABLE_INPUT) as capture, \
            harness.Host(device="cable in", usb=True, env=adb.env) as host:
        host.wait_ready()
        first = harness.start_phone("--usb", "--tone", 600, "--duration", 3, "--quiet")
        try:
            host.wait_for("receiver-status", lambda s: s == CONNECTED, timeout=10)
            second = harness.run_phone("--usb", "--tone", 900, "--duration", 0.5, "--quiet",
                                       "--connect-timeout", 0.3, check=False)
            assert second.returncode != 0
            assert "Connection refused" in second.stderr, second.stderr
        finally:
            first.wait(timeout=30)
        assert first.returncode == 0, first.stderr.read()
        wait_gone(host)
        host.wait_drained(capture)
        stop_run(host)
    report = capture.analyse()
    assert abs(report.frequency - 600) < 2, report
    assert report.unexplained_gaps == [], report
    assert report.unexplained_phase_steps == [], report


def test_stopping_while_adb_hangs_ends_adb_and_the_run(tmp_path):
    """adb can hang (a wedged server, a phone that never answers); stopping
    must not wait for it."""
    adb = StandInAdb(tmp_path, hang_on="reverse")
    with harness.Host(device="cable in", usb=True, env=adb.env) as host:
        host.wait_for("receiver-status", timeout=10)
        deadline = time.monotonic() + 10
        while not adb.pid_file.exists() or not adb.pid_file.read_text().strip():
            assert time.monotonic() < deadline, "adb reverse was never run"
            time.sleep(0.02)
        adb_pid = int(adb.pid_file.read_text())
        assert Path(f"/proc/{adb_pid}").exists()
        assert host.stop() == 0, host.stderr_text()
        print(f"[ measure ] host stop while adb hangs: {host.stop_seconds * 1000:.0f} ms")
        assert host.stop_seconds < 3, host.stop_seconds
    assert not Path(f"/proc/{adb_pid}").exists()
    assert "receiver-error" not in host.names()
    assert statuses(host)[1:] == []
    assert host.payloads("receiver-level")[-1:] == [0]


@pytest.mark.parametrize("name, numbering, pause", [
    # The phone's socket dropped and the app opened a new one.
    ("the numbering goes on", ["--start-seq", 100000], 0.0),
    # The app restarted; it is silent for a second or more meanwhile.
    ("the app starts its numbering again", [], 1.2),
])
def test_a_phone_that_closes_and_comes_back_is_heard_both_times(tmp_path, name, numbering, pause):
    adb = StandInAdb(tmp_path)
    seconds = 1.0
    with harness.MonitorCapture(CABLE_INPUT) as capture, \
            harness.Host(device="cable in", usb=True, env=adb.env) as host:
        host.wait_ready()
        harness.run_phone("--usb", "--tone", 600, "--level", 0.5, "--duration", seconds,
                          "--quiet")
        wait_gone(host)
        host.wait_drained(capture)
        first_end = capture.frames_recorded()
        time.sleep(pause)
        harness.run_phone("--usb", "--tone", 900, "--level", 0.25, "--duration", seconds,
                          "--quiet", *numbering)
        wait_gone(host, times=2)
        host.wait_drained(capture)
        # One forwarding for both visits, kept while the run waits.
        assert adb.calls() == SET_UP
        stop_run(host)
    first, second = capture.analyse(0, first_end), capture.analyse(first_end)
    for report, hz, level in ((first, 600, 0.5), (second, 900, 0.25)):
        assert abs(report.frequency - hz) < 2, (hz, report)
        assert abs(report.peak - level) < 0.05 * level + 2 / 32768, (hz, report)
    assert first.unexplained_gaps == [], first
    assert first.lasts(seconds, 0.025), first
    # The decoder takes a leap in the numbering (onward, or back to the
    # start) only from its second frame, so the first frame of the second
    # visit is not heard, as on WiFi.
    assert second.lasts(seconds, 0.03), second
    assert statuses(host)[1:] == [WAITING, CONNECTED, GONE, CONNECTED, GONE]
    assert adb.calls() == REMOVED


def test_a_port_in_use_fails_before_adb_forwards_it(tmp_path):
    """Another program listening on the port would otherwise receive the
    phone's stream."""
    adb = StandInAdb(tmp_path)
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        holder.bind(("127.0.0.1", PORT))
        holder.listen(1)
        with harness.Host(device="cable in", usb=True, env=adb.env) as host:
            error = host.wait_for("receiver-error", timeout=10).payload
            assert host.wait_exit() == 1, host.stderr_text()
    finally:
        holder.close()
    assert error == f"{os.strerror(errno.EADDRINUSE)} (os error {errno.EADDRINUSE})"
    assert adb.calls() == []
    assert statuses(host)[1:] == []
