"""The browser phone end to end: the host's sender page opened in a real
browser on "the phone", talking into the host's sink.

The host (``quorvel --headless --browser-phone``, or the real window under
Xvfb) runs in this test's own namespace, which holds 10.77.0.1 on a veth;
Debian's Chromium runs headless with chromedriver in a second namespace
(10.77.0.2 on the veth's other end, nothing else: it can reach the host and
nothing more; phone_browser.py). Its microphone is Chromium's fake capture
device playing a 1 kHz tone from a WAV file; what the host plays is recorded
from the sink's monitor and judged as a listener would (pitch, level, gaps,
phase steps), the machine's own stalls told apart by the harness.

One headless host run serves every headless case, one page sending at a
time: each page is left (about:blank) at the end of its case, which closes
its socket. The window's case starts the window on a port of its own.
"""
from __future__ import annotations

import base64
import hashlib
import re
import secrets
import socket
import ssl
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest

import harness
from harness import CABLE_INPUT, MonitorCapture
from phone_browser import (HOST_ADDRESS, NO_AUDIO_ENCODER, PHONE_ADDRESS, PhoneBrowser, PhoneLab,
                           tone_wav)
from window_driver import AppWindow, display  # noqa: F401 (fixture)

PORT = harness.DEFAULT_PORT
TONE_HZ = 1000
TONE_DB = -10  # peak, dBFS
TONE_PEAK = 10 ** (TONE_DB / 20)
LATENCY_MS = 100  # room for a busy machine's scheduling, as in the other audio tests
WINDOW_PORT = PORT + 10


def link_pattern(port: int) -> re.Pattern:
    return re.compile(rf"https://{re.escape(HOST_ADDRESS)}:{port}/#k=[A-Za-z0-9_-]{{43}}")


LINK = link_pattern(PORT)
TONE_SECONDS = 3.0  # recorded after the first second of sound, and judged
START = "Start"
# The page's state line: "Connected" once its socket opens, "Sending" from
# its first frame on.
CONNECTED = ("Connected", "Sending")
BUSY = "Another phone is already sending to this computer"


@pytest.fixture(scope="module")
def lab():
    harness.require_pulse_server()
    with PhoneLab() as lab:
        yield lab


@pytest.fixture(scope="module")
def wav(lab) -> Path:
    # Chromium loops the file: a whole number of periods leaves no seam.
    return tone_wav(lab.workdir / "tone.wav", TONE_HZ, seconds=10, level_db=TONE_DB)


@pytest.fixture(scope="module")
def host(lab):
    with harness.Host(device="cable in", latency_ms=LATENCY_MS,
                      extra_args=["--browser-phone"]) as host:
        host.wait_ready()
        harness.wait_tcp_listening(PORT)  # the page's HTTPS, on the run's port number
        yield host
        assert host.stop() == 0, host.stderr_text()
    assert "receiver-error" not in host.names(), host.payloads("receiver-error")


@pytest.fixture(scope="module")
def link(host) -> str:
    # Sent at the start, before or after the status that wait_ready read.
    pairing = (host.payloads("pairing") or [host.wait_for("pairing", timeout=5).payload])[0]
    assert LINK.fullmatch(pairing["browserLink"]), pairing
    assert pairing["link"] == "" and pairing["svg"] == "", "pairing itself is off in this run"
    return pairing["browserLink"]


def read_code(png: Path) -> list[str]:
    """What zbarimg reads off an image: one line per code."""
    decoded = subprocess.run(["zbarimg", "--nodbus", "--quiet", "--raw", str(png)],
                             capture_output=True, text=True, timeout=30)
    return decoded.stdout.split()


@pytest.fixture(scope="module")
def phone(lab, wav):
    with PhoneBrowser(lab, wav) as browser:
        yield browser


def start_sending(page: PhoneBrowser, url: str):
    """Opens the page from the link and taps Start, as the phone's user does."""
    page.open(url)
    page.click_button(START)


def leave(page: PhoneBrowser):
    page.open("about:blank")


