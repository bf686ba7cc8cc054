"""Helpers for the end-to-end tests: the real programs, a real audio server.

What is here, by job:

Programs
    ``Host``            runs ``quorvel --headless ...`` and reads its JSON event
                        lines; stop it with SIGINT and get the exit code.
    ``run_phone``       runs ``tools/quorvel-phone`` to its end.
    ``start_phone``     starts it in the background (a ``subprocess.Popen``).

Readiness of sockets (read from /proc/net of this network namespace)
    ``wait_udp_bound``, ``wait_tcp_listening``

Audio capture
    ``Sink``, ``CABLE_INPUT``, ``STUDIO_FLOAT``, ``SINKS``: the null sinks of
                        scripts/pulse-server.sh with their formats.
    ``MonitorCapture``  records a sink's monitor with parec while the test
                        plays into the sink; ``analyse`` gives its
                        ``ToneReport``, each gap and phase step with any
                        stall of this machine seen at its moment.
    ``StallWatch``      sleepers, one per processor, that note when this
                        machine stops running them.
    ``require_pulse_server``: makes sure PULSE_SERVER names a server.

Analysis (numpy)
    ``dominant_frequency``, ``rms``, ``peak``, ``envelope``, ``sound_span``,
    ``tone_envelope``, ``find_gaps`` (dropouts), ``analytic_signal``,
    ``instantaneous_frequency``, ``find_phase_steps`` (cuts that leave no
    dropout), ``analyse_tone`` (all of them at once, as a ``ToneReport``).

Process figures
    ``vm_rss_kib``, ``vm_hwm_kib``, ``thread_cpu_seconds``.

Independent peers for quorvel-phone (the host's side, played by Python)
    ``UdpCollector``    a UDP socket on loopback that keeps every datagram.
    ``TcpCollector``    a TCP listener that takes one connection and keeps
                        its bytes and whether it ended.
    ``parse_frame``, ``split_usb_stream``, ``pcm_samples``.

A typical test::

    with MonitorCapture(CABLE_INPUT) as capture, Host(device="cable in") as host:
        host.wait_ready()
        run_phone("--tone", "1000", "--duration", "2")
        host.wait_drained(capture)
        assert host.stop() == 0
    report = analyse_tone(capture.mono(), CABLE_INPUT.rate)

Everything runs inside the test's own network namespace (tests/netns-run),
so the host's sockets and the phone's datagrams stay on its loopback. The
environment gives QUORVEL_BIN_DIR (the build tree) and QUORVEL_SOURCE_DIR.
"""
from __future__ import annotations

import atexit
import dataclasses
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Iterable

import numpy as np

