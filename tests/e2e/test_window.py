"""The real window under Xvfb: its page bridge, the commands and events,
the link opener, the window's own properties and the program's life.

The flows that both window backends share run once with each (the
``backend`` fixture): the WebKitGTK window driven through WebKitWebDriver
(``quorvel --automation``) and the loopback bridge's Chromium app window
driven through chromedriver (``quorvel --browser``). What the page sees of
the bridge is what these tests check. Audio goes to the test PulseAudio
server and is recorded from a sink's monitor; everything runs in the test's
own network namespace.
"""
import json
import os
import stat
import subprocess
import time

import pytest

import harness
from harness import CABLE_INPUT
from window_driver import AppWindow, backend, display, home, open_window  # noqa: F401 (fixtures)

LATENCY_MS = 100

# Where each backend serves the screen from: the origin its saved choices
# live under, the same from run to run.
ORIGINS = {"webkit": "quorvel-ui://app", "browser": "http://127.0.0.1:47819"}


@pytest.fixture
def app(backend, display, home):
    with open_window(backend, display, home) as window:
        yield window
        window.invoke("stop_receiver")


@pytest.fixture
def webkit_app(display, home):
    with AppWindow(display, home) as window:
        yield window


def start_args(**overrides):
    args = {"device": "cable in", "port": harness.DEFAULT_PORT, "latencyMs": LATENCY_MS,
            "pcm": False, "usb": False, "secure": False}
    args.update(overrides)
    return args


def xprop(display, window):
    return display.run("xprop", "-id", window)


def test_the_window_is_titled_sized_and_drawn(app, display, tmp_path):
    assert app.invoke("app_version") == {"ok": "0.1.2"}
    window = app.window_id()
    props = xprop(display, window)
    assert 'WM_NAME(STRING) = "quorvel"' in props or 'WM_NAME(UTF8_STRING) = "quorvel"' in props, props
    geometry = display.run("xwininfo", "-id", window)
    assert "Width: 900" in geometry and "Height: 640" in geometry, geometry

    # Drawn, not blank: the screen's text and panels give the picture contrast.
    shot = display.screenshot(window, tmp_path / "window.png")
    deviation = float(display.run("identify", "-format", "%[fx:standard_deviation]", str(shot)))
    assert deviation > 0.02, deviation


def test_the_gtk_window_is_main_with_its_size_limits_and_icon(webkit_app, display):
    props = xprop(display, webkit_app.window_id())
    assert 'WM_WINDOW_ROLE(STRING) = "main"' in props, props
    assert "program specified minimum size: 720 by 520" in props, props
    assert "_NET_WM_ICON(CARDINAL)" in props


def test_devices_come_in_the_servers_order(app):
    out = subprocess.run(["pactl", "-f", "json", "list", "sinks"], check=True,
                         capture_output=True, text=True).stdout
    assert app.invoke("list_output_devices") == {"ok": [s["description"] for s in json.loads(out)]}


@pytest.mark.parametrize("name,args,error", [
    ("start_receiver", start_args(port=70000),
     "invalid args `port` for command `start_receiver`: expected an integer from 1 to 65535, got 70000"),
    ("start_receiver", start_args(port=None),
     "invalid args `port` for command `start_receiver`: expected an integer from 1 to 65535, got null"),
    ("start_receiver", start_args(port="47801"),
     'invalid args `port` for command `start_receiver`: expected an integer from 1 to 65535, '
     'got the string "47801"'),
    ("start_receiver", start_args(latencyMs=-1),
     "invalid args `latencyMs` for command `start_receiver`: expected an integer from 10 to "
     "2000, got -1"),
    ("start_receiver", start_args(pcm="false"),
     'invalid args `pcm` for command `start_receiver`: expected a boolean, got the string "false"'),
    ("start_receiver_now", {}, "command `start_receiver_now` not found"),
])
def test_bad_calls_reject_with_their_text(app, name, args, error):
    # The page gets the text itself, as a string, not an Error object.
    assert app.invoke(name, args) == {"error": error, "type": "string"}


