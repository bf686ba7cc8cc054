"""A phone's browser for the browser-phone tests: Debian's Chromium, headless,
in a network namespace of its own that reaches the host only over a veth.

``PhoneLab``      the phone's namespace (10.77.0.2/24 on its veth, lo up) and
                  the veth's other end in the caller's namespace (10.77.0.1/24,
                  where the host under test runs, with its default route
                  through the phone's side so that the host names 10.77.0.1
                  in its links). Nothing else exists in the phone's namespace:
                  the browser can reach nothing but the host. Refused outside
                  tests/netns-run, so nothing is ever added to the machine's
                  own network. ``close`` ends every process left in it.
``forward``       a TCP listener on this namespace's loopback whose
                  connections are carried to a port on another namespace's
                  loopback (the phone's chromedriver answers only there).
``PhoneBrowser``  one chromedriver in the phone's namespace and one WebDriver
                  session on a headless Chromium there, with a WAV file (or a
                  source of the test's sound server) as its microphone; it
                  notes every WebSocket its pages open (``sockets``).
``tone_wav``      the tone the fake microphone plays (sox).
``cpu_seconds``   a process's CPU time, for the browser's processes by kind
                  (``PhoneBrowser.browser_pids``).
"""
from __future__ import annotations

import ctypes
import itertools
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from window_driver import WebDriverError, WebDriverPage

HOST_ADDRESS = "10.77.0.1"
PHONE_ADDRESS = "10.77.0.2"
CHROMIUM = "/usr/bin/chromium"

# Chromium on the test machine: root needs --no-sandbox, there is no GPU, the
# container's /dev/shm is small, and nothing may try the internet (there is
# no route to it in the namespace, but the browser should not even try).
# The fake UI grants the microphone as the phone's user would.
BASE_SWITCHES = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-quic", "--disable-default-apps", "--disable-extensions",
    "--disable-domain-reliability", "--disable-client-side-phishing-detection",
    "--no-first-run", "--no-default-browser-check", "--metrics-recording-only",
    "--disable-features=OptimizationHints,MediaRouter,Translate,AutofillServerCommunication",
    "--use-fake-ui-for-media-stream",
    "--autoplay-policy=no-user-gesture-required",
]

# Run in every page before its own scripts: notes each WebSocket the page
# opens (its URL, whether it opened, how it closed, what it sent), so a test
# can see what the page did on the wire without changing what it does.
WATCH_SOCKETS = """
(() => {
  const Native = window.WebSocket;
  const log = (window.__sockets = []);
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      const entry = { url: String(args[0]), opened: false, code: null, reason: null,
                      messages: 0, bytes: 0 };
      log.push(entry);
      this.addEventListener('open', () => { entry.opened = true; });
      this.addEventListener('close', (e) => { entry.code = e.code; entry.reason = e.reason; });
      this.__entry = entry;
    }
    send(data) {
      this.__entry.messages += 1;
      this.__entry.bytes += data.byteLength ?? data.size ?? data.length ?? 0;
      return super.send(data);
    }
  };
})();
"""
# A browser without WebCodecs' AudioEncoder, as the page sees it. No
# Chromium switch takes it away: AudioEncoder is no longer behind a Blink
# runtime feature (--disable-blink-features=WebCodecs leaves it defined).
NO_AUDIO_ENCODER = "delete window.AudioEncoder; delete window.AudioDecoder;"

_serial = itertools.count()
_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def run(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True)


def enter_namespace(ns: str):
    """Moves the calling thread (only it) into network namespace `ns`:
    sockets it makes from then on belong there, wherever they are used."""
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        if _libc.setns(fd, _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns into {ns}")
    finally:
        os.close(fd)


class Forward:
    """Connections to 127.0.0.1:``port`` here are carried to
    127.0.0.1:`target` in namespace `ns`."""

    def __init__(self, ns: str, target: int):
        self.ns, self.target = ns, target
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                near, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._carry, args=(near,), daemon=True).start()

    def _carry(self, near: socket.socket):
        # This thread's namespace is the phone's from here on; it ends with it.
        try:
            enter_namespace(self.ns)
            far = socket.create_connection(("127.0.0.1", self.target), timeout=10)
        except OSError:
            near.close()
            return
        far.settimeout(None)
        threading.Thread(target=_pump, args=(far, near), daemon=True).start()
        _pump(near, far)

    def close(self):
        self.listener.close()


