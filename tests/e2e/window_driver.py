"""The real window of ``quorvel``, driven the way a browser is tested.

``Display``   a private Xvfb server (started inside the test's own network
              namespace, so nothing else shares it).
``AppWindow`` one run of ``quorvel --automation`` under WebKitWebDriver: the
              W3C WebDriver protocol over loopback HTTP, with helpers to
              call the page bridge (``invoke``, ``listen``, ``collected``).

The app's data folders (XDG_DATA_HOME and friends) point into a temporary
folder that the test owns, so saved settings of one run can be read by the
next and never touch the user's.
"""
from __future__ import annotations

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

import harness
from harness import HOST_BIN


class Display:
    """Xvfb on a free display number, with the X tools pointed at it."""

    def __init__(self, width: int = 1280, height: int = 900):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as numbers:
            number = numbers.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"

    def env(self) -> dict[str, str]:
        return {**os.environ, "DISPLAY": self.name}

    def run(self, *args: str, check: bool = True) -> str:
        return subprocess.run(list(args), env=self.env(), capture_output=True, text=True,
                              timeout=30, check=check).stdout

    def windows(self, name: str = "quorvel") -> list[str]:
        """The ids of the viewable top-level windows with that title."""
        out = self.run("xdotool", "search", "--onlyvisible", "--name", f"^{name}$", check=False)
        return out.split()

    def wait_window(self, name: str = "quorvel", timeout: float = 30) -> str:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.windows(name)
            if found:
                return found[0]
            time.sleep(0.1)
        raise TimeoutError(f"no window named {name!r} appeared")

    def screenshot(self, window: str, path: Path) -> Path:
        self.run("import", "-window", window, str(path))
        return path

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def free_tcp_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(RuntimeError):
    pass