def test_events_reach_listeners_while_a_phone_plays_and_stop_when_unlistened(app):
    app.listen("receiver-status")
    app.listen("receiver-level")
    port = harness.DEFAULT_PORT
    with harness.MonitorCapture(CABLE_INPUT) as capture:
        assert app.invoke("start_receiver", start_args(port=port)) == {"ok": None}
        statuses = app.wait_collected("receiver-status")
        assert statuses == ["WiFi · Opus · out CABLE Input @ 44100 Hz"]
        harness.wait_udp_bound(port)
        harness.run_phone("--tone", 1000, "--level", 0.5, "--duration", 1.5, "--quiet",
                          "--port", port)
        levels = app.wait_collected("receiver-level", lambda p: any(v > 0.3 for v in p))
        time.sleep(0.5)
    report = harness.analyse_tone(capture.mono(), CABLE_INPUT.rate)
    assert abs(report.frequency - 1000) < 2, report
    assert abs(report.peak - 0.5) < 0.05, report
    assert all(isinstance(v, (int, float)) and v >= 0 for v in levels)

    # After unlisten nothing more arrives, though the phone goes on sending.
    app.unlisten("receiver-level")
    time.sleep(0.3)
    before = len(app.collected("receiver-level"))
    harness.run_phone("--tone", 500, "--duration", 0.8, "--quiet", "--port", port)
    time.sleep(0.3)
    assert len(app.collected("receiver-level")) == before

    assert app.invoke("stop_receiver") == {"ok": None}
    harness.wait_udp_released(port)
    # A second stop with nothing running is just as fine.
    assert app.invoke("stop_receiver") == {"ok": None}


def test_a_secure_start_sends_the_pairing_code_and_the_paired_phone_is_heard(app):
    app.listen("pairing")
    port = harness.DEFAULT_PORT
    with harness.MonitorCapture(CABLE_INPUT) as capture:
        assert app.invoke("start_receiver", start_args(port=port, secure=True)) == {"ok": None}
        [pairing] = app.wait_collected("pairing")
        assert "<svg" in pairing["svg"] and pairing["svg"].rstrip().endswith("</svg>")
        assert pairing["link"].startswith("quorvel://pair?h="), pairing["link"]
        harness.wait_udp_bound(port)
        harness.run_phone("--link", pairing["link"], "--tone", 700, "--duration", 1.0, "--quiet")
        time.sleep(0.5)
    report = harness.analyse_tone(capture.mono(), CABLE_INPUT.rate)
    assert abs(report.frequency - 700) < 2, report
    assert app.invoke("stop_receiver") == {"ok": None}


# --- links -----------------------------------------------------------------


def install_stand_in_opener(home):
    """Makes a recorder the user's default application for web, mail and
    phone links, through the same desktop files any application uses."""
    record = home / "opened.txt"
    script = home / "record-uri"
    script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    schemes = ["http", "https", "mailto", "tel", "file"]
    apps = home / "data" / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / "quorvel-test-recorder.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Recorder\n"
        f"Exec={script} %u\n"
        "MimeType=" + "".join(f"x-scheme-handler/{s};" for s in schemes) + "text/plain;\n")
    (home / "config").mkdir(parents=True, exist_ok=True)
    (home / "config" / "mimeapps.list").write_text(
        "[Default Applications]\n"
        + "".join(f"x-scheme-handler/{s}=quorvel-test-recorder.desktop\n" for s in schemes)
        + "text/plain=quorvel-test-recorder.desktop\n")
    return record


def click_link(app, href, target="_blank"):
    app.execute("""
        const a = document.createElement('a');
        a.id = 'test-link'; a.href = arguments[0]; a.target = arguments[1];
        a.textContent = 'link'; a.style = 'position:fixed;top:0;left:0;z-index:99;padding:8px';
        document.body.appendChild(a);
    """, href, target)
    element = app._session("POST", "/element", {"using": "css selector", "value": "#test-link"})
    element_id = next(iter(element.values()))
    app._session("POST", f"/element/{element_id}/click", {})
    app.execute("document.getElementById('test-link').remove();")