BIN_DIR = Path(os.environ.get("QUORVEL_BIN_DIR", "build"))
SOURCE_DIR = Path(os.environ.get("QUORVEL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
HOST_BIN = BIN_DIR / "quorvel"
PHONE_BIN = BIN_DIR / "tools" / "quorvel-phone"

DEFAULT_PORT = 47801

# --------------------------------------------------------------------------
# The audio server


def require_pulse_server() -> str:
    """Returns PULSE_SERVER, starting a private server first when none is set
    (so that a single test file can be run by hand). A server started here is
    stopped when the Python process exits."""
    if os.environ.get("PULSE_SERVER"):
        return os.environ["PULSE_SERVER"]
    script = SOURCE_DIR / "scripts" / "pulse-server.sh"
    exports = start_audio_server(script)
    os.environ.update(exports)
    atexit.register(stop_audio_server, script, exports)
    return os.environ["PULSE_SERVER"]


def start_audio_server(script: Path) -> dict[str, str]:
    """Runs `script start` (pulse-server.sh or pipewire-server.sh) and gives
    the variables of the one "export A=x B=y" line it prints."""
    out = subprocess.run([str(script), "start"], check=True, capture_output=True, text=True).stdout
    return dict(item.partition("=")[::2] for item in out.strip().removeprefix("export ").split())


def stop_audio_server(script: Path, exports: dict[str, str]):
    subprocess.run([str(script), "stop"], env={**os.environ, **exports}, check=False)


@dataclasses.dataclass(frozen=True)
class Sink:
    """One null sink of scripts/pulse-server.sh."""

    name: str         # the PulseAudio sink name, e.g. "cable_input"
    description: str  # what the host lists as the device name
    rate: int         # Hz
    channels: int
    sample_format: str  # the sink's own format (the monitor is read as float32)


SPEAKERS_USB = Sink("speakers_usb", "Speakers (USB)", 48000, 2, "s16le")
SPEAKERS = Sink("speakers", "Speakers", 48000, 2, "s16le")
CABLE_INPUT = Sink("cable_input", "CABLE Input", 44100, 2, "s16le")  # the default sink
STUDIO_FLOAT = Sink("studio_float", "Studio Float", 48000, 1, "float32le")
PRO_32 = Sink("pro_32", "Pro 32", 48000, 2, "s32le")
SINKS = {s.name: s for s in (SPEAKERS_USB, SPEAKERS, CABLE_INPUT, STUDIO_FLOAT, PRO_32)}


class MonitorCapture:
    """Records the monitor of one sink as float32 frames while a test plays.

    An idle null sink's monitor delivers nothing for about two seconds after
    a recorder connects, so the capture starts first and ``__enter__`` (or
    ``start``) waits until samples flow; only then should the test make the
    sound. ``stop`` ends parec and returns everything recorded as an array of
    shape (frames, channels); ``mono`` gives the first channel.

    A stall of this whole machine (a virtual machine's host taking its
    processors away for 15-30 ms) starves the sound server's stream as it
    would a real sound card's, and the recording shows a gap the program
    under test cannot help. A ``StallWatch`` runs beside the recording, and
    ``analyse`` marks each gap with the stall seen at its moment, so a test
    can tell the two apart (``ToneReport.unexplained_gaps``), and so each
    phase step (``ToneReport.unexplained_phase_steps``).
    """

    def __init__(self, sink: Sink, warm_up_timeout: float = 10.0):
        self.sink = sink
        self.warm_up_timeout = warm_up_timeout
        self._proc: subprocess.Popen | None = None
        self._chunks: list[bytes] = []
        self._bytes = 0
        self._lock = threading.Lock()
        self._reader: threading.Thread | None = None
        self._audio: np.ndarray | None = None
        # (time.monotonic(), bytes recorded by then) for every chunk read.
        self._arrivals: list[tuple[float, int]] = []
        self._stalls = StallWatch()

    @property
    def frame_bytes(self) -> int:
        return 4 * self.sink.channels

    def start(self) -> "MonitorCapture":
        require_pulse_server()
        self._stalls.start()
        self._proc = subprocess.Popen(
            ["parec", f"--device={self.sink.name}.monitor", "--format=float32le",
             f"--rate={self.sink.rate}", f"--channels={self.sink.channels}",
             "--latency-msec=10", "--raw"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + self.warm_up_timeout
        while self.frames_recorded() == 0:
            if self._proc.poll() is not None:
                raise RuntimeError(f"parec ended: {self._proc.stderr.read().decode(errors='replace')}")
            if time.monotonic() > deadline:
                self.stop()
                raise TimeoutError(f"the monitor of {self.sink.name} delivered nothing")
            time.sleep(0.02)
        return self

    def _read(self):
        stream = self._proc.stdout
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                return
            arrived = time.monotonic()
            with self._lock:
                self._chunks.append(chunk)
                self._bytes += len(chunk)
                self._arrivals.append((arrived, self._bytes))

    def frames_recorded(self) -> int:
        """Frames recorded so far; a mark for ``since``."""
        with self._lock:
            return self._bytes // self.frame_bytes

    def snapshot(self) -> np.ndarray:
        """Everything recorded so far, (frames, channels), without stopping."""
        with self._lock:
            data = b"".join(self._chunks)
        usable = len(data) - len(data) % self.frame_bytes
        return np.frombuffer(data[:usable], dtype="<f4").reshape(-1, self.sink.channels)

    def wait_frames(self, frames: int, timeout: float = 10.0):
        """Waits until at least `frames` frames have been recorded in all."""
        deadline = time.monotonic() + timeout
        while self.frames_recorded() < frames:
            if time.monotonic() > deadline:
                raise TimeoutError(f"capture of {self.sink.name} stalled at {self.frames_recorded()}")
            time.sleep(0.02)

    def wait_quiet(self, quiet: float = 0.1, timeout: float = 10.0):
        """Waits until the last `quiet` seconds recorded, all of them
        recorded after this call began, are silent: what was played has come
        through the sink, however long the playout and the server took."""
        need = int(quiet * self.sink.rate)
        start = self.frames_recorded()
        deadline = time.monotonic() + timeout
        while True:
            if self.frames_recorded() - start >= need:
                tail = self.snapshot()[-need:, :]
                if peak(tail) < 1e-4:
                    return
            if time.monotonic() > deadline:
                raise TimeoutError(f"the monitor of {self.sink.name} did not go quiet in {timeout} s")
            time.sleep(0.02)

    def stop(self) -> np.ndarray:
        if self._audio is not None:
            return self._audio
        if self._proc is not None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
            self._reader.join(timeout=5)
            self._proc.stdout.close()
            self._proc.stderr.close()
        self._stalls.stop()
        self._audio = self.snapshot()
        return self._audio

    def stalls(self) -> list[tuple[float, float]]:
        """The machine's stalls seen while recording: (start on
        time.monotonic(), seconds)."""
        return self._stalls.stalls()

    def monotonic_at(self, frame: int) -> float:
        """When the sink played `frame` of the recording, on time.monotonic().
        The sink plays on the same clock at its exact rate, so frame times
        lie on one line; a chunk reaches us at the earliest when its last
        frame has played, and the earliest chunk of all places the line."""
        with self._lock:
            arrivals = list(self._arrivals)
        frames = lambda recorded: recorded // self.frame_bytes
        start = min(at - frames(recorded) / self.sink.rate for at, recorded in arrivals)
        return start + frame / self.sink.rate

    def analyse(self, since: int = 0, until: int | None = None) -> "ToneReport":
        """``analyse_tone`` of the first channel from frame `since` on (up to
        frame `until`, when given: one tone of several recorded in a row),
        each gap and phase step marked with the longest stall of the machine
        seen at its moment (see ``Gap.stall_ms``) and the duration without
        those gaps. A stall can cut the tone without silence (the server drops
        what it could not play in time), so any stall at a phase step's
        moment explains it, whatever its length."""
        report = analyse_tone(self.mono(since, until), self.sink.rate)
        stalls = self.stalls()
        for gap in report.gaps:
            begin = self.monotonic_at(since + round(gap.at_s * self.sink.rate))
            gap.stall_ms = stall_around(stalls, begin, begin + gap.length_s, gap.length_s)
            if gap.stall_ms is not None:
                report.duration -= gap.length_s
                report.explained_s += gap.length_s
        for step in report.phase_steps:
            at = self.monotonic_at(since + round(step.at_s * self.sink.rate))
            step.stall_ms = stall_around(stalls, at, at, 0.0)
        return report

    def mono(self, since: int = 0, until: int | None = None) -> np.ndarray:
        """The first channel from frame `since` on, up to frame `until` when
        given (stops the capture first)."""
        return self.stop()[since:until, 0]

    def __enter__(self) -> "MonitorCapture":
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# The machine's own stalls, watched by processes that only sleep: one per
# processor, pinned, waking every 2 ms and printing each wake-up that came
# late by more than the limit as "<monotonic time slept from> <seconds>".
# A sleeper whose test process has gone ends by itself.
_SLEEPER = """
import os, sys, time
os.sched_setaffinity(0, {int(sys.argv[1])})
limit = float(sys.argv[2])
parent = os.getppid()
before = time.monotonic()
while os.getppid() == parent:
    time.sleep(0.002)
    now = time.monotonic()
    if now - before > limit:
        print(f"{before:.6f} {now - before:.6f}", flush=True)
    before = now
"""


class StallWatch:
    """Notes when this machine stops running its processes for a while.

    A sleeper that wakes more than ``limit_s`` late was not run: its
    processor was taken away (a virtual machine's host) or held by the
    kernel. ``stalls`` gives (start, seconds) on time.monotonic()."""

    def __init__(self, limit_s: float = 0.008):
        self.limit_s = limit_s
        self._procs: list[subprocess.Popen] = []
        self._readers: list[threading.Thread] = []
        self._stalls: list[tuple[float, float]] = []
        self._lock = threading.Lock()

    def start(self) -> "StallWatch":
        for cpu in sorted(os.sched_getaffinity(0)):
            proc = subprocess.Popen([sys.executable, "-c", _SLEEPER, str(cpu), str(self.limit_s)],
                                    stdout=subprocess.PIPE, text=True)
            reader = threading.Thread(target=self._read, args=(proc.stdout,), daemon=True)
            reader.start()
            self._procs.append(proc)
            self._readers.append(reader)
        return self

    def _read(self, lines):
        for line in lines:
            at, length = line.split()
            with self._lock:
                self._stalls.append((float(at), float(length)))

    def stop(self):
        for proc in self._procs:
            proc.kill()
            proc.wait()
        for reader in self._readers:
            reader.join(timeout=5)
        for proc in self._procs:
            proc.stdout.close()
        self._procs, self._readers = [], []

    def stalls(self) -> list[tuple[float, float]]:
        with self._lock:
            return sorted(self._stalls)


def stall_around(stalls: list[tuple[float, float]], begin: float, end: float,
                 length_s: float, slack_s: float = 0.15) -> float | None:
    """The longest stall (ms) that can explain a dropout from `begin` to
    `end` (monotonic) of `length_s`: one that overlaps it within `slack_s`
    (the recording's times are known to a few ms; the server's catch-up after
    a stall lands just after it) and is long enough, since the stream's 20 ms
    of server buffer and its refill turn a stall of L into a dropout of at
    most about L + 30 ms. None when no stall qualifies."""
    fits = [length for at, length in stalls
            if at - slack_s <= end and at + length + slack_s >= begin
            and length_s <= length + 0.03]
    return max(fits) * 1000 if fits else None


# --------------------------------------------------------------------------
# The host


@dataclasses.dataclass
class Event:
    name: str
    payload: object
    at: float  # time.monotonic() when the line was read


class Host:
    """``quorvel --headless`` as a child process.

    Every line it prints is read on a thread of its own; lines that are JSON
    objects with "event" and "payload" become ``Event``s (``events`` keeps all
    of them in order), anything else goes to ``other_lines``. Standard error
    is collected in ``stderr_text()``.

    Use as a context manager: leaving the block kills a host that is still
    running, so a failed test never leaves one behind.
    """

    def __init__(self, device: str | None = None, port: int | None = DEFAULT_PORT,
                 latency_ms: int | None = None, pcm: bool = False, usb: bool = False,
                 secure: bool = False, extra_args: Iterable[str] = (), env: dict | None = None):
        args = [str(HOST_BIN), "--headless"]
        if device is not None:
            args += ["--device", device]
        if port is not None:
            args += ["--port", str(port)]
        if latency_ms is not None:
            args += ["--latency-ms", str(latency_ms)]
        args += ["--pcm"] * pcm + ["--usb"] * usb + ["--secure"] * secure
        args += list(extra_args)
        self.args = args
        self.port = port if port is not None else DEFAULT_PORT
        self.env = env
        self.events: list[Event] = []
        self.other_lines: list[str] = []
        self._queue: "queue.Queue[Event | None]" = queue.Queue()
        self._seen = 0  # events already handed out by next_event
        self._stderr: list[str] = []
        self.proc: subprocess.Popen | None = None
        self.stop_seconds: float | None = None  # how long the last stop() took

    # ---- running

    def start(self) -> "Host":
        require_pulse_server()
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=self.env)
        self._threads = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for t in self._threads:
            t.start()
        return self

    def _read_stdout(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            try:
                obj = json.loads(line)
            except ValueError:
                obj = None
            if isinstance(obj, dict) and "event" in obj:
                event = Event(obj["event"], obj.get("payload"), time.monotonic())
                self.events.append(event)
                self._queue.put(event)
            else:
                self.other_lines.append(line)
        self._queue.put(None)  # end of output

    def _read_stderr(self):
        for line in self.proc.stderr:
            self._stderr.append(line)

    @property
    def pid(self) -> int:
        return self.proc.pid

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def stderr_text(self) -> str:
        return "".join(self._stderr)

    # ---- events

    def next_event(self, timeout: float = 5.0) -> Event | None:
        """The next event not yet handed out; None when the output ended.
        Raises TimeoutError when nothing comes within `timeout`."""
        try:
            event = self._queue.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no event within {timeout} s; stderr: {self.stderr_text()!r}")
        if event is None:
            self._queue.put(None)  # keep reporting the end
        return event

    def wait_for(self, name: str, predicate: Callable[[object], bool] | None = None,
                 timeout: float = 5.0) -> Event:
        """Skips events until one called `name` (whose payload satisfies
        `predicate`, when given) arrives, and returns it."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {name!r} event within {timeout} s; events: "
                                   f"{self.names()}; stderr: {self.stderr_text()!r}")
            event = self.next_event(timeout=left)
            if event is None:
                raise AssertionError(f"the host ended (exit {self.proc.poll()}) before a {name!r} "
                                     f"event; events: {self.names()}; stderr: {self.stderr_text()!r}")
            if event.name == name and (predicate is None or predicate(event.payload)):
                return event

    def names(self) -> list[str]:
        return [e.name for e in self.events]

    def payloads(self, name: str) -> list:
        return [e.payload for e in self.events if e.name == name]

    def wait_ready(self, timeout: float = 10.0) -> str:
        """Waits for the run's status text and for its socket (UDP, or the TCP
        listener with usb=True) to be open; returns the status text."""
        status = self.wait_for("receiver-status", timeout=timeout).payload
        if "--usb" in self.args:
            wait_tcp_listening(self.port, timeout=timeout)
        else:
            wait_udp_bound(self.port, timeout=timeout)
        return status

    def wait_drained(self, capture: "MonitorCapture", quiet: float = 0.1, timeout: float = 10.0):
        """Waits until what was sent has played out: until `capture`, the
        recording of the sink the host plays into, has gone quiet."""
        capture.wait_quiet(quiet, timeout)

    # ---- ending

    def stop(self, sig: int = signal.SIGINT, timeout: float = 10.0) -> int:
        """Sends `sig` and waits for the exit; returns the exit code and keeps
        the time it took in ``stop_seconds``. Output is read to its end."""
        started = time.monotonic()
        if self.running():
            self.proc.send_signal(sig)
        code = self.wait_exit(timeout)
        self.stop_seconds = time.monotonic() - started
        return code

    def wait_exit(self, timeout: float = 10.0) -> int:
        """Waits for the process to end by itself; returns its exit code."""
        code = self.proc.wait(timeout=timeout)
        for t in self._threads:
            t.join(timeout=5)
        return code

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait()

    def __enter__(self) -> "Host":
        return self.start()

    def __exit__(self, *exc):
        self.kill()
        if self.proc is not None:
            for t in self._threads:
                t.join(timeout=5)


# --------------------------------------------------------------------------
# The phone simulator


def phone_args(*args: str) -> list[str]:
    return [str(PHONE_BIN), *map(str, args)]


def run_phone(*args, timeout: float = 60, check: bool = True) -> subprocess.CompletedProcess:
    """Runs quorvel-phone with `args` to its end (text output). With `check`,
    a nonzero exit raises an AssertionError that shows its standard error."""
    result = subprocess.run(phone_args(*args), capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"quorvel-phone {' '.join(map(str, args))} exited "
                             f"{result.returncode}: {result.stderr}")
    return result


def start_phone(*args) -> subprocess.Popen:
    """Starts quorvel-phone in the background (text pipes for its output)."""
    return subprocess.Popen(phone_args(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


# --------------------------------------------------------------------------
# Python peers that stand where the host would


class UdpCollector:
    """A UDP socket bound to 127.0.0.1 (port 0: a free one, see ``port``)
    that keeps every datagram it receives, in order, on a thread of its own."""

    def __init__(self, port: int = 0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.datagrams: list[bytes] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.datagrams.append(self.sock.recv(65536))
            except socket.timeout:
                continue
            except OSError:
                return

    def settle(self, quiet: float = 0.3, timeout: float = 10.0) -> list[bytes]:
        """Waits until nothing has arrived for `quiet` seconds; returns the
        datagrams so far."""
        deadline = time.monotonic() + timeout
        count, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            if len(self.datagrams) != count:
                count, since = len(self.datagrams), time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
            time.sleep(0.02)
        return list(self.datagrams)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.sock.close()

    def __enter__(self) -> "UdpCollector":
        return self

    def __exit__(self, *exc):
        self.close()


class TcpCollector:
    """A TCP listener on 127.0.0.1 that takes one connection and keeps the
    bytes of every read (``reads``) until the peer closes (``closed``)."""

    def __init__(self, port: int = 0):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.reads: list[bytes] = []
        self.closed = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        conn, _ = self.listener.accept()
        with conn:
            while True:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                self.reads.append(chunk)
        self.closed.set()

    @property
    def data(self) -> bytes:
        return b"".join(self.reads)

    def wait_closed(self, timeout: float = 30.0) -> bytes:
        if not self.closed.wait(timeout):
            raise TimeoutError("the peer did not close the connection")
        return self.data

    def close(self):
        self.listener.close()

    def __enter__(self) -> "TcpCollector":
        return self

    def __exit__(self, *exc):
        self.close()


@dataclasses.dataclass
class Frame:
    sequence: int
    position: int  # bytes 4..7; quorvel-phone writes the first sample's index there
    payload: bytes


def parse_frame(frame: bytes) -> Frame:
    """Reads a plain (unsealed) audio frame."""
    if len(frame) < 8:
        raise ValueError(f"a frame of {len(frame)} bytes")
    return Frame(int.from_bytes(frame[0:4], "big"), int.from_bytes(frame[4:8], "big"), frame[8:])


def split_usb_stream(data: bytes) -> tuple[list[bytes], bytes]:
    """Takes a USB stream apart into the bodies of its complete records
    (2-byte big-endian length, then the body) and what is left after them."""
    records, i = [], 0
    while i + 2 <= len(data):
        length = int.from_bytes(data[i:i + 2], "big")
        if i + 2 + length > len(data):
            break
        records.append(data[i + 2:i + 2 + length])
        i += 2 + length
    return records, data[i:]


def pcm_samples(payload: bytes) -> np.ndarray:
    """Signed 16-bit little-endian mono as floats (1/32768 per step); a
    trailing odd byte is left out."""
    usable = len(payload) - len(payload) % 2
    return np.frombuffer(payload[:usable], dtype="<i2").astype(np.float64) / 32768.0


# --------------------------------------------------------------------------
# Sockets of this namespace


def _proc_net_ports(table: str, state: str | None) -> set[int]:
    ports = set()
    for name in (f"/proc/net/{table}", f"/proc/net/{table}6"):
        try:
            lines = Path(name).read_text().splitlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            fields = line.split()
            local, st = fields[1], fields[3]
            if state is None or st == state:
                ports.add(int(local.rsplit(":", 1)[1], 16))
    return ports


def udp_ports_bound() -> set[int]:
    return _proc_net_ports("udp", None)


def tcp_ports_listening() -> set[int]:
    return _proc_net_ports("tcp", "0A")  # 0A: TCP_LISTEN


def _wait_port(check: Callable[[], set[int]], port: int, what: str, timeout: float):
    deadline = time.monotonic() + timeout
    while port not in check():
        if time.monotonic() > deadline:
            raise TimeoutError(f"nothing {what} port {port} within {timeout} s")
        time.sleep(0.01)


def wait_udp_bound(port: int, timeout: float = 5.0):
    """Waits until some UDP socket of this namespace is bound to `port`."""
    _wait_port(udp_ports_bound, port, "bound a UDP socket to", timeout)


def wait_tcp_listening(port: int, timeout: float = 5.0):
    """Waits until some TCP socket of this namespace listens on `port`."""
    _wait_port(tcp_ports_listening, port, "listens on TCP", timeout)


def wait_udp_released(port: int, timeout: float = 5.0):
    deadline = time.monotonic() + timeout
    while port in udp_ports_bound():
        if time.monotonic() > deadline:
            raise TimeoutError(f"UDP port {port} still bound after {timeout} s")
        time.sleep(0.01)


# --------------------------------------------------------------------------
# Process figures (from /proc)


def _status_kib(pid: int, key: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def vm_rss_kib(pid: int) -> int:
    """Resident set size now, in KiB."""
    return _status_kib(pid, "VmRSS")


def vm_hwm_kib(pid: int) -> int:
    """Peak resident set size so far, in KiB."""
    return _status_kib(pid, "VmHWM")


def thread_cpu_seconds(pid: int, thread_name: str) -> float:
    """utime + stime of the threads of `pid` called `thread_name`, in seconds
    (10 ms steps). The kernel keeps only the first 15 characters of a thread
    name ("quorvel-receiver" reads "quorvel-receive"); so does the match."""
    thread_name = thread_name[:15]
    ticks = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            stat = (task / "stat").read_text()
        except FileNotFoundError:
            continue  # the thread ended meanwhile
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if name == thread_name:
            fields = stat[stat.rindex(")") + 2:].split()
            ticks += int(fields[11]) + int(fields[12])  # utime, stime (fields 14, 15 of stat)
    return ticks / os.sysconf("SC_CLK_TCK")


# --------------------------------------------------------------------------
# Analysis


def rms(x: np.ndarray) -> float:
    x = np.asarray(x, dtype=np.float64)
    return float(np.sqrt(np.mean(x * x))) if len(x) else 0.0


def peak(x: np.ndarray) -> float:
    return float(np.max(np.abs(x))) if len(x) else 0.0


def _fft_size(n: int) -> int:
    """The least 2^a·3^b·5^c of at least `n`: a length the FFT factors into
    small steps, so a minute of sound need not be padded to the next power
    of two."""
    best = 1 << max(0, int(n - 1).bit_length())
    p5 = 1
    while p5 < best:
        p35 = p5
        while p35 < best:
            m = p35
            while m < n:
                m *= 2
            best = min(best, m)
            p35 *= 3
        p5 *= 5
    return best


def dominant_frequency(x: np.ndarray, rate: int) -> float:
    """The frequency of the strongest spectral peak, in Hz.

    Hann window, FFT zero-padded to 4x the length (a long sound, whose bins
    are fine anyway, only to 2^20 points or its own length), then a parabola
    through the log magnitudes of the peak bin and its neighbours. For a
    clean tone of 0.5 s or more this lands well within 1 Hz.
    """
    x = np.asarray(x, dtype=np.float64)
    if len(x) < 16:
        raise ValueError("too few samples for a frequency")
    x = x - np.mean(x)
    n = _fft_size(max(len(x), min(len(x) * 4, 1 << 20)))
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), n))
    spectrum[0] = 0
    k = int(np.argmax(spectrum))
    if 0 < k < len(spectrum) - 1:
        a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-30)
        denom = a - 2 * b + c
        offset = 0.5 * (a - c) / denom if denom != 0 else 0.0
    else:
        offset = 0.0
    return (k + offset) * rate / n


def envelope(x: np.ndarray, rate: int, window_ms: float = 5.0) -> np.ndarray:
    """RMS of consecutive windows of `window_ms` (a trailing partial window
    is left out)."""
    w = max(1, int(rate * window_ms / 1000))
    n = len(x) // w
    if n == 0:
        return np.zeros(0)
    blocks = np.asarray(x[:n * w], dtype=np.float64).reshape(n, w)
    return np.sqrt(np.mean(blocks * blocks, axis=1))


def sound_span(x: np.ndarray, rate: int, threshold: float | None = None) -> tuple[int, int] | None:
    """(first, last + 1) sample index of the sound: samples whose magnitude
    exceeds `threshold` (default: a quarter of the peak). None for silence
    (peak under 1e-4)."""
    p = peak(x)
    if p < 1e-4:
        return None
    threshold = p / 4 if threshold is None else threshold
    loud = np.flatnonzero(np.abs(x) > threshold)
    return int(loud[0]), int(loud[-1]) + 1


@dataclasses.dataclass
class Gap:
    start_s: float   # from the start of the sound
    length_s: float
    at_s: float = 0.0  # from the start of the recording analysed
    # The longest stall of the machine seen at this moment, in ms, when the
    # gap was measured by MonitorCapture.analyse; None: no stall explains it.
    stall_ms: float | None = None


@dataclasses.dataclass
class PhaseStep:
    """A cut in a steady tone: its phase jumps (samples dropped, repeated or
    replaced) without the sound going away."""

    at_s: float      # where the deviation peaks, from the start of the recording analysed
    start_s: float   # the same moment from the start of the sound
    # The 1 ms mean of the instantaneous frequency there, less the tone's
    # median. For a cut of a few samples it is positive when the tone
    # skipped ahead and negative when it was held back; a larger one swings
    # both ways at the cut, and the sign is that of the larger swing.
    peak_hz: float
    # As for Gap: the longest stall of the machine seen at this moment, in
    # ms, when measured by MonitorCapture.analyse; None: no stall explains it.
    stall_ms: float | None = None


def _runs(flags: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(begins, ends) of the runs of True in `flags`, ends exclusive."""
    edges = np.diff(np.concatenate(([0], flags.view(np.int8), [0])))
    return np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)


def _loud_windows(x: np.ndarray, rate: int, window_ms: float,
                  ratio: float) -> tuple[np.ndarray, float, int, int] | None:
    """The window RMS of `envelope`, the typical window RMS of the sound (the
    median over the windows louder than a quarter of the loudest) and the
    first and last window at `ratio` of it or more; None for silence."""
    env = envelope(x, rate, window_ms)
    if len(env) == 0 or env.max() < 1e-4:
        return None
    typical = float(np.median(env[env > env.max() / 4]))
    loud = np.flatnonzero(env >= ratio * typical)
    return env, typical, int(loud[0]), int(loud[-1])


def _tone_span(x: np.ndarray, rate: int, window_ms: float = 5.0,
               ratio: float = 0.3) -> tuple[int, int] | None:
    """(first, last + 1) loud sample of the tone: like ``sound_span``, but
    only within the stretch of loud windows, so that a lone click before or
    after the tone does not stretch it over the silence between."""
    windows = _loud_windows(x, rate, window_ms, ratio)
    if windows is None:
        return None
    w = max(1, int(rate * window_ms / 1000))
    lo, hi = windows[2] * w, (windows[3] + 1) * w
    span = sound_span(x[lo:hi], rate)
    return None if span is None else (lo + span[0], lo + span[1])


def tone_envelope(x: np.ndarray, rate: int, hz: float) -> np.ndarray:
    """The amplitude of a tone of about `hz` at every sample, from the sample
    and its two neighbours: for A·sin(ωn + φ), x[n]² + ((x[n+1] − x[n−1]) /
    (2 sin ω))² is A² exactly. It does not dip at the zero crossings as |x|
    does, and it falls to nothing one sample into a dropout, where the
    magnitude of the analytic signal would not: its Hilbert part rings on
    from the dropout's edges, falling only as 1/t (some 3 % of the level
    2 ms into a hole in a 1 kHz tone, more at 440 Hz). A frequency off by
    half makes it ripple between 1 and 2 times the level, or between half
    and once: harmless for telling a tone from silence."""
    x = np.asarray(x, dtype=np.float64)
    if len(x) < 3:
        return np.abs(x)
    scale = 2 * max(np.sin(2 * np.pi * min(hz, rate / 4) / rate), 1e-3)
    slope = np.empty_like(x)
    slope[1:-1] = x[2:] - x[:-2]
    slope[0], slope[-1] = slope[1], slope[-2]
    return np.sqrt(x * x + (slope / scale) ** 2)


def _crossing_frequency(x: np.ndarray, rate: int) -> float:
    """A tone's frequency from its zero crossings: coarse (a dropout or a
    noisy crossing moves it by a little), but a sample's worth of work."""
    crossings = np.count_nonzero(np.diff(np.signbit(x)))
    return max(crossings * rate / (2 * max(len(x), 1)), 20.0)


def find_gaps(x: np.ndarray, rate: int, window_ms: float = 5.0, ratio: float = 0.3,
              floor: float = 0.01, min_ms: float = 3.0) -> list[Gap]:
    """Dropouts inside the tone, of either of two kinds:

    * silence: more than `min_ms` during which the tone's amplitude
      (``tone_envelope``) stays under `floor` of full scale. This is what an
      underrun or a lost stretch sounds like, and 3 ms of it is heard. For a
      tone so quiet that `floor` would be more than `ratio` of its typical
      amplitude, the limit is that instead.
    * a dip: a run of `window_ms` windows whose RMS falls under `ratio` times
      the typical window RMS of the sound (the median over the windows louder
      than a quarter of the loudest): a concealment that fades away, or a
      dropout under a noise floor, which silence alone would not catch.

    Both count; where they overlap or touch they are one gap. Only the tone
    is looked at, from the first to the last loud sample of its loud
    windows, so the silence before and after does not count, and neither
    does a lone click near the sound. Gap times count from the tone's first
    loud sample."""
    x = np.asarray(x, dtype=np.float64)
    windows = _loud_windows(x, rate, window_ms, ratio)
    span = _tone_span(x, rate, window_ms, ratio)
    if windows is None or span is None:
        return []
    env, typical, first_w, last_w = windows
    w = max(1, int(rate * window_ms / 1000))
    intervals = []

    begins, ends = _runs(env[first_w:last_w + 1] < ratio * typical)
    intervals += [((first_w + b) * w, (first_w + e) * w) for b, e in zip(begins, ends)]

    first, end = span
    tone = x[first:end]
    amplitude = tone_envelope(tone, rate, _crossing_frequency(tone, rate))
    limit = min(floor, ratio * float(np.median(amplitude[::16])))
    begins, ends = _runs(amplitude < limit)
    longer = (ends - begins) > min_ms * rate / 1000
    intervals += [(first + b, first + e) for b, e in zip(begins[longer], ends[longer])]

    merged: list[list[int]] = []
    for b, e in sorted(intervals):
        if merged and b <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], e)
        else:
            merged.append([b, e])
    return [Gap((b - first) / rate, (e - b) / rate, at_s=b / rate) for b, e in merged]