class AppWindow:
    """``quorvel`` started by WebKitWebDriver, with one session."""

    def __init__(self, display: Display, home: Path, extra_env: dict[str, str] | None = None):
        self.display = display
        self.home = home
        for sub in ("data", "cache", "config", "runtime"):
            (home / sub).mkdir(parents=True, exist_ok=True)
        os.chmod(home / "runtime", 0o700)
        env = {
            **display.env(),
            "XDG_DATA_HOME": str(home / "data"),
            "XDG_CACHE_HOME": str(home / "cache"),
            "XDG_CONFIG_HOME": str(home / "config"),
            "XDG_RUNTIME_DIR": str(home / "runtime"),
            # No session bus: each test's window runs on its own.
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "NO_AT_BRIDGE": "1",
            # Xvfb has no GPU: draw in software without probing for one.
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        }
        env.update(extra_env or {})
        self.port = free_tcp_port()
        self.log = tempfile.TemporaryFile()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        self._wait_driver()
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": str(HOST_BIN.resolve()), "args": ["--automation"]},
        }}}
        value = self._request("POST", "/session", caps, timeout=60)
        self.session = value["sessionId"]
        self.wait_page()

    # --- protocol ------------------------------------------------------------

    def _wait_driver(self, timeout: float = 20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                self._request("GET", "/status", timeout=2)
                return
            except (OSError, WebDriverError):
                time.sleep(0.1)
        raise TimeoutError("WebKitWebDriver did not answer")

    def _request(self, method: str, path: str, body: dict | None = None, timeout: float = 30):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None

    def _session(self, method: str, path: str, body: dict | None = None, timeout: float = 30):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script: str, *args):
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script: str, *args, timeout: float = 30):
        self._session("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self._session("POST", "/execute/async", {"script": script, "args": list(args)},
                             timeout=timeout + 10)

    def title(self) -> str:
        return self._session("GET", "/title")

    def url(self) -> str:
        return self._session("GET", "/url")

    def screenshot_png(self) -> bytes:
        return base64.b64decode(self._session("GET", "/screenshot"))

    def close_window(self):
        """Closes the window as WebDriver does; the program then ends."""
        try:
            self._session("DELETE", "/window")
        except (OSError, WebDriverError):
            pass

    # --- the page as a user sees it ---------------------------------------

    def element(self, css: str) -> str:
        found = self._session("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css: str):
        self._session("POST", f"/element/{self.element(css)}/click", {})

    def type_into(self, css: str, text: str):
        """Replaces the text of an input field as typing would."""
        element = self.element(css)
        self._session("POST", f"/element/{element}/clear", {})
        self._session("POST", f"/element/{element}/value", {"text": text})

    def text(self, css: str) -> str:
        return self.execute("const e = document.querySelector(arguments[0]);"
                            "return e ? e.textContent.trim() : null;", css)

    def value(self, css: str):
        return self.execute("return document.querySelector(arguments[0]).value;", css)

    def wait_until(self, script: str, *args, timeout: float = 15):
        """Polls `script` (a function body returning a value) until it is truthy."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.execute(script, *args)
            if last:
                return last
            time.sleep(0.1)
        raise TimeoutError(f"still {last!r}: {script}")

    def wait_text(self, css: str, expected: str, timeout: float = 15) -> str:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.text(css) == expected:
                return expected
            time.sleep(0.1)
        raise AssertionError(f"{css} reads {self.text(css)!r}, not {expected!r}")

    # --- the page bridge -----------------------------------------------------

    def wait_page(self, timeout: float = 30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.execute("return document.readyState === 'complete' && !!window.quorvel"):
                return
            time.sleep(0.1)
        raise TimeoutError("the page did not load")

    def invoke(self, name: str, args: dict | None = None, timeout: float = 30) -> dict:
        """Calls a command; {'ok': result} or {'error': rejection, 'type': typeof}."""
        script = """
            const [name, args, done] = arguments;
            window.quorvel.invoke(name, args === null ? undefined : args).then(
                (value) => done({ ok: value === undefined ? null : value }),
                (error) => done({ error, type: typeof error }));
        """
        return self.execute_async(script, name, args, timeout=timeout)

    def listen(self, name: str) -> None:
        """Starts collecting the events of that name in the page."""
        self.execute_async("""
            const [name, done] = arguments;
            window.__collected = window.__collected || {};
            window.__unlisten = window.__unlisten || {};
            window.__collected[name] = window.__collected[name] || [];
            window.quorvel.listen(name, (e) => window.__collected[name].push(e.payload))
                .then((stop) => { window.__unlisten[name] = stop; done(true); });
        """, name)

    def unlisten(self, name: str) -> None:
        self.execute("window.__unlisten[arguments[0]]();", name)

    def collected(self, name: str) -> list:
        return self.execute("return (window.__collected || {})[arguments[0]] || [];", name)

    def wait_collected(self, name: str, predicate=lambda payloads: bool(payloads),
                       timeout: float = 15) -> list:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            payloads = self.collected(name)
            if predicate(payloads):
                return payloads
            time.sleep(0.1)
        raise TimeoutError(f"events {name!r} so far: {self.collected(name)!r}")

    # --- the end -------------------------------------------------------------

    def driver_log(self) -> str:
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def quit(self):
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=30)
            except (OSError, WebDriverError):
                pass
            self.session = None
        self.driver.terminate()
        try:
            self.driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
            self.driver.wait()

    def __enter__(self) -> "AppWindow":
        return self

    def __exit__(self, *exc):
        self.quit()


def app_pids() -> list[int]:
    """The running quorvel programs started from this build."""
    out = subprocess.run(["pgrep", "-f", f"^{HOST_BIN.resolve()}( |$)"], capture_output=True,
                         text=True).stdout
    return [int(p) for p in out.split()]


def new_home() -> Path:
    return Path(tempfile.mkdtemp(prefix="quorvel-window-"))


def remove_home(home: Path):
    shutil.rmtree(home, ignore_errors=True)


# --- fixtures for the window tests (import them into a test module) --------


@pytest.fixture(scope="module")
def display():
    """One private X server for a test module, with the audio server up."""
    harness.require_pulse_server()
    d = Display()
    yield d
    d.close()


@pytest.fixture
def home():
    """Fresh data, cache and configuration folders for one app's life."""
    path = new_home()
    yield path
    remove_home(path)
