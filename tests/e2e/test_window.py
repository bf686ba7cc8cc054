"""The real window under Xvfb: its page bridge, the commands and events,
the link opener, the window's own properties and the program's life.

The flows that both window backends share run once with each (the
``backend`` fixture): the WebKitGTK window driven through WebKitWebDriver
(``quorvel --automation``) and the loopback bridge's Chromium app window
driven through chromedriver (``quorvel --browser``). What the page sees of
the bridge is what these tests check. Audio goes to the test PulseAudio
server and is recorded from a sink's monitor; everything runs in the test's
own network namespace, which the test of the mDNS goodbye joins to a second
one where an independent browser watches the announcement (mdns_lab.py).
The tests of a screen that is reloaded, crashes, or is used faster than its
answers come, and of a frozen sound server, drive the real window too.
"""
import json
import os
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

import harness
from harness import CABLE_INPUT
from mdns_lab import SERVICE_TYPE, MdnsLab
from window_driver import alive, wait_gone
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


# --- the screen after a reload, and the order of answers and events ---------

PILL = ".pill"
STATUS = "p.status"
MAIN_BUTTON = "button.go"
LINK = ".pairing .link"
CABLE_STATUS = "WiFi · Opus · out CABLE Input @ 44100 Hz"


def wait_devices_listed(app):
    app.wait_until("return document.querySelector('#device').value === 'CABLE Input';")


def test_a_reloaded_screen_shows_the_sealed_run_that_goes_on(backend, display, home):
    port = harness.DEFAULT_PORT
    with open_window(backend, display, home) as app:
        wait_devices_listed(app)
        app.click("#secure")
        app.click(MAIN_BUTTON)
        link = app.wait_until(
            "const e = document.querySelector(arguments[0]); return e && e.textContent;", LINK)
        status = app.wait_until(
            "const s = document.querySelector(arguments[0]).textContent.trim();"
            "return s !== 'Idle' && s;", STATUS)
        assert app.text(PILL) == "Listening"
        harness.wait_udp_bound(port)

        app.reload()
        app.wait_text(PILL, "Listening")
        assert app.text(STATUS) == status
        assert app.text(LINK) == link
        assert app.text(MAIN_BUTTON) == "Stop"
        assert app.execute("return document.querySelector('#port').disabled;")
        assert port in harness.udp_ports_bound()

        # The Stop it offers stops that run.
        app.click(MAIN_BUTTON)
        app.wait_text(STATUS, "Idle")
        harness.wait_udp_released(port)
        assert app.text(LINK) is None


def test_a_screen_that_keeps_crashing_is_not_loaded_for_ever(display, home):
    with AppWindow(display, home, keep_exit_code=True) as app:
        window = app.window_id()
        crashed: set[int] = set()

        def next_screen():
            """The web process of the screen loaded after the last crash, or
            None once the window has given up loading it."""
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                fresh = app.web_processes() - crashed
                if fresh:
                    return fresh
                if "keeps crashing" in app.program_stderr():
                    return None
                time.sleep(0.05)
            raise TimeoutError(f"no screen after {len(crashed)} crashes: {app.program_stderr()}")

        # Each crash: the page's process is killed once it shows the screen
        # (not before WebKit's sandbox has handed it over: a process that
        # ends before that takes the whole program with it).
        crashes = 0
        while (fresh := next_screen()) is not None:
            assert crashes < 10, "the crashed screen is loaded again for ever"
            time.sleep(1.5)
            for pid in fresh:
                os.kill(pid, signal.SIGKILL)
            wait_gone(list(fresh))
            crashed |= fresh
            crashes += 1
        # A crash now and then is mended by loading the screen again.
        assert crashes >= 2
        assert "The control screen keeps crashing" in app.program_stderr()
        time.sleep(2)  # a reload would have started a web process by now
        assert app.web_processes() - crashed == set()
        # The window stays, with the notice in place of the screen, and
        # closes as ever.
        assert alive(app.program_pid()) and display.windows() == [window], (
            app.program_stderr(), app.exit_file.exists() and app.exit_file.read_text())
        os.kill(app.program_pid(), signal.SIGTERM)
        assert app.wait_program_end(timeout=15) == 0


# Runs `rounds` times a sequence of clicks and choices on the screen as fast as
# the screen allows, waits for the screen to settle after each, and gives
# back every round whose end differs from the expected one.
SEQUENCE_SCRIPT = r"""
const [steps, expected, rounds, done] = arguments;
const q = (css) => document.querySelector(css);
const text = (css) => (q(css) ? q(css).textContent.trim() : null);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const seen = () => [text('.pill'), text('p.status'), text('button.go')];
async function until(check, what) {
  const end = Date.now() + 15000;
  while (!check()) {
    if (Date.now() > end) throw new Error(`not ${what}: ${seen().join(' | ')}`);
    await pause(2);
  }
}
function choose(device) {
  const select = q('#device');
  select.value = device;
  select.dispatchEvent(new Event('change', { bubbles: true }));
}
// The runs' errors as they reach the page, to tell this round's from the last.
let errors = 0;
let roundErrors = 0;
const actions = {
  choose: (device) => choose(device),
  click: () => q('button.go').click(),
  'until-button': (label) => until(() => text('button.go') === label, `a ${label} button`),
  'until-status': (status) => until(() => text('p.status') === status, `status ${status}`),
  'until-error': () => until(() => errors > roundErrors, 'a receiver-error'),
};
(async () => {
  await window.quorvel.listen('receiver-error', () => errors++);
  const wrong = [];
  for (let round = 0; round < rounds; round++) {
    roundErrors = errors;
    for (const [action, value] of steps) await actions[action](value);
    // Whatever of the run is still on its way shows up within this.
    await pause(150);
    const end = seen();
    if (end.join(' | ') !== expected.join(' | ')) wrong.push([round, ...end]);
    // Back to idle for the next round.
    if (text('button.go') === 'Stop') {
      q('button.go').click();
      await until(() => text('button.go') === 'Start listening', 'stopped');
    }
    await pause(50);
  }
  return wrong;
})().then((wrong) => done({ wrong }), (error) => done({ error: String(error) }));
"""