def wait_sound(capture: MonitorCapture, since: int, timeout: float = 10.0) -> int:
    """The first frame after `since` where sound is on the sink."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        x = capture.snapshot()[since:, 0]
        loud = np.flatnonzero(np.abs(x) > 0.02)
        if loud.size:
            return since + int(loud[0])
        time.sleep(0.05)
    raise AssertionError(f"no sound on the sink within {timeout} s")


def judge_tone(capture: MonitorCapture, onset: int, host: harness.Host):
    """The tone as a listener hears it: its pitch from the first tenth of a
    second on, then from one second after its onset to the end of the
    recording its pitch and level against the file's, and no gap or phase
    step that a stall of the machine does not explain."""
    rate = CABLE_INPUT.rate
    start = capture.analyse(since=onset + rate // 10, until=onset + rate)
    assert abs(start.frequency - TONE_HZ) < TONE_HZ * 0.005, f"the first second: {start}"
    report = capture.analyse(since=onset + rate)
    assert abs(report.frequency - TONE_HZ) < TONE_HZ * 0.005, report
    # The fake device and Opus keep a steady tone's level to a fraction of a dB.
    assert abs(20 * np.log10(report.peak / TONE_PEAK)) < 1.0, report
    assert abs(20 * np.log10(report.rms / (TONE_PEAK / np.sqrt(2)))) < 1.0, report
    assert report.duration > TONE_SECONDS - 0.3, report
    # The host's own account, for a failure's message.
    stats = host.payloads("receiver-stats")[-2:]
    assert not report.unexplained_gaps, f"{report}; the host's last figures: {stats}"
    assert not report.unexplained_phase_steps, f"{report}; the host's last figures: {stats}"
    return report


def record_page(page: PhoneBrowser, url: str, seconds: float = TONE_SECONDS + 1):
    """Sends from a fresh page at `url` and records `seconds` of its sound."""
    with MonitorCapture(CABLE_INPUT) as capture:
        start_sending(page, url)
        page.wait_state(CONNECTED)
        onset = wait_sound(capture, 0)
        capture.wait_frames(onset + int(seconds * CABLE_INPUT.rate), timeout=seconds + 10)
    return capture, onset


def socket_formats(page: PhoneBrowser) -> list[str]:
    return [re.search(r"format=(\w+)", s["url"]).group(1) for s in page.sockets()
            if "/send" in s["url"]]


# --- sound ---------------------------------------------------------------


def test_an_opus_page_is_heard_at_its_pitch_and_level_without_gaps(host, link, phone):
    assert phone.execute("return typeof AudioEncoder;") == "function"
    try:
        capture, onset = record_page(phone, link)
        assert socket_formats(phone) == ["opus"], phone.sockets()
    finally:
        leave(phone)
    judge_tone(capture, onset, host)


@pytest.mark.parametrize("how", ["no AudioEncoder", "&codec=pcm"])
def test_a_pcm_page_is_heard_at_its_pitch_and_level_without_gaps(host, link, lab, wav, how):
    scripts = [NO_AUDIO_ENCODER] if how == "no AudioEncoder" else []
    url = link + ("&codec=pcm" if how == "&codec=pcm" else "")
    with PhoneBrowser(lab, wav, page_scripts=scripts) as page:
        try:
            capture, onset = record_page(page, url)
            if how == "no AudioEncoder":
                assert page.execute("return typeof AudioEncoder;") == "undefined"
            assert socket_formats(page) == ["pcm"], page.sockets()
        finally:
            leave(page)
    judge_tone(capture, onset, host)


def test_a_page_with_a_wrong_key_is_silent_and_named_by_the_host(host, link, phone):
    wrong = base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode()
    url = link.split("#")[0] + f"#k={wrong}"
    try:
        with MonitorCapture(CABLE_INPUT) as capture:
            start_sending(phone, url)
            phone.wait_state(CONNECTED)
            hint = host.wait_for("receiver-hint", lambda h: h["code"] == "wrong-key",
                                 timeout=6).payload
            time.sleep(1.0)
        [sent] = phone.sockets()
        assert sent["messages"] > 25, sent  # the page did send: the host refused it
    finally:
        leave(phone)
    assert hint["source"] == PHONE_ADDRESS, hint
    assert PHONE_ADDRESS in hint["text"], hint
    assert harness.peak(capture.mono()) < 1e-3, "nothing sealed with another key may be heard"
    assert host.running(), host.stderr_text()


def test_a_second_page_is_told_the_host_is_busy_and_the_first_keeps_playing(host, link, phone,
                                                                           lab, wav):
    try:
        with MonitorCapture(CABLE_INPUT) as capture:
            start_sending(phone, link)
            phone.wait_state(CONNECTED)
            onset = wait_sound(capture, 0)
            capture.wait_frames(onset + CABLE_INPUT.rate, timeout=10)
            with PhoneBrowser(lab, wav) as second:
                start_sending(second, link)
                second.wait_state((BUSY,))
                [refused] = second.wait_until(
                    "const s = window.__sockets || [];"
                    "return s.length && s[0].code !== null ? s : null;")
                leave(second)
            capture.wait_frames(capture.frames_recorded() + 2 * CABLE_INPUT.rate, timeout=10)
        assert [s["code"] for s in phone.sockets()] == [None], "the first page's socket stays open"
    finally:
        leave(phone)
    assert (refused["code"], refused["reason"]) == (1013, "busy"), refused
    judge_tone(capture, onset, host)


def test_the_pairing_event_s_code_reads_as_the_page_link(host, link, tmp_path):
    svg = tmp_path / "code.svg"
    svg.write_text(host.payloads("pairing")[0]["browserSvg"])
    subprocess.run(["rsvg-convert", "-w", "450", "-b", "white", "-o", str(tmp_path / "code.png"),
                    str(svg)], check=True)
    assert read_code(tmp_path / "code.png") == [link]


# --- the HTTPS side, by hand ---------------------------------------------------


def tls_exchange(request: bytes) -> tuple[bytes, bytes]:
    """Sends `request` over TLS to the host (certificate unchecked: it is
    self-signed); gives the response's head and the certificate (DER)."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection((HOST_ADDRESS, PORT), timeout=5) as raw, \
            context.wrap_socket(raw, server_hostname=HOST_ADDRESS) as tls:
        cert = tls.getpeercert(binary_form=True)
        tls.sendall(request)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = tls.recv(4096)
            if not chunk:
                break
            head += chunk
    return head, cert


