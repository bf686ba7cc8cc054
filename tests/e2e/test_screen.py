"""The control screen in the real app: what a user does with the mouse and
keyboard in the window, and what comes out of the sound server.

Each flow runs in both windows (the ``backend`` fixture): the WebKitGTK
window driven through WebKitWebDriver and the loopback bridge's Chromium
app window driven through chromedriver, both under Xvfb. The test
PulseAudio server has a "CABLE Input" sink, so the screen picks the cable
by itself. Audio is recorded from that sink's monitor.
"""
import json
import os
import signal
import socket
import subprocess
import threading
import time


import harness
from harness import CABLE_INPUT
from window_driver import WebDriverPage, alive, open_window
from window_driver import backend, display, home  # noqa: F401 (fixtures)

PILL = ".pill"
STATUS = "p.status"
MAIN_BUTTON = "button.go"


def open_screen(backend, display, home) -> WebDriverPage:
    app = open_window(backend, display, home)
    try:
        # The device list has arrived and the cable was chosen by itself.
        app.wait_until("return document.querySelector('#device').value === 'CABLE Input';")
    except BaseException:
        app.quit()
        raise
    return app


def saved(app) -> dict:
    return json.loads(app.execute("return localStorage.getItem('quorvel-settings');"))


def test_listening_plays_the_phone_into_the_cable_and_stop_returns_to_idle(backend, display, home):
    with open_screen(backend, display, home) as app:
        # With a cable listed, there is nothing to set up.
        assert app.execute("return document.querySelector('.setup') === null;")
        # Room for a busy machine's scheduling delays, as in the other audio tests.
        app.type_into("#latency", "100")
        app.click(MAIN_BUTTON)
        app.wait_text(STATUS, "WiFi · Opus · out CABLE Input @ 44100 Hz")
        assert app.text(PILL) == "Listening"
        assert app.text(MAIN_BUTTON) == "Stop"
        assert app.execute("return document.querySelector('#port').disabled;")
        harness.wait_udp_bound(harness.DEFAULT_PORT)

        with harness.MonitorCapture(CABLE_INPUT) as capture:
            phone = harness.start_phone("--tone", 1000, "--level", 0.5, "--duration", 1.5, "--quiet")
            # The level bar moves while the phone plays.
            fill = app.wait_until(
                "const v = +document.querySelector('[role=meter]').getAttribute('aria-valuenow');"
                "return v > 20 ? v : 0;")
            assert phone.wait(timeout=30) == 0
            time.sleep(0.4)
        report = harness.analyse_tone(capture.mono(), CABLE_INPUT.rate)
        assert abs(report.frequency - 1000) < 2, report
        assert abs(report.peak - 0.5) < 0.05, report
        assert 20 < fill <= 100

        app.click(MAIN_BUTTON)
        app.wait_text(STATUS, "Idle")
        assert app.text(PILL) == "Idle"
        assert app.text(MAIN_BUTTON) == "Start listening"
        harness.wait_udp_released(harness.DEFAULT_PORT)


def test_pairing_shows_a_code_that_reads_as_its_link_and_pairs_the_phone(backend, display, home,
                                                                          tmp_path):
    with open_screen(backend, display, home) as app:
        app.type_into("#latency", "100")
        app.click("#secure")
        app.click(MAIN_BUTTON)
        link = app.wait_until(
            "const e = document.querySelector('.pairing .link'); return e && e.textContent;")
        assert link.startswith("quorvel://pair?h=")

        # Read the code off the screen, as a phone's camera would.
        app.execute("document.querySelector('.pairing').scrollIntoView({block: 'center'});")
        time.sleep(0.3)
        shot = display.screenshot(app.window_id(), tmp_path / "pairing.png")
        decoded = subprocess.run(["zbarimg", "--quiet", "--raw", str(shot)], capture_output=True,
                                 text=True, timeout=30)
        assert decoded.stdout.strip() == link, decoded.stderr

        harness.wait_udp_bound(harness.DEFAULT_PORT)
        with harness.MonitorCapture(CABLE_INPUT) as capture:
            harness.run_phone("--link", decoded.stdout.strip(), "--tone", 600, "--duration", 1.0,
                              "--quiet")
            time.sleep(0.4)
        report = harness.analyse_tone(capture.mono(), CABLE_INPUT.rate)
        assert abs(report.frequency - 600) < 2, report
        app.click(MAIN_BUTTON)
        app.wait_text(STATUS, "Idle")


