"""quorvel.exe's window under Wine. No Windows browser runs here, so the
browser quorvel.exe finds (through an App Paths entry for msedge.exe in the
Wine prefix, as Edge's installer writes it) is a stand-in that writes down
how it was started, starts a helper process and stays; the test then opens
the URL it was given in Debian's Chromium (headless, through chromedriver)
and uses the screen as a user would. What is heard is recorded from the
test PulseAudio server, where Wine's WASAPI plays.

Needs WINEPREFIX, PULSE_SERVER, QUORVEL_BIN_DIR (the Linux tree, for
quorvel-phone) and QUORVEL_WINDOWS_BIN_DIR.
"""
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
import harness  # noqa: E402
from harness import CABLE_INPUT  # noqa: E402
from window_driver import WebDriverPage, stop_process, wait_gone  # noqa: E402

WINE64 = "/usr/lib/wine/wine64"
WINDOWS_BIN_DIR = Path(os.environ.get("QUORVEL_WINDOWS_BIN_DIR", "build-windows"))
HOST_EXE = WINDOWS_BIN_DIR / "quorvel.exe"
STAND_IN = WINDOWS_BIN_DIR / "browser-stand-in.exe"
APP_PATHS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe"
# Wine's audio buffers on its own: a deep playout keeps a stall of this
# shared machine from sounding like a dropout.
LATENCY_MS = 200
LAUNCH_URL = re.compile(r"--app=(http://127\.0\.0\.1:47819/open\?t=[0-9a-f]{64})(?:\s|$)")


def windows_path(path: Path) -> str:
    return "Z:" + str(path.resolve()).replace("/", "\\")


def reg(*args: str):
    subprocess.run([WINE64, "reg", *args], check=True, capture_output=True, timeout=120)


@pytest.fixture(scope="module", autouse=True)
def edge_is_the_stand_in():
    harness.require_pulse_server()
    assert HOST_EXE.exists() and STAND_IN.exists()
    reg("add", APP_PATHS, "/ve", "/d", windows_path(STAND_IN), "/f")
    yield
    reg("delete", APP_PATHS, "/f")


def stand_in_children() -> list[int]:
    out = subprocess.run(["pgrep", "-f", r"browser-stand-in\.exe --child"], capture_output=True,
                         text=True).stdout
    return [int(p) for p in out.split()]


class WindowsApp:
    """quorvel.exe started without arguments, as from the Start menu."""

    def __init__(self, tmp: Path, name: str = "first"):
        self.log = tmp / f"{name}-stand-in.log"
        env = {**os.environ, "WINEDEBUG": "-all", "QUORVEL_STAND_IN_LOG": windows_path(self.log)}
        self.output = (tmp / f"{name}-quorvel.log").open("w+")
        self.program = subprocess.Popen([WINE64, str(HOST_EXE)], env=env, stdout=self.output,
                                        stderr=subprocess.STDOUT)

    def launches(self) -> list[str]:
        if not self.log.exists():
            return []
        return [line for line in self.log.read_text().splitlines() if line.startswith("launch ")]

    def wait_launch(self, timeout: float = 90) -> str:
        deadline = time.monotonic() + timeout
        while not self.launches():
            assert self.program.poll() is None, self.text()
            assert time.monotonic() < deadline, f"no browser started:\n{self.text()}"
            time.sleep(0.2)
        return self.launches()[0]

    def text(self) -> str:
        self.output.seek(0)
        return self.output.read()

    def stop(self):
        stop_process(self.program, timeout=30)
        self.output.close()


class ChromiumPage(WebDriverPage):
    """Debian's Chromium, headless, showing the URL the stand-in was given."""

    def __init__(self, url: str, profile: Path):
        super().__init__(None, profile)
        self._start_driver(["chromedriver"], os.environ.copy())
        args = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-quic", "--no-first-run", f"--user-data-dir={profile}",
                "--window-size=900,640"]
        value = self._request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "goog:chromeOptions": {"binary": "/usr/bin/chromium", "args": args}}}}, timeout=60)
        self.session = value["sessionId"]
        self._session("POST", "/url", {"url": url}, timeout=60)
        self.wait_page(timeout=60)


def test_the_window_plays_the_phone_and_ends_with_its_page_taking_the_browser_along(tmp_path):
    app = WindowsApp(tmp_path)
    page = None
    try:
        launch = app.wait_launch()
        # An app window in a profile of its own under LOCALAPPDATA, with no
        # prompts, at the window's size.
        url = LAUNCH_URL.search(launch).group(1)
        assert re.search(r"--user-data-dir=\S*AppData\\Local\\com\.quorvel\.desktop\\browser",
                         launch), launch
        for flag in ("--no-first-run", "--no-default-browser-check", "--window-size=900,640"):
            assert flag in launch.split(), launch
        children = stand_in_children()
        assert children, app.log.read_text()

        page = ChromiumPage(url, tmp_path / "profile")
        assert page.title() == "quorvel"
        page.wait_until("return document.querySelector('#device').value === 'CABLE Input';",
                        timeout=60)
        page.type_into("#latency", str(LATENCY_MS))
        page.click("button.go")
        status = page.wait_until(
            "const t = document.querySelector('p.status').textContent.trim();"
            "return t.startsWith('WiFi') || t.startsWith('Error') ? t : '';", timeout=60)
        assert re.fullmatch(r"WiFi · Opus · out CABLE Input @ \d+ Hz", status), status
        harness.wait_udp_bound(harness.DEFAULT_PORT)
        with harness.MonitorCapture(CABLE_INPUT) as capture:
            harness.run_phone("--tone", 1000, "--level", 0.5, "--duration", 1.5, "--quiet")
            time.sleep(LATENCY_MS / 1000 + 0.5)
        report = capture.analyse()
        assert abs(report.frequency - 1000) < 2, report
        assert abs(report.peak - 0.5) < 0.05, report

        # The user closes the window; the stand-in stays, as a browser that
        # lingers in the background does. Without its page quorvel.exe
        # stops the run and ends, and the browser's processes end with it.
        page.quit()
        page = None
        assert app.program.wait(timeout=60) == 0, app.text()
        harness.wait_udp_released(harness.DEFAULT_PORT)
        wait_gone(children, timeout=20)
        assert stand_in_children() == []
    finally:
        if page:
            page.quit()
        app.stop()


def test_a_second_launch_hands_over_to_the_first_and_ends(tmp_path):
    first = WindowsApp(tmp_path, "first")
    page = None
    try:
        page = ChromiumPage(LAUNCH_URL.search(first.wait_launch()).group(1), tmp_path / "profile")
        second = WindowsApp(tmp_path, "second")
        try:
            assert second.program.wait(timeout=90) == 0, second.text()
        finally:
            second.stop()
        # The first one stays, with its one browser and page.
        assert first.program.poll() is None, first.text()
        assert second.launches() == [] and len(first.launches()) == 1
        assert page.invoke("app_version") == {"ok": "0.1.2"}
    finally:
        if page:
            page.quit()
        first.stop()
    wait_gone(stand_in_children(), timeout=20)
