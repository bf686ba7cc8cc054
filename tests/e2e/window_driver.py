"""The real window of ``quorvel``, driven the way a browser is tested.

``Display``        a private Xvfb server (started inside the test's own network
                   namespace, so nothing else shares it).
``WebDriverPage``  one W3C WebDriver session on the control screen, over
                   loopback HTTP, with helpers to use the page as a user does
                   and to call its bridge (``invoke``, ``listen``,
                   ``collected``); what both window backends share.
``AppWindow``      one run of ``quorvel --automation`` under WebKitWebDriver
                   (the WebKitGTK window).
``BrowserWindow``  one run of ``quorvel --browser tests/e2e/chromium-app``
                   (the loopback bridge): Debian's Chromium shows the screen
                   and chromedriver attaches to it through its DevTools port.
``open_window``    either of them by backend name; the ``backend`` fixture
                   runs a test once for each.

The app's data folders (XDG_DATA_HOME and friends) point into a temporary
folder that the test owns, so saved settings of one run can be read by the
next and never touch the user's.
"""
from __future__ import annotations

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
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


def app_env(display: Display, home: Path) -> dict[str, str]:
    for sub in ("data", "cache", "config", "runtime"):
        (home / sub).mkdir(parents=True, exist_ok=True)
    os.chmod(home / "runtime", 0o700)
    return {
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


class WebDriverPage:
    """One WebDriver session on the control screen; the backends differ only
    in how the program and its driver start, and in how the program is seen
    to end (``program_pid``, ``wait_program_end``)."""

    def __init__(self, display: Display, home: Path):
        self.display = display
        self.home = home
        self.log = tempfile.TemporaryFile()
        self.driver: subprocess.Popen | None = None
        self.session = None

    # --- protocol ------------------------------------------------------------

    def _start_driver(self, argv: list[str], env: dict[str, str]):
        port = free_tcp_port()
        self.driver = subprocess.Popen([*argv, f"--port={port}"], env=env,
                                       stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                self._request("GET", "/status", timeout=2)
                return
            except (OSError, WebDriverError):
                time.sleep(0.1)
        raise TimeoutError(f"{argv[0]} did not answer")

    def _open_session(self, capabilities: dict):
        value = self._request("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}},
                              timeout=60)
        self.session = value["sessionId"]
        self.wait_page()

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

    def reload(self):
        self._session("POST", "/refresh", {})
        self.wait_page()

    def close_window(self):
        """Closes the window as a user does; the program then ends."""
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

    def window_id(self) -> str:
        """The X window showing the screen (titled as the page is)."""
        return self.display.wait_window("quorvel")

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

    # --- the program ------------------------------------------------------

    def program_pid(self) -> int:
        raise NotImplementedError

    def wait_program_end(self, timeout: float = 10) -> int | None:
        """Waits until the program has ended; its exit code where this driver
        can know it, else None. TimeoutError when it is still running."""
        raise NotImplementedError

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
        if self.driver:
            stop_process(self.driver)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.quit()


class AppWindow(WebDriverPage):
    """``quorvel --automation`` started by WebKitWebDriver, with one session.

    With `keep_exit_code`, the driver starts the program through a shell
    that writes its exit code and standard error into `home`, since the
    driver reaps the program and keeps both to itself."""

    def __init__(self, display: Display, home: Path, extra_env: dict[str, str] | None = None,
                 keep_exit_code: bool = False):
        super().__init__(display, home)
        env = {**app_env(display, home), **(extra_env or {})}
        self.exit_file = home / "exit-code" if keep_exit_code else None
        self.stderr_file = home / "stderr.txt" if keep_exit_code else None
        binary = str(HOST_BIN.resolve())
        if keep_exit_code:
            wrapper = home / "run-quorvel"
            wrapper.write_text(f'#!/bin/sh\n"{binary}" "$@" 2>"{self.stderr_file}"\n'
                               f'echo $? >"{self.exit_file}.part" && '
                               f'mv "{self.exit_file}.part" "{self.exit_file}"\n')
            wrapper.chmod(0o755)
            binary = str(wrapper)
        try:
            self._start_driver(["WebKitWebDriver"], env)
            self._open_session({"webkitgtk:browserOptions": {
                "binary": binary, "args": ["--automation"]}})
        except BaseException:
            self.quit()
            raise
        # The driver's child, or the wrapper's.
        self._pid = next(p for p in app_pids()
                         if self.driver.pid in (parent_pid(p), parent_pid(parent_pid(p) or 0)))

    def program_pid(self) -> int:
        return self._pid

    def wait_program_end(self, timeout: float = 10) -> int | None:
        wait_gone([self._pid], timeout)
        if self.exit_file is None:
            # WebKitWebDriver reaps the program: its exit code stays with it.
            return None
        deadline = time.monotonic() + timeout
        while not self.exit_file.exists():
            if time.monotonic() > deadline:
                raise TimeoutError("the program ended but its exit code was not written")
            time.sleep(0.05)
        return int(self.exit_file.read_text())

    def program_stderr(self) -> str:
        """What the program wrote to standard error (with `keep_exit_code`)."""
        return self.stderr_file.read_text(errors="replace") if self.stderr_file.exists() else ""

    def quit(self):
        super().quit()
        # Through the wrapper the driver may end the shell and not the program.
        if self.exit_file is not None and alive(self._pid):
            os.kill(self._pid, signal.SIGKILL)
            wait_gone([self._pid])

    def web_processes(self) -> set[int]:
        """The running WebKit web processes that show the program's page."""
        return self._helpers("WebKitWebProcess")

    def network_process(self) -> int:
        """The WebKit network process, which keeps the page's local storage."""
        [pid] = self._helpers("WebKitNetworkProcess")
        return pid

    def _helpers(self, name: str) -> set[int]:
        return {p for p in descendants_of(self._pid)
                if alive(p) and Path(cmdline(p)[0] if cmdline(p) else "").name == name}


CHROMIUM_APP = Path(__file__).resolve().parent / "chromium-app"


class BrowserWindow(WebDriverPage):
    """``quorvel --browser`` with Chromium (through ``chromium-app``), and
    chromedriver attached to that browser through its DevTools port."""

    def __init__(self, display: Display, home: Path, extra_env: dict[str, str] | None = None,
                 running_browser: int | None = None):
        """`running_browser`: the DevTools port of a browser on the same
        profile that runs already; the one quorvel starts hands the window
        over to it and ends, and the test drives the window there."""
        super().__init__(display, home)
        own_port = free_tcp_port()
        self.devtools_port = running_browser or own_port
        self.env = {**app_env(display, home), "QUORVEL_TEST_DEVTOOLS_PORT": str(own_port),
                    **(extra_env or {})}
        self.program = subprocess.Popen([str(HOST_BIN.resolve()), "--browser", str(CHROMIUM_APP)],
                                        env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        self.browser_pid: int | None = None
        try:
            self._wait_devtools()
            if running_browser is None:
                self.browser_pid = self._find_browser()
            self._start_driver(["chromedriver"], os.environ.copy())
            self._open_session({"goog:chromeOptions": {
                "debuggerAddress": f"127.0.0.1:{self.devtools_port}"}})
        except BaseException:
            self.quit()
            raise

    def _open_session(self, capabilities: dict):
        value = self._request("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}},
                              timeout=60)
        self.session = value["sessionId"]
        # The browser may show other windows too (one that ran already).
        deadline = time.monotonic() + 30
        while not self._switch_to_screen():
            if time.monotonic() > deadline:
                raise TimeoutError("no window of the browser shows the screen")
            time.sleep(0.2)
        self.wait_page()

    def _switch_to_screen(self) -> bool:
        for handle in self._session("GET", "/window/handles"):
            self._session("POST", "/window", {"handle": handle})
            if self.url().startswith("http://127.0.0.1:"):
                return True
        return False

    def _wait_devtools(self):
        def check():
            if self.program.poll() is not None:
                raise RuntimeError(f"quorvel ended ({self.program.returncode}):\n"
                                   f"{self.driver_log()}")
        try:
            wait_devtools(self.devtools_port, check=check)
        except TimeoutError as e:
            raise TimeoutError(f"{e}:\n{self.driver_log()}") from None

    def _find_browser(self) -> int:
        # chromium-app execs Chromium: the browser is quorvel's child itself.
        for pid in children_of(self.program.pid):
            if f"--remote-debugging-port={self.devtools_port}" in browser_args(pid):
                return pid
        raise RuntimeError("the browser is not a child of quorvel")

    def page_port(self) -> int:
        return urllib.parse.urlsplit(self.url()).port

    def session_cookie(self) -> dict:
        """The session cookie as the browser keeps it (W3C cookie fields)."""
        return self._session("GET", "/cookie/quorvel-session")

    def launch_url(self) -> str:
        """The URL quorvel gave the browser to open (from its command line)."""
        [url] = [a.removeprefix("--app=") for a in browser_args(self.browser_pid)
                 if a.startswith("--app=")]
        return url

    def program_pid(self) -> int:
        return self.program.pid

    def wait_program_end(self, timeout: float = 10) -> int | None:
        try:
            return self.program.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"quorvel still runs after {timeout} s") from None

    def quit(self):
        super().quit()
        stop_process(self.program, timeout=15)
        # Whatever of the browser outlived the program goes now, so that the
        # next test starts clean; the tests that care check it themselves.
        # (Checked first: its number may belong to another process by now.)
        flag = f"--remote-debugging-port={self.devtools_port}"
        if self.browser_pid is not None and flag in browser_args(self.browser_pid):
            for pid in [self.browser_pid, *descendants_of(self.browser_pid)]:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass


def wait_devtools(port: int, timeout: float = 60, check=lambda: None):
    """Waits until a browser answers on its DevTools port; `check` may raise
    to give up early."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        check()
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version", timeout=2):
                return
        except OSError:
            time.sleep(0.1)
    raise TimeoutError(f"no browser on DevTools port {port}")


BACKENDS = {"webkit": AppWindow, "browser": BrowserWindow}


def open_window(backend: str, display: Display, home: Path, **kwargs) -> WebDriverPage:
    return BACKENDS[backend](display, home, **kwargs)


def stop_process(proc: subprocess.Popen, timeout: float = 10):
    if proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# --- processes (from /proc) --------------------------------------------------


def _stat_fields(pid: int) -> list[str] | None:
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # The name in parentheses may itself hold spaces and parentheses.
    return text[text.rindex(")") + 2:].split()


def parent_pid(pid: int) -> int | None:
    fields = _stat_fields(pid)
    return int(fields[1]) if fields else None


def alive(pid: int) -> bool:
    """Running: it exists and is not a zombie waiting to be reaped."""
    fields = _stat_fields(pid)
    return fields is not None and fields[0] not in ("Z", "X")


def cmdline(pid: int) -> list[str]:
    try:
        raw = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return []
    return raw.decode(errors="replace").split("\0")[:-1]


def browser_args(pid: int) -> list[str]:
    """Chromium's arguments. It rewrites its command line as one text, the
    arguments joined by spaces (none of ours holds a space)."""
    return " ".join(cmdline(pid)).split(" ")


def children_of(pid: int) -> list[int]:
    return [int(p.name) for p in Path("/proc").iterdir()
            if p.name.isdigit() and parent_pid(int(p.name)) == pid]


def descendants_of(pid: int) -> list[int]:
    parents = {}
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            parents[int(p.name)] = parent_pid(int(p.name))
    found, frontier = [], [pid]
    while frontier:
        current = frontier.pop()
        kids = [c for c, parent in parents.items() if parent == current]
        found += kids
        frontier += kids
    return found


def wait_gone(pids: list[int], timeout: float = 10):
    deadline = time.monotonic() + timeout
    while any(alive(p) for p in pids):
        if time.monotonic() > deadline:
            left = [(p, cmdline(p)[:1]) for p in pids if alive(p)]
            raise TimeoutError(f"still running after {timeout} s: {left}")
        time.sleep(0.1)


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


@pytest.fixture(params=list(BACKENDS))
def backend(request) -> str:
    """Runs a test once with each window backend."""
    return request.param
