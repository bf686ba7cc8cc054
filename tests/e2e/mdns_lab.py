"""A two-namespace network for the mDNS tests, and the programs they run in
it.

``MdnsLab`` makes two network namespaces joined by a veth pair: the host side
(10.99.0.1/24), where the responder under test runs, and the browser side
(10.99.0.2/24), where the independent peers run (python-zeroconf through
mdns_peer.py, avahi). Each has lo up and a route for 224.0.0.0/4 on its
veth; nothing else exists in either, so no multicast can reach a real
network. Both are removed when the lab closes, whatever happened. With
``MdnsLab(host_here=True)`` the host side is the test's own namespace
instead, for a program the test cannot start in another one.

The tests themselves run inside tests/netns-run, so even the veth pair is
created away from the machine's own namespace.
"""
from __future__ import annotations

import itertools
import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

BIN_DIR = Path(os.environ.get("QUORVEL_BIN_DIR", "build"))
ANNOUNCE_BIN = BIN_DIR / "tools" / "quorvel-mdns-announce"
HOST_BIN = BIN_DIR / "quorvel"
PEER_SCRIPT = Path(__file__).resolve().parent / "mdns_peer.py"
PYTHON = "/usr/bin/python3"

HOST_ADDRESS = "10.99.0.1"
BROWSER_ADDRESS = "10.99.0.2"
SERVICE_TYPE = "_quorvel._tcp.local."

_serial = itertools.count()


def run(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True)


