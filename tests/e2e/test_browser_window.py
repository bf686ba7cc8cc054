"""The loopback bridge beyond the flows it shares with the WebKitGTK window
(test_window.py, test_screen.py): how long the program lives with its
browser, where it serves the screen from, and whom it refuses.

``quorvel --browser tests/e2e/chromium-app`` starts Debian's Chromium, and
chromedriver attaches to it through its DevTools port. Requests that a page
of ours would never send are made by hand with Python's sockets; a hostile
page is a second local site opened in the same browser. Everything runs in
the test's own network namespace.
"""
from __future__ import annotations

import base64
import dataclasses
import http.server
import json
import os
import re
import secrets
import signal
import socket
import struct
import subprocess
import threading
import time
import urllib.parse
from pathlib import Path

import pytest

import harness
from window_driver import CHROMIUM_APP, BrowserWindow, alive, app_env, app_pids, children_of
from window_driver import descendants_of, free_tcp_port, new_home, remove_home, stop_process
from window_driver import wait_devtools, wait_gone
from window_driver import display, home  # noqa: F401 (fixtures)

STABLE_PORT = 47819
FALLBACK_PORTS = range(47820, 47828)
START = {"device": "cable in", "port": harness.DEFAULT_PORT, "latencyMs": 100, "pcm": False,
         "usb": False, "secure": False}
# Longer than the time the program waits for a page to come back.
PAST_GRACE_S = 7


@pytest.fixture
def app(display, home):
    with BrowserWindow(display, home) as window:
        yield window


def assert_nothing_started(app: BrowserWindow):
    # Time enough for a call that got through to have bound the port.
    time.sleep(0.5)
    assert harness.DEFAULT_PORT not in harness.udp_ports_bound()
    assert app.program.poll() is None, app.driver_log()
    assert "ok" in app.invoke("app_version")