def _pump(source: socket.socket, sink: socket.socket):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class PhoneLab:
    def __init__(self):
        self.ns = f"qbphone{os.getpid()}x{next(_serial)}"
        self.host_link, self.phone_link = "qbh0", "qbp0"
        self.workdir = Path(tempfile.mkdtemp(prefix="quorvel-browser-e2e-"))
        self._made = False
        self._forwards: list[Forward] = []

    def __enter__(self) -> "PhoneLab":
        if os.environ.get("QUORVEL_NETNS") != "1":
            raise RuntimeError("the phone's lab needs tests/netns-run")
        try:
            run("ip", "netns", "add", self.ns)
            self._made = True
            self.exec("ip", "link", "set", "lo", "up")
            run("ip", "link", "add", self.host_link, "type", "veth", "peer", "name",
                self.phone_link, "netns", self.ns)
            run("ip", "addr", "add", f"{HOST_ADDRESS}/24", "dev", self.host_link)
            run("ip", "link", "set", self.host_link, "up")
            self.exec("ip", "addr", "add", f"{PHONE_ADDRESS}/24", "dev", self.phone_link)
            self.exec("ip", "link", "set", self.phone_link, "up")
            run("ip", "route", "replace", "default", "via", PHONE_ADDRESS, "dev", self.host_link)
            self._wait_link()
        except BaseException:
            self.close()
            raise
        return self

    def _wait_link(self, timeout: float = 10):
        """Until the veth carries (both ends up)."""
        deadline = time.monotonic() + timeout
        while "LOWER_UP" not in run("ip", "-o", "link", "show", "dev", self.host_link).stdout:
            if time.monotonic() > deadline:
                raise TimeoutError("the veth did not come up")
            time.sleep(0.05)

    def exec(self, *args, check=True):
        return run("ip", "netns", "exec", self.ns, *args, check=check)

    def command(self, *args) -> list[str]:
        return ["ip", "netns", "exec", self.ns, *args]

    def forward(self, port: int) -> int:
        """A port here that leads to `port` on the phone's loopback."""
        fwd = Forward(self.ns, port)
        self._forwards.append(fwd)
        return fwd.port

    def pids(self) -> list[int]:
        out = run("ip", "netns", "pids", self.ns, check=False).stdout
        return [int(p) for p in out.split()]

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for fwd in self._forwards:
            fwd.close()
        if self._made:
            # Whatever this lab started and is still running there.
            for pid in self.pids():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            run("ip", "netns", "del", self.ns, check=False)
            self._made = False
        run("ip", "route", "del", "default", "via", PHONE_ADDRESS, check=False)
        run("ip", "link", "del", self.host_link, check=False)
        shutil.rmtree(self.workdir, ignore_errors=True)