def test_links_open_outside_only_for_web_mail_and_phone(backend, display, home):
    record = install_stand_in_opener(home)
    with open_window(backend, display, home) as app:
        screen = app.url()
        for href in ("https://example.com/help", "http://example.com/", "mailto:help@example.com",
                     "tel:+15550100"):
            click_link(app, href)
        for href in ("file:///etc/passwd", "javascript:void(0)"):
            click_link(app, href)
        # A link meant for the window itself does not take it from the screen.
        click_link(app, "https://example.com/elsewhere", target="")
        if backend == "webkit":
            # Nor does the page's own navigation: the view refuses it.
            app.execute("location.href = 'https://example.com/elsewhere';")
        time.sleep(1.0)
        assert app.url() == screen
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            opened = record.read_text().split() if record.exists() else []
            if len(opened) >= 4:
                break
            time.sleep(0.1)
        time.sleep(0.5)  # anything opened wrongly would arrive by now
        opened = record.read_text().split() if record.exists() else []
        assert sorted(opened) == sorted(["https://example.com/help", "http://example.com/",
                                         "mailto:help@example.com", "tel:+15550100"])


# --- the program's life ------------------------------------------------------


def test_local_storage_survives_a_restart(backend, display, home):
    with open_window(backend, display, home) as app:
        assert app.execute("return location.origin;") == ORIGINS[backend]
        app.execute("localStorage.setItem('window-test', 'kept');")
        app.close_window()
        app.wait_program_end()
    with open_window(backend, display, home) as app:
        assert app.execute("return localStorage.getItem('window-test');") == "kept"
        assert app.execute("return location.origin;") == ORIGINS[backend]
    assert any((home / "data" / "com.quorvel.desktop").rglob("*")), "no data folder"


def test_closing_the_window_stops_the_receiver_and_ends_the_program(backend, display, home):
    port = harness.DEFAULT_PORT
    with open_window(backend, display, home) as app:
        assert app.invoke("start_receiver", start_args(port=port)) == {"ok": None}
        harness.wait_udp_bound(port)
        app.close_window()
        code = app.wait_program_end(timeout=10)
    harness.wait_udp_released(port)
    if backend == "browser":  # WebKitWebDriver keeps the code of the program it started
        assert code == 0


def test_without_a_display_it_says_so_and_names_headless():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    result = subprocess.run([str(harness.HOST_BIN)], env=env, capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 1
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and "display" in lines[0] and "--headless" in lines[0], result.stderr


@pytest.fixture
def session_bus(tmp_path):
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                            "--nopidfile"], stdout=subprocess.PIPE, text=True)
    address = bus.stdout.readline().strip()
    yield address
    bus.terminate()
    bus.wait(timeout=10)


def launch(display, home, bus_address):
    env = {**display.env(), "XDG_DATA_HOME": str(home / "data"),
           "XDG_CACHE_HOME": str(home / "cache"), "XDG_CONFIG_HOME": str(home / "config"),
           "DBUS_SESSION_BUS_ADDRESS": bus_address, "NO_AT_BRIDGE": "1",
           "WEBKIT_DISABLE_DMABUF_RENDERER": "1"}
    return subprocess.Popen([str(harness.HOST_BIN)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def wait_windows(display, count, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if len(display.windows()) == count:
            return
        time.sleep(0.1)
    raise AssertionError(f"{len(display.windows())} windows, not {count}")


def stop_all(*procs):
    for p in procs:
        if p.poll() is None:
            p.terminate()
    for p in procs:
        p.wait(timeout=15)


def test_a_second_launch_brings_the_first_window_forward(display, home, session_bus):
    first = launch(display, home, session_bus)
    try:
        wait_windows(display, 1)
        second = launch(display, home, session_bus)
        # It hands itself to the first and ends; no second window.
        assert second.wait(timeout=30) == 0, second.stderr.read()
        time.sleep(0.5)
        assert len(display.windows()) == 1
        assert first.poll() is None
    finally:
        stop_all(first)
    wait_windows(display, 0)


def test_without_a_session_bus_each_launch_runs_on_its_own(display, home):
    first = launch(display, home, "disabled:")
    second = launch(display, home, "disabled:")
    try:
        wait_windows(display, 2)
        assert first.poll() is None and second.poll() is None
    finally:
        stop_all(first, second)
    wait_windows(display, 0)