def upgrade(host_header: str, origin: str) -> bytes:
    key = base64.b64encode(secrets.token_bytes(16)).decode()
    return (f"GET /send?format=opus HTTP/1.1\r\nHost: {host_header}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
            f"Origin: {origin}\r\n\r\n").encode()


def status(head: bytes) -> int:
    return int(head.split(b" ", 2)[1])


OWN = f"{HOST_ADDRESS}:{PORT}"


@pytest.mark.parametrize("host_header, origin, expected", [
    (OWN, f"https://{OWN}", 101),  # the page's own: what makes the refusals below mean something
    (OWN, "https://evil.example", 403),
    (OWN, f"http://{OWN}", 403),
    (OWN, f"https://{HOST_ADDRESS}:{PORT + 1}", 403),
    ("evil.example", f"https://{OWN}", 403),
    (f"evil.example:{PORT}", f"https://evil.example:{PORT}", 403),  # a rebound name
])
def test_an_upgrade_from_another_origin_or_host_is_refused(host, link, host_header, origin,
                                                           expected):
    head, _ = tls_exchange(upgrade(host_header, origin))
    assert status(head) == expected, head
    assert host.running()


def test_the_page_s_certificate_is_the_one_the_pairing_event_names(host, link):
    head, cert = tls_exchange(f"GET / HTTP/1.1\r\nHost: {OWN}\r\n\r\n".encode())
    assert status(head) == 200, head
    # A page asked for under another name (a name rebound to this address)
    # is not served.
    head, _ = tls_exchange(f"GET / HTTP/1.1\r\nHost: evil.example:{PORT}\r\n\r\n".encode())
    assert status(head) == 403, head
    digest = hashlib.sha256(cert).hexdigest().upper()
    fingerprint = ":".join(digest[i:i + 2] for i in range(0, 64, 2))
    assert host.payloads("pairing")[0]["fingerprint"] == fingerprint


# --- the real window ---------------------------------------------------------------


def test_the_code_on_the_window_opens_a_page_that_is_heard(lab, wav, display, tmp_path):
    """What a user does: switch the browser phone on in the window, start,
    point the phone's camera at the code, tap Start, talk. (On a port of its
    own: the headless run of the cases above may still hold theirs.)"""
    with AppWindow(display, tmp_path / "home") as app:
        app.wait_until("return document.querySelector('#device').value === 'CABLE Input';")
        app.type_into("#latency", str(LATENCY_MS))
        app.type_into("#port", str(WINDOW_PORT))
        app.click("#browser-phone")
        app.click("button.go")
        shown = app.wait_until("const e = document.querySelector('.pairing .browser-link');"
                               "return e && e.textContent.trim();")
        harness.wait_udp_bound(WINDOW_PORT)
        harness.wait_tcp_listening(WINDOW_PORT)
        app.execute("document.querySelector('[aria-label=\"Browser page code\"]')"
                    ".scrollIntoView({block: 'center'});")
        time.sleep(0.3)
        shot = display.screenshot(app.window_id(), tmp_path / "window.png")
        codes = read_code(shot)
        links = [line for line in codes if line.startswith("https://")]
        assert links == [shown] and link_pattern(WINDOW_PORT).fullmatch(shown), codes
        with PhoneBrowser(lab, wav) as page:
            try:
                capture, onset = record_page(page, links[0], seconds=2.5)
            finally:
                leave(page)
        report = capture.analyse(since=onset + CABLE_INPUT.rate // 2)
        assert abs(report.frequency - TONE_HZ) < TONE_HZ * 0.005, report
        assert abs(20 * np.log10(report.peak / TONE_PEAK)) < 1.0, report
        app.click("button.go")
        harness.wait_udp_released(WINDOW_PORT)