DOOMED = "Doomed Sink"

DOOMED_ERROR = f"Error: no output device matching '{DOOMED}'"

SEQUENCES = {
    # Stop as soon as the start is answered, while the run's status is on its way.
    "start then stop": ([["choose", "CABLE Input"], ["click", None], ["until-button", "Stop"],
                         ["click", None], ["until-button", "Start listening"]],
                        ["Idle", "Idle", "Start listening"]),
    # A run that fails at once ends as that failure, whenever its error comes.
    "a failing start": ([["choose", DOOMED], ["click", None], ["until-error", None]],
                        ["Error", DOOMED_ERROR, "Start listening"]),
    # A second start before the first is answered: the first run's error must
    # not end the second.
    "start after a failing one": ([["choose", DOOMED], ["click", None], ["choose", "CABLE Input"],
                                   ["click", None], ["until-status", CABLE_STATUS]],
                                  ["Listening", CABLE_STATUS, "Stop"]),
}


# A hundred rounds in the window users have here. The browser's app window
# runs the same screen and command layer; only its bridge differs, whose
# order of answers and events a quarter of the rounds already exercises.
ROUNDS = {"webkit": 100, "browser": 25}


@pytest.fixture
def doomed_sink():
    """A device the screen lists that is gone by the time a run looks for it."""
    harness.require_pulse_server()
    module = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=doomed",
                             f"sink_properties='device.description=\"{DOOMED}\"'"],
                            check=True, capture_output=True, text=True).stdout.strip()
    unload = ["pactl", "unload-module", module]
    yield lambda: subprocess.run(unload, check=True)
    subprocess.run(unload, capture_output=True)


@pytest.mark.parametrize("sequence", list(SEQUENCES))
def test_quick_sequences_end_in_the_state_of_the_last_action(backend, display, home, doomed_sink,
                                                             sequence):
    steps, expected = SEQUENCES[sequence]
    with open_window(backend, display, home) as app:
        wait_devices_listed(app)
        app.wait_until("return [...document.querySelectorAll('#device option')]"
                       ".some((o) => o.value === arguments[0]);", DOOMED)
        doomed_sink()
        app.type_into("#latency", str(LATENCY_MS))
        result = app.execute_async(SEQUENCE_SCRIPT, steps, expected, ROUNDS[backend], timeout=600)
        assert result == {"wrong": []}
        app.invoke("stop_receiver")


# --- stopping from outside, and a sound server that stopped answering --------


def test_sigterm_closes_the_window_and_the_announcement_says_goodbye(backend, display, home):
    options = {"keep_exit_code": True} if backend == "webkit" else {}
    with MdnsLab(host_here=True) as lab:
        browser = lab.start_peer("browse", SERVICE_TYPE)
        browser.wait_event(20, event="ready")
        with open_window(backend, display, home, **options) as app:
            assert app.invoke("start_receiver", start_args()) == {"ok": None}
            added = browser.wait_event(20, event="added")
            os.kill(app.program_pid(), signal.SIGTERM)
            code = app.wait_program_end(timeout=20)
            # Only a goodbye removes it this soon: its records live for minutes.
            browser.wait_event(20, event="removed", name=added["name"])
    assert code == 0
    harness.wait_udp_released(harness.DEFAULT_PORT)


INSTALL_TIMEOUT_TEXT = ("the sound server did not answer in time; the virtual microphone may be "
                        "incomplete")


@pytest.fixture
def own_sound_server():
    """A sound server of this test's own (it is frozen), as its environment."""
    script = harness.SOURCE_DIR / "scripts" / "pulse-server.sh"
    exports = harness.start_audio_server(script)
    pid = int((Path(exports["QUORVEL_PULSE_DIR"]) / "pid").read_text())
    yield exports, pid
    os.kill(pid, signal.SIGCONT)
    harness.stop_audio_server(script, exports)


def test_a_frozen_sound_server_fails_the_install_and_leaves_the_window_answering(
        backend, display, home, own_sound_server):
    exports, server = own_sound_server
    with open_window(backend, display, home, extra_env=exports) as app:
        wait_devices_listed(app)
        os.kill(server, signal.SIGSTOP)
        try:
            app.execute("""
                window.__answers = [];
                window.quorvel.invoke('install_vbcable').then(
                    (value) => window.__answers.push(['install', 'ok', value]),
                    (error) => window.__answers.push(['install', 'error', error]));
            """)
            # Answered while the install still waits for the server.
            assert app.invoke("app_version") == {"ok": "0.1.2"}
            assert app.execute("return window.__answers;") == []
            answers = app.wait_until("return window.__answers.length && window.__answers;",
                                     timeout=40)
            assert answers == [["install", "error", INSTALL_TIMEOUT_TEXT]]
            assert app.invoke("app_version") == {"ok": "0.1.2"}
        finally:
            os.kill(server, signal.SIGCONT)
