"""quorvel.exe under Wine when its stream is invalidated while it plays:
the sound server drops Wine's stream (as Windows drops every stream of an
endpoint whose format the user changed in Sound settings), WASAPI answers
AUDCLNT_E_DEVICE_INVALIDATED, and the host opens the stream again on the
same endpoint (or the default one, when the user chose "Default output"):
the run goes on and the tone is heard after the drop.

Needs WINEPREFIX (a prefix made by wineboot), PULSE_SERVER, QUORVEL_BIN_DIR
(the Linux tree, for quorvel-phone) and QUORVEL_WINDOWS_BIN_DIR.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
import harness  # noqa: E402
from harness import CABLE_INPUT  # noqa: E402

WINE64 = "/usr/lib/wine/wine64"
WINDOWS_BIN_DIR = Path(os.environ.get("QUORVEL_WINDOWS_BIN_DIR", "build-windows"))
HOST_EXE = WINDOWS_BIN_DIR / "quorvel.exe"
LATENCY_MS = 200


@pytest.fixture(scope="module", autouse=True)
def wine():
    harness.require_pulse_server()
    assert os.environ.get("WINEPREFIX"), "WINEPREFIX names no prefix"
    assert HOST_EXE.exists(), HOST_EXE


def windows_host(**kwargs) -> harness.Host:
    host = harness.Host(**kwargs)
    host.args = [WINE64, str(HOST_EXE)] + host.args[1:]
    return host


def streams_on(sink_name: str) -> list[int]:
    """The sound server's playback streams into the sink, by index."""
    sinks = subprocess.run(["pactl", "list", "short", "sinks"], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    index = next(line.split("\t")[0] for line in sinks if line.split("\t")[1] == sink_name)
    inputs = subprocess.run(["pactl", "list", "short", "sink-inputs"], capture_output=True,
                            text=True, check=True).stdout.splitlines()
    return [int(line.split("\t")[0]) for line in inputs if line.split("\t")[1] == index]


def kill_stream(index: int):
    """Ends a playback stream as the server would on its own (pactl has no
    such command; the server's command line does)."""
    path = Path(tempfile.mkdtemp(prefix="quorvel-cli-")) / "cli"
    module = subprocess.run(["pactl", "load-module", "module-cli-protocol-unix",
                             f"socket={path}"], capture_output=True, text=True, check=True)
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as cli:
            cli.connect(str(path))
            cli.sendall(f"kill-sink-input {index}\n".encode())
            cli.shutdown(socket.SHUT_WR)
            answer = b""
            while chunk := cli.recv(4096):
                answer += chunk
        assert b"Failed" not in answer and b"Unknown" not in answer, answer
    finally:
        subprocess.run(["pactl", "unload-module", module.stdout.strip()], check=True)
        shutil.rmtree(path.parent, ignore_errors=True)


def wait_for_stream(sink_name: str, other_than: set[int], timeout: float) -> int:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        fresh = [s for s in streams_on(sink_name) if s not in other_than]
        if fresh:
            return fresh[0]
        time.sleep(0.05)
    raise AssertionError(f"no stream into {sink_name} within {timeout} s")


# The cable chosen by name is opened again as itself; "Default output" (no
# --device; the cable is the server's default sink) on the default of the
# moment, with the default device watched.
@pytest.mark.parametrize("device", ["cable", None], ids=["chosen", "default"])
def test_a_dropped_stream_is_opened_again_and_plays_on(device):
    # A stream of an earlier host may not have gone yet.
    earlier = set(streams_on(CABLE_INPUT.name))
    with harness.MonitorCapture(CABLE_INPUT) as capture, \
            windows_host(device=device, latency_ms=LATENCY_MS) as host:
        host.wait_ready(timeout=60)
        first = wait_for_stream(CABLE_INPUT.name, earlier, timeout=10)
        phone = harness.start_phone("--tone", 1000, "--level", 0.5, "--duration", 5, "--quiet")
        time.sleep(1.5)
        kill_stream(first)
        dropped_at = capture.frames_recorded()
        second = wait_for_stream(CABLE_INPUT.name, earlier | {first}, timeout=5)
        reopened_at = capture.frames_recorded()
        assert phone.wait(timeout=60) == 0, phone.stderr.read()
        host.wait_drained(capture, timeout=30)
        running = host.running()
        errors = host.payloads("receiver-error")
        stderr = host.stderr_text()
        host.kill()
    assert second != first
    assert running
    assert errors == []
    assert "stream error" not in stderr, stderr
    # What was played on the stream opened again: the tone at its level.
    report = capture.analyse(since=reopened_at)
    assert abs(report.frequency - 1000) < 2, report
    assert abs(report.peak - 0.5) < 0.05 * 0.5 + 2 / 32768, report
    print(f"reopened {(reopened_at - dropped_at) / CABLE_INPUT.rate * 1000:.0f} ms "
          f"after the drop (as the recording saw it)")


def test_a_device_that_goes_is_not_opened_again():
    module = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=doomed_win",
                             "sink_properties=device.description=Doomed"], capture_output=True,
                            text=True, check=True).stdout.strip()
    unloaded = False
    try:
        with windows_host(device="Doomed", latency_ms=LATENCY_MS) as host:
            host.wait_ready(timeout=60)
            wait_for_stream("doomed_win", set(), timeout=10)
            phone = harness.start_phone("--tone", 1000, "--level", 0.5, "--duration", 5,
                                        "--quiet")
            time.sleep(1.0)
            subprocess.run(["pactl", "unload-module", module], check=True)
            unloaded = True
            error = host.wait_for("receiver-error", timeout=30).payload
            code = host.wait_exit(timeout=30)
            phone.kill()
            phone.wait()
    finally:
        if not unloaded:
            subprocess.run(["pactl", "unload-module", module], check=False)
    assert error == ("The requested device is no longer available. For example, it has been "
                     "unplugged.")
    assert code == 1
