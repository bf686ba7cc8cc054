"""Pairing end to end: the headless host started with --secure announces a
pairing code, a phone that took the code is heard, and a phone with any other
key is not, while the run stays up.

The phone is quorvel-phone, which seals with its own AES-GCM code; what is
heard is recorded from the sink's monitor of the private audio server.
"""
import os
import re
import subprocess
import tempfile
import pytest

import harness
from harness import CABLE_INPUT

LINK = re.compile(r"quorvel://pair\?h=([0-9.]+)&p=([0-9]+)&k=([A-Za-z0-9_-]{43})")


@pytest.fixture(scope="module", autouse=True)
def pulse():
    harness.require_pulse_server()


def pairing_of(host):
    """The run's one "pairing" event: its link, parsed, and its image."""
    event = host.wait_for("pairing", timeout=10)
    payload = event.payload
    assert isinstance(payload, dict) and sorted(payload) == ["link", "svg"], payload
    assert isinstance(payload["link"], str) and isinstance(payload["svg"], str)
    match = LINK.fullmatch(payload["link"])
    assert match, payload["link"]
    return payload["link"], match, payload["svg"]


def qr_text(svg, tmp_path):
    """What zbar reads from the image once librsvg has drawn it."""
    (tmp_path / "code.svg").write_text(svg)
    subprocess.run(["rsvg-convert", "-o", str(tmp_path / "code.png"), str(tmp_path / "code.svg")],
                   check=True)
    read = subprocess.run(["zbarimg", "--nodbus", "--raw", "-q", str(tmp_path / "code.png")],
                          capture_output=True, text=True, check=True)
    return read.stdout.rstrip("\n")


def send_tone(link_args, hz, seconds=1.0):
    harness.run_phone("--tone", hz, "--level", 0.5, "--duration", seconds, "--quiet", *link_args)


def tone_heard(audio, rate, hz):
    report = harness.analyse_tone(audio, rate)
    assert abs(report.frequency - hz) < 2, report
    assert report.peak > 0.4, report
    return report


def test_paired_phone_is_heard_and_others_are_not(tmp_path):
    with harness.MonitorCapture(CABLE_INPUT) as capture, \
            harness.Host(device="cable in", secure=True) as host:
        link, match, svg = pairing_of(host)
        host.wait_ready()
        # This namespace has no route outwards: the link names loopback.
        assert match.group(1) == "127.0.0.1"
        assert match.group(2) == str(host.port)
        assert qr_text(svg, tmp_path) == link

        # Sealed under a key the host never made, or not sealed at all:
        # nothing comes out, nothing is reported.
        quiet_from = capture.frames_recorded()
        send_tone(["--wrong-key"], 700)
        send_tone([], 800)
        host.wait_drained(capture)
        quiet = capture.snapshot()[quiet_from:, 0]
        assert harness.peak(quiet) < 1e-4, harness.peak(quiet)
        assert host.running()
        assert "receiver-error" not in host.names()

        # The paired phone is heard on the same run.
        heard_from = capture.frames_recorded()
        send_tone(["--link", link], 1000)
        host.wait_drained(capture)
        assert host.stop() == 0, host.stderr_text()
    tone_heard(capture.mono(heard_from), CABLE_INPUT.rate, 1000)
    assert host.names().count("pairing") == 1


def test_each_start_makes_a_new_key_and_the_old_one_stops_working():
    with harness.Host(device="cable in", secure=True) as first:
        earlier_link, earlier, _ = pairing_of(first)
        first.wait_ready()
        assert first.stop() == 0, first.stderr_text()

    with harness.MonitorCapture(CABLE_INPUT) as capture, \
            harness.Host(device="cable in", secure=True) as second:
        link, current, _ = pairing_of(second)
        second.wait_ready()
        assert current.group(3) != earlier.group(3)
        start = capture.frames_recorded()
        send_tone(["--link", earlier_link], 600)
        second.wait_drained(capture)
        stale = capture.snapshot()[start:, 0]
        assert harness.peak(stale) < 1e-4, harness.peak(stale)
        assert second.running() and "receiver-error" not in second.names()
        assert second.stop() == 0, second.stderr_text()


def test_without_pairing_there_is_no_code():
    with harness.Host(device="cable in") as host:
        host.wait_ready()
        assert host.stop() == 0, host.stderr_text()
    assert "pairing" not in host.names()


@pytest.fixture
def routed_address():
    """Gives this test's namespace a network with a default route, so the
    host has an address other than loopback to put in its link. The route
    leads into a veth pair whose both ends stay in this namespace: anything
    routed out ends at the unaddressed far end."""
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
    run("ip", "link", "add", "qsecure0", "type", "veth", "peer", "name", "qsecure1")
    try:
        run("ip", "addr", "add", "10.93.4.2/24", "dev", "qsecure0")
        run("ip", "link", "set", "qsecure0", "up")
        run("ip", "link", "set", "qsecure1", "up")
        run("ip", "route", "add", "default", "via", "10.93.4.1")
        yield "10.93.4.2"
    finally:
        subprocess.run(["ip", "link", "del", "qsecure0"], check=False)


def test_link_carries_the_routed_address_and_the_phone_reaches_it(routed_address):
    with harness.MonitorCapture(CABLE_INPUT) as capture, \
            harness.Host(device="cable in", secure=True) as host:
        link, match, _ = pairing_of(host)
        host.wait_ready()
        assert match.group(1) == routed_address
        start = capture.frames_recorded()
        # The phone sends to the link's h.
        send_tone(["--link", link], 900)
        host.wait_drained(capture)
        assert host.stop() == 0, host.stderr_text()
    tone_heard(capture.mono(start), CABLE_INPUT.rate, 900)


def test_usb_link_names_loopback(routed_address):
    # Even with a route outwards, USB mode links the phone to 127.0.0.1. The
    # run may then fail at adb (no device here); the code comes first.
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        try:
            with harness.Host(device="cable in", secure=True, usb=True, env=env) as host:
                _, match, _ = pairing_of(host)
                assert match.group(1) == "127.0.0.1"
                assert match.group(2) == str(host.port)
                assert host.names()[0] == "pairing"
                host.stop()
        finally:
            subprocess.run(["adb", "kill-server"], env=env, capture_output=True, check=False)