def analytic_signal(x: np.ndarray, block: int = 1 << 16, guard: int = 1 << 12) -> np.ndarray:
    """x + i·H(x), H the Hilbert transform, by the FFT in blocks of `block`
    samples that overlap by 2·`guard`, so a minute at 48 kHz needs no FFT of
    millions of points. Each block keeps only its middle, and its guards
    are faded in and out (half a Hann window): the FFT takes a block for
    one period of a loop, and an abrupt join there would ring into the
    middle as an abrupt edge does, while a smooth fade stays in its guard."""
    x = np.asarray(x, dtype=np.float64)
    step = block - 2 * guard
    count = max(1, -(-len(x) // step))
    padded = np.zeros(count * step + 2 * guard)
    padded[guard:guard + len(x)] = x
    fade = np.ones(block)
    fade[:guard] = np.sin(np.linspace(0, np.pi / 2, guard, endpoint=False)) ** 2
    fade[block - guard:] = fade[guard - 1::-1]
    # The positive frequencies doubled, the negative ones left out (ifft's
    # zero padding): the spectrum of the analytic signal.
    gain = np.full(block // 2 + 1, 2.0)
    gain[0] = gain[-1] = 1
    out = np.empty(count * step, dtype=np.complex128)
    for k in range(count):
        spectrum = np.fft.rfft(padded[k * step:k * step + block] * fade) * gain
        out[k * step:(k + 1) * step] = np.fft.ifft(spectrum, block)[guard:guard + step]
    return out[:len(x)]


def instantaneous_frequency(x: np.ndarray, rate: int, smooth_ms: float = 1.0) -> np.ndarray:
    """The analytic signal's phase advance in Hz, averaged over `smooth_ms`:
    element i is the mean over samples i to i + W (W = `smooth_ms` of
    samples), so it belongs to sample i + W/2; len(x) - W elements."""
    z = analytic_signal(x)
    advance = np.angle(z[1:] * np.conj(z[:-1]))
    w = max(1, round(rate * smooth_ms / 1000))
    total = np.concatenate(([0.0], np.cumsum(advance)))
    return (total[w:] - total[:-w]) * (rate / (2 * np.pi * w))


def find_phase_steps(x: np.ndarray, rate: int, gaps: list[Gap] | None = None,
                     smooth_ms: float = 1.0, ratio: float = 0.015, floor_hz: float = 5.0,
                     edge_ms: float = 20.0) -> list[PhaseStep]:
    """Cuts in a steady tone: where its instantaneous frequency, averaged
    over `smooth_ms`, leaves the median of the tone by more than `ratio` of
    it (and more than `floor_hz`). Each run of such samples is one step,
    reported where it leaves the median most.

    A cut of k samples moves the phase by 2π·f·k/rate, which the 1 ms mean
    shows as f·k/(rate · 1 ms): 2.1 % of the tone's frequency for a single
    sample at 48 kHz (2.3 % at 44.1 kHz, 1.9 % at the least favourable
    point of the wave). The limit is therefore a share of the frequency, so
    that a 440 Hz tone is held to the same cut as a 1 kHz one: 1.5 %, 15 Hz
    at 1 kHz and 6.6 Hz at 440 Hz. Under it stay the drift controller's
    glide (its correction is at most 0.5 %) and the wobble Opus leaves in a
    pure tone (up to 2 Hz); the floor keeps that wobble from counting in a
    low tone. The mean is over 1 ms at any frequency: the analytic signal
    has a phase at every sample, so a whole period (2.3 ms at 440 Hz) gains
    nothing, while each doubling of the average halves what a cut shows.

    Not looked at: the first and last `edge_ms` of the tone, and `gaps`
    (``find_gaps`` of `x` when None) with `edge_ms` on either side. An
    abrupt edge rings in the Hilbert transform, falling only as 1/t: in a
    440 Hz tone it still moves the 1 ms mean by 6 Hz 5 ms away and by 1.7 Hz
    20 ms away (a 1 kHz tone's ring the mean over one period cancels). So a
    dropout is reported as the gap it is, not as cuts at its edges; and
    over-limit runs less than `edge_ms` apart, the ringing on either side of
    one cut, are one step."""
    x = np.asarray(x, dtype=np.float64)
    span = _tone_span(x, rate)
    if span is None:
        return []
    if gaps is None:
        gaps = find_gaps(x, rate)
    first, end = span
    w = max(1, round(rate * smooth_ms / 1000))
    edge = round(edge_ms * rate / 1000)
    freq = instantaneous_frequency(x[first:end], rate, smooth_ms)
    # freq[i] averages samples first + i to first + i + w.
    usable = np.zeros(len(freq), dtype=bool)
    usable[edge:max(edge, len(freq) - edge)] = True
    for gap in gaps:
        b = round(gap.at_s * rate) - edge - first
        e = round((gap.at_s + gap.length_s) * rate) + edge - first
        usable[max(0, b - w):max(0, e)] = False
    if not usable.any():
        return []
    median = float(np.median(freq[usable][::16]))
    deviation = freq - median
    limit = max(ratio * median, floor_hz)
    begins, ends = _runs(usable & (np.abs(deviation) > limit))
    apart = np.flatnonzero(begins[1:] - ends[:-1] >= edge) + 1
    begins = begins[np.concatenate(([0], apart))] if len(begins) else begins
    ends = ends[np.concatenate((apart - 1, [len(ends) - 1]))] if len(ends) else ends
    steps = []
    for b, e in zip(begins, ends):
        k = b + int(np.argmax(np.abs(deviation[b:e])))
        at = first + k + w / 2
        steps.append(PhaseStep(at / rate, (at - first) / rate, float(deviation[k])))
    return steps


@dataclasses.dataclass
class ToneReport:
    frequency: float   # Hz, over the middle of the sound
    rms: float         # over the middle of the sound
    peak: float        # over the middle of the sound
    # Seconds from the first to the last loud sample; from
    # MonitorCapture.analyse, less the gaps that stalls of the machine
    # explain (see `lasts`).
    duration: float
    start_s: float     # where the sound starts in the recording
    # Dropouts (find_gaps) and cuts (find_phase_steps) inside the sound.
    gaps: list[Gap]
    explained_s: float = 0.0  # the length of the gaps left out of `duration`
    phase_steps: list[PhaseStep] = dataclasses.field(default_factory=list)

    def lasts(self, seconds: float, within: float) -> bool:
        """Whether the sound lasted `seconds`, to within `within`. What a
        stall of the machine held back mostly plays after it, but now and then
        it is lost instead (the gap then stands in its place and the sound is
        no longer): either way the sound lasted as long as sent, less at most
        the gaps that stalls explain."""
        return (abs(self.duration - seconds) < within
                or abs(self.duration + self.explained_s - seconds) < within)

    @property
    def unexplained_gaps(self) -> list[Gap]:
        """The gaps that no stall of the machine explains: all of them unless
        the report came from MonitorCapture.analyse."""
        return [g for g in self.gaps if g.stall_ms is None]

    @property
    def unexplained_phase_steps(self) -> list[PhaseStep]:
        """The phase steps that no stall of the machine explains, as
        ``unexplained_gaps``."""
        return [s for s in self.phase_steps if s.stall_ms is None]

    def __str__(self):
        def stall(ms: float | None) -> str:
            return "" if ms is None else f" (machine stalled {ms:.0f} ms)"
        gaps = ", ".join(f"{g.start_s:.3f}s+{g.length_s * 1000:.0f}ms{stall(g.stall_ms)}"
                         for g in self.gaps)
        steps = ", ".join(f"{s.start_s:.4f}s {s.peak_hz:+.1f}Hz{stall(s.stall_ms)}"
                          for s in self.phase_steps)
        return (f"{self.frequency:.2f} Hz, rms {self.rms:.3f}, peak {self.peak:.3f}, "
                f"{self.duration:.3f} s from {self.start_s:.3f} s, gaps [{gaps}], "
                f"phase steps [{steps}]")


def analyse_tone(x: np.ndarray, rate: int) -> ToneReport:
    """Measures one tone in a recording that may hold silence around it.
    Frequency and levels come from the middle 80 % of the sound, away from
    the onset and the end; dropouts from ``find_gaps``, cuts from
    ``find_phase_steps`` (away from those dropouts). Raises AssertionError
    for a silent recording."""
    x = np.asarray(x, dtype=np.float64)
    span = sound_span(x, rate)
    if span is None:
        raise AssertionError(f"silence: peak {peak(x):.6f} over {len(x) / rate:.2f} s")
    first, end = span
    cut = (end - first) // 10
    middle = x[first + cut:end - cut]
    gaps = find_gaps(x, rate)
    return ToneReport(frequency=dominant_frequency(middle, rate), rms=rms(middle),
                      peak=peak(middle), duration=(end - first) / rate, start_s=first / rate,
                      gaps=gaps, phase_steps=find_phase_steps(x, rate, gaps))


def tone_samples(hz: float, level: float, seconds: float, rate: int) -> np.ndarray:
    """The tone quorvel-phone makes, for comparisons."""
    t = np.arange(int(round(seconds * rate))) / rate
    return level * np.sin(2 * np.pi * hz * t)
