"""The hint line in the real window (WebKitGTK under Xvfb): while nothing
arrives it names the host's two addresses (10.99.0.1, the default route's,
and 10.77.0.1), each selectable as a whole; it clears when a phone plays,
and a phone with an old key is named with its address.

The phone (quorvel-phone) sends from a namespace of its own (10.99.0.2).
With QUORVEL_HINT_SHOTS set to a folder, the window's screenshot of each
state is kept there.
"""
import os
import shutil
import subprocess
import time

import harness
from harness import CABLE_INPUT
from mdns_lab import BROWSER_ADDRESS, HOST_ADDRESS, MdnsLab
from window_driver import open_window
from window_driver import display, home  # noqa: F401 (fixtures)

SECOND_ADDRESS = "10.77.0.1"
HINT = "p.hint-line"
STATUS = "p.status"
MAIN_BUTTON = "button.go"
WAITING = f"Waiting for the phone — send to {HOST_ADDRESS} or {SECOND_ADDRESS} port 47801"
WRONG_KEY = (f"Packets from {BROWSER_ADDRESS} are arriving but none opens with this run's key — "
             "scan the current QR code again")


def start_phone(lab, *args) -> subprocess.Popen:
    """quorvel-phone in the phone's namespace, sending to the host."""
    return subprocess.Popen(["ip", "netns", "exec", lab.browser_ns,
                             *harness.phone_args("--host", HOST_ADDRESS, "--quiet", *args)])


def keep_shot(display, app, tmp_path, name):
    shot = display.screenshot(app.window_id(), tmp_path / f"{name}.png")
    if os.environ.get("QUORVEL_HINT_SHOTS"):
        shutil.copy(shot, os.environ["QUORVEL_HINT_SHOTS"])


def test_the_waiting_line_names_the_addresses_and_clears_when_the_phone_plays(display, home,
                                                                              tmp_path):
    with MdnsLab(host_here=True) as lab, open_window("webkit", display, home) as app:
        lab.exec(None, "ip", "addr", "add", f"{SECOND_ADDRESS}/24", "dev", lab.host_link)
        lab.exec(None, "ip", "route", "add", "default", "via", BROWSER_ADDRESS)
        app.wait_until("return document.querySelector('#device').value === 'CABLE Input';")
        app.type_into("#latency", "100")
        app.click(MAIN_BUTTON)
        app.wait_text(STATUS, "WiFi · Opus · out CABLE Input @ 44100 Hz")
        assert app.text(HINT) == ""
        app.wait_text(HINT, WAITING, timeout=5)
        addresses = app.execute(
            "return [...document.querySelectorAll('p.hint-line .address')].map((e) => "
            "[e.textContent, getComputedStyle(e).webkitUserSelect || getComputedStyle(e).userSelect]);")
        assert addresses == [[HOST_ADDRESS, "all"], [SECOND_ADDRESS, "all"]]
        assert app.execute("return document.querySelector('p.hint-line').getAttribute('aria-live');") \
            == "polite"
        keep_shot(display, app, tmp_path, "waiting")

        with harness.MonitorCapture(CABLE_INPUT) as capture:
            phone = start_phone(lab, "--tone", 700, "--duration", 3)
            app.wait_text(HINT, "", timeout=3)
            keep_shot(display, app, tmp_path, "playing")
            assert phone.wait(timeout=30) == 0
            time.sleep(0.4)
        report = harness.analyse_tone(capture.mono(), CABLE_INPUT.rate)
        assert abs(report.frequency - 700) < 2, report

        # A paired run and a phone with the key of an earlier one.
        app.click(MAIN_BUTTON)
        app.wait_text(STATUS, "Idle")
        app.click("#secure")
        app.click(MAIN_BUTTON)
        app.wait_until("return document.querySelector('.pairing .link') !== null;")
        phone = start_phone(lab, "--wrong-key", "--duration", 3)
        app.wait_text(HINT, WRONG_KEY, timeout=4)
        assert app.text(".hint-line .address") == BROWSER_ADDRESS
        keep_shot(display, app, tmp_path, "wrong-key")
        assert phone.wait(timeout=30) == 0
        app.click(MAIN_BUTTON)
        app.wait_text(STATUS, "Idle")
        assert app.text(HINT) == ""
