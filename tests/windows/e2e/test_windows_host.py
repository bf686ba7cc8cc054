"""quorvel.exe under Wine: a tone sent by the Linux quorvel-phone is played
through WASAPI (Wine's PulseAudio driver) into the test server's cable sink
and recorded from its monitor; plain and sealed, and sealed by
quorvel-phone.exe under Wine (Winsock and CNG on the sending side); and the
error texts a user sees when the port is held or the device unknown.

Needs WINEPREFIX (a prefix made by wineboot), PULSE_SERVER, QUORVEL_BIN_DIR
(the Linux tree, for quorvel-phone) and QUORVEL_WINDOWS_BIN_DIR.
"""
import os
import re
import socket
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
import harness  # noqa: E402
from harness import CABLE_INPUT  # noqa: E402

WINE64 = "/usr/lib/wine/wine64"
WINDOWS_BIN_DIR = Path(os.environ.get("QUORVEL_WINDOWS_BIN_DIR", "build-windows"))
HOST_EXE = WINDOWS_BIN_DIR / "quorvel.exe"
PHONE_EXE = WINDOWS_BIN_DIR / "quorvel-phone.exe"
# Wine's audio adds its own buffering, and this shared machine stalls now
# and then for 20-30 ms: a deep playout buffer keeps such a stall from
# sounding like a dropout.
LATENCY_MS = 200
LINK = re.compile(r"quorvel://pair\?h=([^&]+)&p=(\d+)&k=([A-Za-z0-9_-]{43})")


@pytest.fixture(scope="module", autouse=True)
def wine():
    harness.require_pulse_server()
    assert os.environ.get("WINEPREFIX"), "WINEPREFIX names no prefix"
    assert HOST_EXE.exists(), HOST_EXE
    assert PHONE_EXE.exists(), PHONE_EXE


def windows_host(**kwargs) -> harness.Host:
    host = harness.Host(**kwargs)
    host.args = [WINE64, str(HOST_EXE)] + host.args[1:]
    return host


def run_windows_phone(*args):
    result = subprocess.run([WINE64, str(PHONE_EXE), *map(str, args)], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result


def play_tone(host_kwargs, phone_args, run_phone=harness.run_phone, hz=1000.0, level=0.5,
              seconds=1.5):
    with harness.MonitorCapture(CABLE_INPUT) as capture, \
            windows_host(latency_ms=LATENCY_MS, **host_kwargs) as host:
        status = host.wait_ready(timeout=60)
        link = None
        if host_kwargs.get("secure"):
            # The pairing line comes before the status line.
            link = host.payloads("pairing")[0]["link"]
            phone_args = [*phone_args, "--link", link]
        run_phone("--tone", hz, "--level", level, "--duration", seconds, "--quiet", *phone_args)
        host.wait_drained(capture, timeout=30)
        errors = host.payloads("receiver-error")
        host.kill()
    return status, link, errors, capture.analyse()


@pytest.mark.parametrize("secure, run_phone", [
    (False, harness.run_phone),
    (True, harness.run_phone),
    (True, run_windows_phone),
], ids=["plain", "sealed", "sealed-by-the-windows-phone"])
def test_tone_is_played_into_the_cable(secure, run_phone):
    status, link, errors, report = play_tone({"device": "cable", "secure": secure}, [], run_phone)
    assert re.fullmatch(r"WiFi · Opus · out CABLE Input @ \d+ Hz", status), status
    assert errors == []
    if secure:
        assert LINK.fullmatch(link), link
    assert abs(report.frequency - 1000) < 2, report
    # Wine's engine converts the float stream to the sink's 16 bits and
    # rate; the level of a pure tone stays within a few per cent.
    assert abs(report.peak - 0.5) < 0.05 * 0.5 + 2 / 32768, report
    assert abs(report.rms - 0.5 / np.sqrt(2)) < 0.05 * 0.5, report
    assert report.lasts(1.5, within=0.05), report
    assert report.unexplained_gaps == [], report
    assert report.unexplained_phase_steps == [], report


def test_sealed_packets_under_another_key_are_not_heard():
    wrong = "quorvel://pair?h=127.0.0.1&p=47801&k=" + "A" * 43
    with harness.MonitorCapture(CABLE_INPUT) as capture, \
            windows_host(device="cable", latency_ms=LATENCY_MS, secure=True) as host:
        host.wait_ready(timeout=60)
        assert len(host.payloads("pairing")) == 1
        harness.run_phone("--tone", 1000, "--level", 0.5, "--duration", 1.5, "--quiet",
                          "--link", wrong)
        # Winsock's sender address names the phone in the hint.
        hint = host.wait_for("receiver-hint", lambda h: h["code"] != "waiting", timeout=10)
        host.kill()
    audio = capture.stop()
    assert harness.peak(audio[:, 0]) < 1e-3
    assert hint.payload["code"] == "wrong-key", hint.payload
    assert hint.payload["source"] == "127.0.0.1"


def test_with_no_phone_the_waiting_names_the_addresses_not_the_firewall():
    """Wine's firewall interface cannot say which profiles are active
    (tests/windows/firewall_win_test.cpp), so no firewall hint is made up."""
    with windows_host(device="cable", latency_ms=LATENCY_MS) as host:
        host.wait_ready(timeout=60)
        hint = host.wait_for("receiver-hint", timeout=10).payload
        host.kill()
    assert hint["code"] == "waiting", hint
    assert hint["port"] == harness.DEFAULT_PORT
    assert hint["addresses"] and all(isinstance(a, str) for a in hint["addresses"]), hint
    assert hint["text"] == (f"Waiting for the phone — send to {' or '.join(hint['addresses'])} "
                            f"port {harness.DEFAULT_PORT}"), hint


def test_held_port_gives_the_windows_text():
    holder = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    holder.bind(("::", 0))
    port = holder.getsockname()[1]
    try:
        with windows_host(device="cable", port=port) as host:
            error = host.wait_for("receiver-error", timeout=60).payload
            assert host.wait_exit(timeout=30) == 1
    finally:
        holder.close()
    # Winsock's WSAEADDRINUSE in Windows' own words, whatever Wine's
    # message table says.
    assert error == ("Only one usage of each socket address (protocol/network address/port) "
                     "is normally permitted (os error 10048)")


def test_unknown_device_gives_its_text():
    with windows_host(device="no such device here") as host:
        error = host.wait_for("receiver-error", timeout=60).payload
        assert host.wait_exit(timeout=30) == 1
    assert error == "no output device matching 'no such device here'"