def loopback_listeners(port: int) -> set[str]:
    """The addresses that TCP sockets of this namespace listen on at `port`."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            address, hex_port = local.rsplit(":", 1)
            if state == "0A" and int(hex_port, 16) == port:
                found.add(address)
    return found


# --- the program's life ------------------------------------------------------


def test_a_reload_reconnects_and_the_program_stays(app):
    app.execute("window.__before_reload = true;")
    app.reload()
    assert app.execute("return window.__before_reload === undefined;")
    time.sleep(PAST_GRACE_S)
    assert app.program.poll() is None, app.driver_log()
    assert app.invoke("app_version") == {"ok": "0.1.2"}


def test_a_browser_already_running_takes_the_window_and_the_program_lives_with_its_page(
        display, home):
    # As when a run that crashed left its browser behind: Chromium hands a
    # second start on the same profile to the first, and the second ends.
    profile = home / "data" / "com.quorvel.desktop" / "browser"
    profile.mkdir(parents=True)
    devtools = free_tcp_port()
    env = {**app_env(display, home), "QUORVEL_TEST_DEVTOOLS_PORT": str(devtools)}
    earlier = subprocess.Popen([str(CHROMIUM_APP), f"--user-data-dir={profile}", "about:blank"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_devtools(devtools)
        with BrowserWindow(display, home, running_browser=devtools) as app:
            deadline = time.monotonic() + 30
            while any(alive(pid) for pid in children_of(app.program.pid)):
                assert time.monotonic() < deadline, "the browser quorvel started still runs"
                time.sleep(0.1)
            time.sleep(PAST_GRACE_S)
            assert app.program.poll() is None, app.driver_log()
            app.reload()
            time.sleep(PAST_GRACE_S)
            assert app.program.poll() is None, app.driver_log()
            assert app.invoke("app_version") == {"ok": "0.1.2"}
            # Its page gone, nothing holds the program any more.
            app.close_window()
            assert app.wait_program_end(timeout=30) == 0
    finally:
        stop_process(earlier)


def test_sigterm_stops_the_receiver_and_ends_the_browser_it_started(app):
    assert app.invoke("start_receiver", START) == {"ok": None}
    harness.wait_udp_bound(harness.DEFAULT_PORT)
    browser = [app.browser_pid, *descendants_of(app.browser_pid)]
    assert len(browser) > 1, "Chromium runs as several processes"
    app.program.send_signal(signal.SIGTERM)
    assert app.wait_program_end(timeout=10) == 0
    wait_gone(browser, timeout=10)
    harness.wait_udp_released(harness.DEFAULT_PORT)


def test_a_second_launch_ends_and_leaves_one_program_and_window(app, display):
    second = subprocess.run([str(harness.HOST_BIN.resolve()), "--browser", str(CHROMIUM_APP)],
                            env=app.env, capture_output=True, text=True, timeout=30)
    assert second.returncode == 0, second.stderr
    time.sleep(1.0)  # a window opened by mistake would show by now
    assert app_pids() == [app.program.pid]
    assert len(display.windows()) == 1
    assert app.invoke("app_version") == {"ok": "0.1.2"}


# --- where the screen is served from -----------------------------------------


def hold(port: int) -> socket.socket:
    s = socket.socket()
    # An earlier test's connections may linger on the port in TIME_WAIT.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen()
    return s


@pytest.mark.parametrize("held,expected", [
    pytest.param((), lambda port: port == STABLE_PORT, id="stable"),
    pytest.param((STABLE_PORT,), lambda port: port == FALLBACK_PORTS[0], id="next-when-held"),
    pytest.param((STABLE_PORT, *FALLBACK_PORTS),
                 lambda port: port not in (STABLE_PORT, *FALLBACK_PORTS), id="any-when-all-held"),
])
def test_the_screen_is_served_on_loopback_from_a_known_port(display, home, held, expected):
    sockets = [hold(port) for port in held]
    try:
        with BrowserWindow(display, home) as app:
            port = app.page_port()
            assert expected(port), port
            assert app.execute("return location.origin;") == f"http://127.0.0.1:{port}"
            assert loopback_listeners(port) == {"0100007F"}  # 127.0.0.1 and nothing wider
            assert app.invoke("app_version") == {"ok": "0.1.2"}
    finally:
        for s in sockets:
            s.close()


# --- whom it refuses ---------------------------------------------------------


@dataclasses.dataclass
class Served:
    """What the real page holds, to forge requests that differ in one point."""

    app: BrowserWindow
    port: int
    cookie: str
    launch_url: str


@pytest.fixture(scope="class")
def served(display):
    home = new_home()
    try:
        with BrowserWindow(display, home) as app:
            yield Served(app, app.page_port(), app.session_cookie()["value"], app.launch_url())
    finally:
        remove_home(home)


def request(path: str, headers: dict[str, str | None]) -> bytes:
    lines = [f"GET {path} HTTP/1.1"] + [f"{k}: {v}" for k, v in headers.items() if v is not None]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def upgrade(s: Served, **changed) -> bytes:
    """The page's own WebSocket upgrade, with some headers changed (None: left out)."""
    headers = {"Host": f"127.0.0.1:{s.port}", "Origin": f"http://127.0.0.1:{s.port}",
               "Cookie": f"quorvel-session={s.cookie}", "Upgrade": "websocket",
               "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
               "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode()}
    return request("/bridge", {**headers, **changed})


def get(s: Served, path: str, **changed) -> bytes:
    return request(path, {"Host": f"127.0.0.1:{s.port}", "Connection": "close", **changed})


@dataclasses.dataclass
class Answer:
    status: int
    headers: list[tuple[str, str]]

    def named(self, prefix: str) -> list[str]:
        return [f"{k}: {v}" for k, v in self.headers if k.lower().startswith(prefix.lower())]


def read_head(sock: socket.socket) -> Answer:
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            break
        head += chunk
    status_line, *lines = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines if ":" in line]
    return Answer(int(status_line.split()[1]), headers)


def text_frame(text: str) -> bytes:
    """One masked text frame, as a client must send it."""
    payload, mask = text.encode(), os.urandom(4)
    size = (bytes([0x80 | len(payload)]) if len(payload) < 126
            else bytes([0x80 | 126]) + struct.pack(">H", len(payload)))
    return b"\x81" + size + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_message(sock: socket.socket) -> dict:
    """The next text message from the server (its frames are not masked)."""
    def exact(n: int) -> bytes:
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("the bridge closed the connection")
            data += chunk
        return data

    while True:
        first, second = exact(2)
        size = second & 0x7F
        if size == 126:
            size = struct.unpack(">H", exact(2))[0]
        elif size == 127:
            size = struct.unpack(">Q", exact(8))[0]
        mask = exact(4) if second & 0x80 else b"\0\0\0\0"
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(exact(size)))
        opcode = first & 0x0F
        if opcode in (0x9, 0xA):  # ping, pong
            continue
        assert opcode == 0x1 and first & 0x80, f"frame {first:#x}: {payload[:80]!r}"
        return json.loads(payload)


def call(sock: socket.socket, call_id: int, name: str, args: dict) -> dict:
    sock.sendall(text_frame(json.dumps({"id": call_id, "name": name, "args": args})))
    while True:
        message = read_message(sock)
        if message.get("id") == call_id:
            return message


START_CALL = text_frame(json.dumps({"id": 1, "name": "start_receiver", "args": START}))

