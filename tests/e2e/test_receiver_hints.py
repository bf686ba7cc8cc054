"""What the host says when no sound arrives, end to end: ``quorvel --headless``
in this test's namespace, which holds two addresses (10.99.0.1 on the veth
toward the phone's namespace, the default route's, and 10.77.0.1 beside it),
and quorvel-phone sending from the phone's namespace (10.99.0.2) as each
kind of misconfigured phone does.

Every hint is one JSON line of headless mode; what is heard is recorded from
the sink's monitor.
"""
import re

import pytest

import harness
from harness import CABLE_INPUT, MonitorCapture
from mdns_lab import BROWSER_ADDRESS, HOST_ADDRESS, MdnsLab

SECOND_ADDRESS = "10.77.0.1"
PHONE_ADDRESS = BROWSER_ADDRESS
LINK = re.compile(r"quorvel://pair\?h=[0-9.]+&p=[0-9]+&k=[A-Za-z0-9_-]{43}")


@pytest.fixture(scope="module", autouse=True)
def pulse():
    harness.require_pulse_server()


@pytest.fixture
def lab():
    """The phone's namespace, its veth peer here with the two addresses, and
    the default route through the phone's side (so the pairing link's
    address, the route's source, is 10.99.0.1)."""
    with MdnsLab(host_here=True) as lab:
        lab.exec(None, "ip", "addr", "add", f"{SECOND_ADDRESS}/24", "dev", lab.host_link)
        lab.exec(None, "ip", "route", "add", "default", "via", PHONE_ADDRESS, "dev", lab.host_link)
        yield lab


def phone(lab, *args, check=True):
    """quorvel-phone in the phone's namespace, to its end."""
    result = lab.exec(lab.browser_ns, *harness.phone_args(*args), check=False)
    if check:
        assert result.returncode == 0, result.stderr
    return result


def hints(host):
    return host.payloads("receiver-hint")


def test_no_phone_names_both_addresses_and_the_port_within_4_s(lab):
    with harness.Host(device="cable in", port=47805) as host:
        host.wait_ready()
        hint = host.wait_for("receiver-hint", timeout=4).payload
        assert hint == {
            "code": "waiting",
            "text": f"Waiting for the phone — send to {HOST_ADDRESS} or {SECOND_ADDRESS} port 47805",
            "addresses": [HOST_ADDRESS, SECOND_ADDRESS],
            "port": 47805,
        }
        assert host.stop() == 0
    assert hints(host) == [hint, {"code": "clear", "text": ""}], "sent once, cleared at the stop"


@pytest.mark.parametrize("name, host_args, phone_args, code, text", [
    ("an old key", dict(secure=True), ["--wrong-key"], "wrong-key",
     f"Packets from {PHONE_ADDRESS} are arriving but none opens with this run's key — scan the "
     "current QR code again"),
    ("an unsealed phone in a sealed run", dict(secure=True), [], "unsealed",
     f"Packets from {PHONE_ADDRESS} are arriving unsealed but this run requires pairing — scan "
     "the QR code with the phone, or switch off \"Require pairing\""),
    ("a sealed phone in an open run", {}, ["--wrong-key"], "sealed",
     f"Packets from {PHONE_ADDRESS} are arriving sealed but this run does not require pairing — "
     "switch on \"Require pairing\" and scan its QR code, or turn pairing off on the phone"),
    ("a PCM phone in an Opus run", {}, ["--pcm"], "format",
     f"Packets from {PHONE_ADDRESS} are arriving but not decodable as Opus — switch \"Raw PCM\" "
     "on to match the phone"),
    ("an Opus phone in a PCM run", dict(pcm=True), [], "format",
     f"Packets from {PHONE_ADDRESS} are arriving but not decodable as raw PCM — switch \"Raw "
     "PCM\" off to match the phone"),
])
def test_a_misconfigured_phone_is_named_with_what_to_do(lab, name, host_args, phone_args, code,
                                                        text):
    with harness.Host(device="cable in", **host_args) as host:
        host.wait_ready()
        phone(lab, "--host", HOST_ADDRESS, "--duration", "2.5", *phone_args)
        hint = host.wait_for("receiver-hint", lambda h: h["code"] != "waiting", timeout=5).payload
        assert hint["code"] == code, hint
        assert hint["text"] == text
        assert hint["source"] == PHONE_ADDRESS
        # Each bad packet was dropped alone: the run goes on, and ends well.
        assert host.running(), host.stderr_text()
        assert host.stop() == 0
    assert "receiver-error" not in host.names()
    assert hints(host)[-1] == {"code": "clear", "text": ""}


@pytest.mark.parametrize("secure", [False, True])
def test_a_good_phone_clears_the_hint_and_is_heard(lab, secure):
    with MonitorCapture(CABLE_INPUT) as capture, \
            harness.Host(device="cable in", secure=secure) as host:
        host.wait_ready()
        link = LINK.search(str(host.payloads("pairing"))).group(0) if secure else None
        assert host.wait_for("receiver-hint", timeout=4).payload["code"] == "waiting"
        assert not secure or f"h={HOST_ADDRESS}&" in link, link
        args = ["--link", link] if secure else []
        phone(lab, "--host", HOST_ADDRESS, "--tone", "600", "--duration", "2", *args)
        cleared = host.wait_for("receiver-hint", lambda h: h["code"] != "waiting", timeout=3)
        assert cleared.payload == {"code": "clear", "text": ""}
        host.wait_drained(capture)
        assert host.stop() == 0
        report = capture.analyse()
    assert abs(report.frequency - 600) < 2, report
    assert report.lasts(2.0, within=0.1), report
    assert [h["code"] for h in hints(host)] == ["waiting", "clear"]