class PhoneBrowser(WebDriverPage):
    """chromedriver in the phone's namespace (its port carried here by a
    ``Forward``) with one session on a headless Chromium whose microphone
    plays `wav` (looped by Chromium); without `wav`, the microphone is
    `pulse_source` of the test's sound server (Chromium lists no monitor as a
    microphone: a remapped source over one will do).

    `switches` are added to ``BASE_SWITCHES``; `page_scripts` run in every
    page before its own."""

    _ports = itertools.count(9515)  # the phone's namespace is fresh: nothing else listens there

    def __init__(self, lab: PhoneLab, wav: Path | None, switches: list[str] = (),
                 page_scripts: list[str] = (), pulse_source: str | None = None,
                 pulse_sink: str = "speakers_usb"):
        super().__init__(display=None, home=lab.workdir)
        self.lab = lab
        self.profile = Path(tempfile.mkdtemp(prefix="profile-", dir=lab.workdir))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.profile),
               "XDG_CONFIG_HOME": str(self.profile / "config"),
               "XDG_CACHE_HOME": str(self.profile / "cache"), "DBUS_SESSION_BUS_ADDRESS": "disabled:",
               # No audio server for a browser with a fake microphone.
               "PULSE_SERVER": "unix:/nonexistent"}
        if wav is not None:
            audio = ["--use-fake-device-for-media-stream",
                     f"--use-file-for-fake-audio-capture={wav}", "--disable-audio-output"]
        else:
            # A real microphone: that source of the test's sound server. (With
            # --disable-audio-output Chromium lists no microphone either; the
            # page plays nothing, but its audio graph's output goes to
            # `pulse_sink`, away from the sinks a test records.)
            env.update(PULSE_SERVER=os.environ["PULSE_SERVER"], PULSE_SOURCE=pulse_source,
                       PULSE_SINK=pulse_sink)
            audio = []
        self.switches = [*BASE_SWITCHES, *audio,
                         f"--user-data-dir={self.profile / 'chromium'}", *switches]
        port = next(self._ports)
        try:
            self.driver = subprocess.Popen(
                lab.command("chromedriver", f"--port={port}"), env=env,
                stdout=self.log, stderr=subprocess.STDOUT)
            self.base = f"http://127.0.0.1:{lab.forward(port)}"
            self._wait_driver()
            value = self._request("POST", "/session", {"capabilities": {"alwaysMatch": {
                "browserName": "chrome", "acceptInsecureCerts": True,
                "goog:chromeOptions": {"binary": CHROMIUM, "args": self.switches}}}}, timeout=60)
            self.session = value["sessionId"]
            for source in (WATCH_SOCKETS, *page_scripts):
                self.cdp("Page.addScriptToEvaluateOnNewDocument", source=source)
        except BaseException:
            self.quit()
            raise

    def cdp(self, command: str, **params):
        """One DevTools command on the current tab."""
        return self._session("POST", "/goog/cdp/execute", {"cmd": command, "params": params})

    def sockets(self) -> list[dict]:
        """The WebSockets the current page opened (see WATCH_SOCKETS)."""
        return self.execute("return window.__sockets || [];")

    def _wait_driver(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.driver.poll() is not None:
                raise RuntimeError(f"chromedriver ended: {self.driver_log()}")
            try:
                self._request("GET", "/status", timeout=2)
                return
            except (OSError, WebDriverError):
                time.sleep(0.1)
        raise TimeoutError(f"chromedriver did not answer: {self.driver_log()}")

    # --- the page ----------------------------------------------------

    def open(self, url: str):
        """Loads `url` in the current tab (WebDriver waits for the load)."""
        self._session("POST", "/url", {"url": url}, timeout=60)

    def wait_state(self, texts, timeout: float = 15) -> str:
        """Waits until the sender page's state line reads one of `texts`."""
        return self.wait_until("const e = document.querySelector('#state');"
                               "const t = e ? e.textContent.trim() : '';"
                               "return arguments[0].includes(t) && t;", list(texts),
                               timeout=timeout)

    def click_button(self, label: str):
        """Clicks the button whose text is `label`, as a user taps it."""
        found = self._session("POST", "/element", {
            "using": "xpath",
            "value": f"//button[normalize-space(.)='{label}'] | "
                     f"//*[@role='button'][normalize-space(.)='{label}']"})
        self._session("POST", f"/element/{next(iter(found.values()))}/click", {})

    # --- processes -----------------------------------------------------------

    def browser_pids(self) -> dict[int, str]:
        """The Chromium processes in the phone's namespace (every browser
        there, this one the only one when measured) by pid, each with its
        kind: "browser", or its --type (renderer, utility: its sub-type,
        gpu-process...)."""
        kinds = {}
        for pid in self.lab.pids():
            args = _cmdline(pid)
            if not args or Path(args[0]).name not in ("chromium", "chrome"):
                continue
            flags = dict(a.split("=", 1) for a in args if a.startswith("--") and "=" in a)
            kind = flags.get("--type", "browser")
            if kind == "utility":
                kind = f"utility ({flags.get('--utility-sub-type', '?')})"
            kinds[pid] = kind
        return kinds


def _cmdline(pid: int) -> list[str]:
    try:
        raw = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return []
    # Chromium may rewrite its command line as one text joined by spaces.
    return " ".join(raw.decode(errors="replace").split("\0")).split()


def cpu_seconds(pid: int) -> float | None:
    """utime + stime of a process, in seconds."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sox(*args: str):
    subprocess.run(["sox", *args], check=True, capture_output=True)


def tone_wav(path: Path, hz: float = 1000, seconds: float = 10, level_db: float = -10) -> Path:
    """A sine of `hz` at `level_db` dBFS peak, 48 kHz mono 16-bit. A whole
    number of its periods fits in the file (1 kHz: 48 samples), so the
    browser's looping of it makes no phase step."""
    sox("-n", "-r", "48000", "-c", "1", "-b", "16", str(path),
        "synth", str(seconds), "sine", str(hz), "gain", "-n", str(level_db))
    return path