REFUSED = {
    "bridge-without-cookie": lambda s: upgrade(s, Cookie=None),
    "bridge-wrong-cookie": lambda s: upgrade(s, Cookie=f"quorvel-session={secrets.token_hex(32)}"),
    "bridge-foreign-host": lambda s: upgrade(s, Host=f"evil.example:{s.port}"),
    "bridge-origin-other-port": lambda s: upgrade(s, Origin=f"http://127.0.0.1:{free_tcp_port()}"),
    "bridge-origin-null": lambda s: upgrade(s, Origin="null"),
    "bridge-origin-localhost": lambda s: upgrade(s, Origin=f"http://localhost:{s.port}"),
    "bridge-without-origin": lambda s: upgrade(s, Origin=None),
    "page-foreign-host": lambda s: get(s, "/", Host=f"evil.example:{s.port}"),
    "open-wrong-token": lambda s: get(s, f"/open?t={secrets.token_hex(32)}"),
    "open-launch-token-again": lambda s: get(s, urllib.parse.urlsplit(s.launch_url)._replace(
        scheme="", netloc="").geturl()),
}


class ThirdPartySite:
    """A page on another loopback port: any site the user's browser could show."""

    def __init__(self):
        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><title>elsewhere</title><p>elsewhere</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class TestRefusals:
    """One program for all of them: none may leave a trace in it."""

    def test_the_pages_own_requests_are_answered(self, served):
        # The forged requests below differ from these in one header each,
        # so their refusals are for that header.
        for path, host in [("/", f"127.0.0.1:{served.port}"), ("/", f"localhost:{served.port}"),
                           ("/index.html", f"127.0.0.1:{served.port}")]:
            with socket.create_connection(("127.0.0.1", served.port), timeout=10) as sock:
                sock.sendall(get(served, path, Host=host))
                answer = read_head(sock)
            assert answer.status == 200, (path, host)
            assert answer.named("Access-Control-") == []
        with socket.create_connection(("127.0.0.1", served.port), timeout=10) as sock:
            sock.sendall(upgrade(served))
            answer = read_head(sock)
            assert answer.status == 101
            assert call(sock, 1, "start_receiver", START) == {"id": 1, "ok": None}
            harness.wait_udp_bound(harness.DEFAULT_PORT)
            assert call(sock, 2, "stop_receiver", {}) == {"id": 2, "ok": None}
        harness.wait_udp_released(harness.DEFAULT_PORT)
        token = urllib.parse.parse_qs(urllib.parse.urlsplit(served.launch_url).query)["t"][0]
        assert re.fullmatch("[0-9a-f]{64}", token), served.launch_url
        cookie = served.app.session_cookie()
        assert re.fullmatch("[0-9a-f]{64}", cookie["value"]), cookie
        # Out of the page's scripts' reach, and never sent for another site.
        assert (cookie["path"], cookie["httpOnly"], cookie["sameSite"]) == ("/", True, "Strict")

    @pytest.mark.parametrize("forge", list(REFUSED.values()), ids=list(REFUSED))
    def test_a_forged_request_is_refused_and_changes_nothing(self, served, forge):
        with socket.create_connection(("127.0.0.1", served.port), timeout=10) as sock:
            sock.sendall(forge(served))
            answer = read_head(sock)
            # Should the server read on regardless, the call must go nowhere.
            try:
                sock.sendall(START_CALL)
            except OSError:
                pass
        assert answer.status == 403, answer
        assert answer.named("Set-Cookie") == []
        assert answer.named("Access-Control-") == []
        assert_nothing_started(served.app)

    def test_another_local_site_in_the_browser_can_neither_read_nor_call(self, served):
        other = ThirdPartySite()
        app = served.app
        own = app._session("GET", "/window")
        handle = app._session("POST", "/window/new", {"type": "tab"})["handle"]
        try:
            app._session("POST", "/window", {"handle": handle})
            app._session("POST", "/url", {"url": other.url})
            tried = app.execute_async("""
                const [port, call, done] = arguments;
                (async () => {
                  const out = {};
                  try {
                    const r = await fetch(`http://127.0.0.1:${port}/`);
                    out.fetch = 'read ' + (await r.text()).length + ' characters';
                  } catch (e) {
                    out.fetch = 'refused';
                  }
                  out.socket = await new Promise((resolve) => {
                    const ws = new WebSocket(`ws://127.0.0.1:${port}/bridge`);
                    let opened = false;
                    ws.onopen = () => { opened = true; ws.send(call); };
                    ws.onmessage = (m) => resolve('answered ' + m.data);
                    ws.onclose = () => resolve(opened ? 'opened, then closed' : 'closed');
                    setTimeout(() => resolve(opened ? 'open' : 'pending'), 5000);
                  });
                  done(out);
                })();
            """, served.port, json.dumps({"id": 1, "name": "start_receiver", "args": START}))
            assert tried == {"fetch": "refused", "socket": "closed"}
        finally:
            app._session("DELETE", "/window")
            app._session("POST", "/window", {"handle": own})
            other.close()
        assert_nothing_started(app)