class LineReader:
    """A child process whose standard output is read line by line on a
    thread, so that tests can wait for a line with a timeout."""

    def __init__(self, args, stdin=subprocess.DEVNULL, env=None):
        self.args = args
        self.proc = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.lines: "queue.Queue[str | None]" = queue.Queue()
        self.seen: list[str] = []
        self._stderr: list[str] = []
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_out(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            self._stderr.append(line)

    def stderr_text(self):
        return "".join(self._stderr)

    def next_line(self, timeout):
        """The next line, None at the end of output; TimeoutError when none
        comes in time."""
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no output from {self.args[-3:]} within {timeout} s") from None
        if line is not None:
            self.seen.append(line)
        return line

    def wait_for(self, predicate, timeout):
        """Reads lines until one satisfies `predicate`; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"nothing matching within {timeout} s; saw {self.seen[-10:]}; "
                                   f"stderr: {self.stderr_text()[-2000:]}")
            line = self.next_line(left)
            if line is None:
                raise EOFError(f"output ended; saw {self.seen[-10:]}; "
                               f"stderr: {self.stderr_text()[-2000:]}")
            if predicate(line):
                return line

    def lines_so_far(self):
        """Every line read or waiting to be read, without waiting."""
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return list(self.seen)
            if line is None:
                self.lines.put(None)
                return list(self.seen)
            self.seen.append(line)

    def interrupt(self, timeout=10):
        """SIGINT, then waits for the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class JsonPeer(LineReader):
    """mdns_peer.py in the browser namespace."""

    def wait_event(self, timeout, **fields):
        """The first event, seen before or still to come, whose fields have
        the given values."""
        def matches(line):
            try:
                obj = json.loads(line)
            except ValueError:
                return False
            return isinstance(obj, dict) and all(obj.get(k) == v for k, v in fields.items())
        for line in self.seen:
            if matches(line):
                return json.loads(line)
        return json.loads(self.wait_for(matches, timeout))


class MdnsLab:
    """With `host_here`, the host side is the caller's own namespace (a
    program that cannot be started through ``ip netns exec``, such as a
    window under its WebDriver): only the browser side is made, and its veth
    peer is added here. Refused outside tests/netns-run, so nothing is ever
    added to the machine's own network."""

    def __init__(self, host_here: bool = False):
        tag = f"{os.getpid()}x{next(_serial)}"
        self.host_here = host_here
        self.host_ns = None if host_here else f"qmdnsh{tag}"
        self.browser_ns = f"qmdnsb{tag}"
        self.host_link = "qmh0"
        self.browser_link = "qmb0"
        self._children: list[LineReader] = []
        self._cleanups = []
        self._made = []

    # ---- setting up and tearing down

    def __enter__(self):
        if self.host_here and os.environ.get("QUORVEL_NETNS") != "1":
            raise RuntimeError("a lab on this namespace needs tests/netns-run")
        try:
            for ns in (self.host_ns, self.browser_ns):
                if ns is None:
                    continue
                run("ip", "netns", "add", ns)
                self._made.append(ns)
                self.exec(ns, "ip", "link", "set", "lo", "up")
            host_side = [] if self.host_here else ["netns", self.host_ns]
            run("ip", "link", "add", self.host_link, *host_side, "type", "veth",
                "peer", "name", self.browser_link, "netns", self.browser_ns)
            for ns, link, address in ((self.host_ns, self.host_link, HOST_ADDRESS),
                                      (self.browser_ns, self.browser_link, BROWSER_ADDRESS)):
                self.exec(ns, "ip", "addr", "add", f"{address}/24", "dev", link)
                self.exec(ns, "ip", "link", "set", link, "up")
                self.exec(ns, "ip", "route", "add", "224.0.0.0/4", "dev", link)
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for child in reversed(self._children):
            child.kill()
        for cleanup in reversed(self._cleanups):
            try:
                cleanup()
            except Exception:  # noqa: BLE001 - tear down the rest regardless
                pass
        for ns in reversed(self._made):
            run("ip", "netns", "del", ns, check=False)
        self._made.clear()
        if self.host_here:  # gone with its peer's namespace, unless that was never made
            run("ip", "link", "del", self.host_link, check=False)

    def exec(self, ns, *args, check=True):
        """`args` in namespace `ns`; None is the caller's own."""
        if ns is None:
            return run(*args, check=check)
        return run("ip", "netns", "exec", ns, *args, check=check)

    def _start(self, cls, ns, args, **kwargs):
        child = cls(args if ns is None else ["ip", "netns", "exec", ns, *args], **kwargs)
        self._children.append(child)
        return child

    # ---- the responder side

    def start_announcer(self, port, computer_name=None, hostname=None):
        """quorvel-mdns-announce in the host namespace. With `hostname`, it
        runs in a UTS namespace of its own whose host name is set first, and
        announces through advertise_service (the computer's own name); with
        `computer_name` the name is passed directly."""
        tool = [str(ANNOUNCE_BIN), "--port", str(port)]
        if computer_name is not None:
            tool += ["--computer-name", computer_name]
        return self._start(LineReader, self.host_ns, with_hostname(hostname, tool))

    def start_app(self, port, hostname, env=None, program=(str(HOST_BIN),)):
        """quorvel --headless in WiFi mode in the host namespace, under
        `hostname`; `program` is the command that runs quorvel (the
        Windows tests run quorvel.exe under Wine)."""
        args = [*program, "--headless", "--port", str(port)]
        return self._start(LineReader, self.host_ns, with_hostname(hostname, args), env=env)

    def start_host_program(self, args, hostname=None, env=None):
        """Any program in the host namespace, under `hostname`."""
        return self._start(LineReader, self.host_ns, with_hostname(hostname, list(args)), env=env)

    def host_ipv6_addresses(self):
        out = self.exec(self.host_ns, "ip", "-6", "-o", "addr", "show", "dev", self.host_link).stdout
        return [line.split()[3].split("/")[0] for line in out.splitlines()]

    # ---- the browser side

    def start_peer(self, *args, keep_stdin=False):
        return self._start(JsonPeer, self.browser_ns, [PYTHON, str(PEER_SCRIPT), *args],
                           stdin=subprocess.PIPE if keep_stdin else subprocess.DEVNULL)

    def start_avahi(self, host_name="browserbox"):
        """avahi-daemon in the browser namespace under `host_name`, on a
        private D-Bus system bus, with /run of its own; returns the
        environment for avahi-browse."""
        workdir = Path(tempfile.mkdtemp(prefix="qmdns-avahi-"))
        self._cleanups.append(lambda: shutil.rmtree(workdir, ignore_errors=True))
        bus = workdir / "bus"
        (workdir / "bus.conf").write_text(f"""<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={bus}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
""")
        (workdir / "avahi-daemon.conf").write_text(f"""[server]
host-name={host_name}
use-ipv4=yes
use-ipv6=no
allow-interfaces={self.browser_link}
enable-dbus=yes
disallow-other-stacks=no
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
""")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={bus}")
        dbus = LineReader(["dbus-daemon", f"--config-file={workdir / 'bus.conf'}", "--nofork",
                           "--nopidfile", "--print-address"])
        self._children.append(dbus)
        dbus.wait_for(lambda line: "unix:" in line, timeout=10)
        # A tmpfs over /run in a mount namespace of its own keeps avahi's pid
        # file and socket apart from any avahi of the machine.
        avahi = self._start(LineReader, self.browser_ns, [
            "unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            'mount -t tmpfs tmpfs /run && exec avahi-daemon -f "$1" --no-drop-root --no-chroot '
            '--no-rlimits --no-proc-title --debug', "avahi",
            str(workdir / "avahi-daemon.conf")], env=env)
        self._wait_avahi_ready(avahi, env)
        return env

    def _wait_avahi_ready(self, avahi, env):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if avahi.proc.poll() is not None:
                raise RuntimeError(f"avahi-daemon ended: {avahi.stderr_text()[-2000:]}")
            if "Server startup complete" in avahi.stderr_text():
                return
            time.sleep(0.1)
        raise TimeoutError(f"avahi-daemon did not start: {avahi.stderr_text()[-2000:]}")

    def start_avahi_browse(self, env):
        return self._start(LineReader, self.browser_ns,
                           ["avahi-browse", "--resolve", "--parsable", "--no-db-lookup",
                            SERVICE_TYPE.removesuffix(".local.")], env=env)


def with_hostname(hostname, args):
    if hostname is None:
        return args
    # Written straight to the kernel: hostname(1) would refuse names such as
    # "Lab_PC" that the tests need.
    return ["unshare", "--uts", "--", "sh", "-c",
            'printf %s "$1" > /proc/sys/kernel/hostname && shift && exec "$@"', "sh", hostname,
            *args]


def avahi_unescape(text):
    """avahi-browse --parsable writes bytes outside printable ASCII and a few
    specials as \\DDD (decimal)."""
    out, i = bytearray(), 0
    raw = text.encode()
    while i < len(raw):
        if raw[i:i + 1] == b"\\" and raw[i + 1:i + 4].isdigit():
            out.append(int(raw[i + 1:i + 4]))
            i += 4
        elif raw[i:i + 1] == b"\\" and i + 1 < len(raw):
            out.append(raw[i + 1])
            i += 2
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "replace")
