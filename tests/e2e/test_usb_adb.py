"""The USB run against Debian's real adb, with no phone attached: the reverse
forwarding fails and the run reports adb's own message.

adb starts its server on first use; it runs in this test's private network
namespace with a temporary HOME, and every test stops it again (adb
kill-server, then a check that no adb process of this namespace is left).
"""
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

import harness

ADB = shutil.which("adb") or "/usr/bin/adb"


@pytest.fixture(scope="module", autouse=True)
def private_namespace():
    # adb's server and the clean-up below must only ever see this test's own
    # network namespace.
    if os.environ.get("QUORVEL_NETNS") != "1":
        pytest.skip("runs only inside tests/netns-run")
    harness.require_pulse_server()


def adb_processes_here() -> list[int]:
    """adb processes in this network namespace (so never anybody else's)."""
    here = os.stat("/proc/self/ns/net").st_ino
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if (entry / "comm").read_text().strip() == "adb" and \
                    os.stat(entry / "ns" / "net").st_ino == here:
                found.append(int(entry.name))
        except OSError:
            continue
    return found


@pytest.fixture
def adb_home(tmp_path):
    """A temporary HOME for adb (its keys and settings); the server that adb
    starts is stopped afterwards."""
    home = tmp_path / "home"
    home.mkdir()
    yield home
    subprocess.run([ADB, "kill-server"], env={**os.environ, "HOME": str(home)},
                   capture_output=True, timeout=30)
    deadline = time.monotonic() + 10
    while adb_processes_here() and time.monotonic() < deadline:
        time.sleep(0.05)
    left = adb_processes_here()
    for pid in left:  # ours: nothing else runs in this namespace
        os.kill(pid, signal.SIGKILL)
    assert left == [], f"adb kill-server left adb running: {left}"


@pytest.mark.skipif(not Path(ADB).exists(), reason="Debian's adb is not installed")
@pytest.mark.parametrize("where", ["on PATH", "only in the SDK folder"])
def test_without_a_phone_the_forwarding_fails_with_adbs_message(adb_home, tmp_path, where):
    env = {**os.environ, "HOME": str(adb_home)}
    log = tmp_path / "sdk-adb.log"
    if where != "on PATH":
        # Nothing called adb on the search path: the SDK's place under HOME
        # is the one left. There, a wrapper notes that it ran and hands over
        # to the real adb.
        sdk = adb_home / "Android" / "Sdk" / "platform-tools"
        sdk.mkdir(parents=True)
        (sdk / "adb").write_text(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{log}'\n"
                                 f"exec '{ADB}' \"$@\"\n")
        (sdk / "adb").chmod(0o755)
        empty = tmp_path / "empty-bin"
        empty.mkdir()
        env["PATH"] = str(empty)
    with harness.Host(device="cable in", usb=True, env=env) as host:
        worker_status = host.wait_for("receiver-status", timeout=10).payload
        error = host.wait_for("receiver-error", timeout=60).payload
        assert host.wait_exit() == 1, host.stderr_text()
    advice = "Connect the phone by USB and allow USB debugging — adb reverse failed: "
    assert error.startswith(advice), error
    message = error.removeprefix(advice)
    assert message == message.strip() and message, error
    assert "no devices/emulators found" in message, error
    # No listener came up, so neither transport text was sent.
    assert host.payloads("receiver-status") == [worker_status]
    assert host.names().count("receiver-error") == 1
    if where != "on PATH":
        port = host.port
        assert log.read_text().splitlines() == [f"reverse tcp:{port} tcp:{port}"]