def test_choices_survive_closing_and_reopening(backend, display, home):
    with open_screen(backend, display, home) as app:
        app.type_into("#port", "47900")
        app.type_into("#latency", "60")
        app.click("#pcm")
        app.click("#secure")
        expected = {"device": "CABLE Input", "port": "47900", "latency": "60", "pcm": True,
                    "usb": False, "secure": True, "denoise": False, "agc": False,
                    "browserPhone": False, "deviceChosen": False}
        app.wait_until("return JSON.parse(localStorage.getItem('quorvel-settings')).pcm;")
        assert saved(app) == expected
        app.close_window()
        app.wait_program_end()
    with open_screen(backend, display, home) as app:
        assert app.value("#port") == "47900"
        assert app.value("#latency") == "60"
        assert app.execute("return document.querySelector('#pcm').getAttribute('aria-checked');") == "true"
        assert app.execute("return document.querySelector('#usb').getAttribute('aria-checked');") == "false"
        assert saved(app) == expected


def test_a_default_output_picked_stays_after_reopening(backend, display, home):
    with open_screen(backend, display, home) as app:
        app.click('#device option[value=""]')
        app.wait_until("return JSON.parse(localStorage.getItem('quorvel-settings')).device === '';")
        assert app.value("#device") == ""
        app.close_window()
        app.wait_program_end()
    with open_window(backend, display, home) as app:
        # The list has arrived (the set-up panel goes with it) and the cable
        # was not put in place of the choice.
        app.wait_until("return document.querySelector('#device').options.length > 1 &&"
                       " document.querySelector('.setup') === null;")
        assert app.value("#device") == ""
        assert saved(app)["device"] == ""


def test_a_choice_made_as_the_window_closes_is_kept_by_a_slow_webkit(display, home):
    # WebKit's network process writes local storage to disk once the window
    # has closed. On a busy machine it runs late: here it is held still for
    # half a second from the close. The program must not end before it has
    # written.
    with open_screen("webkit", display, home) as app:
        network = app.network_process()
        app.click('#device option[value=""]')
        app.wait_until("return JSON.parse(localStorage.getItem('quorvel-settings')).device === '';")
        os.kill(network, signal.SIGSTOP)
        resume = threading.Timer(0.5, os.kill, (network, signal.SIGCONT))
        resume.start()
        try:
            app.close_window()
            app.wait_program_end()
            assert not alive(network)
        finally:
            resume.join()
    with open_window("webkit", display, home) as app:
        app.wait_until("return document.querySelector('#device').options.length > 1;")
        assert app.value("#device") == ""


def test_a_port_held_elsewhere_shows_the_error_in_red(backend, display, home):
    held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    held.bind(("0.0.0.0", harness.DEFAULT_PORT))
    try:
        with open_screen(backend, display, home) as app:
            idle_colour = app.execute("return getComputedStyle(document.querySelector(arguments[0]))"
                                      ".backgroundColor;", PILL)
            app.click(MAIN_BUTTON)
            app.wait_text(STATUS, "Error: Address already in use (os error 98)")
            assert app.text(PILL) == "Error"
            colour = app.execute("return getComputedStyle(document.querySelector(arguments[0]))"
                                 ".backgroundColor;", PILL)
            assert colour != idle_colour
            # The run ended: the screen offers to start again, options enabled.
            assert app.text(MAIN_BUTTON) == "Start listening"
            assert not app.execute("return document.querySelector('#port').disabled;")
    finally:
        held.close()
