"""What a USB run tells the user: adb's failures in plain words, with adb's
own text after them, and the waiting for a phone on the cable.

A stand-in adb first on PATH answers `adb reverse` with adb's real texts
(Debian's adb gives the first with no phone; the others are adb's own words
for an unauthorized phone and for two); quorvel-phone --usb connects where
adb reverse would deliver the phone.
"""
import os
import shlex
import time
from pathlib import Path

import pytest

import harness

PORT = harness.DEFAULT_PORT
GONE = f"USB · phone gone · USB · waiting for phone on tcp {PORT} (adb reverse) ..."
UNAUTHORIZED = ("adb: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
                "Try 'adb kill-server' if that seems wrong.\n"
                "Otherwise check for a confirmation dialog on your device.")
USB_WAITING = {"code": "usb-waiting",
               "text": "Waiting for the phone on the USB cable — start streaming in the phone app"}


@pytest.fixture(scope="module", autouse=True)
def pulse():
    harness.require_pulse_server()


def stand_in_adb(root: Path, reverse_stderr: str | None = None) -> dict:
    """An adb first on PATH that answers `reverse tcp:...` with
    `reverse_stderr` and exit 1 (or succeeds), and every other call with 0."""
    bin_dir = root / "bin"
    bin_dir.mkdir()
    script = "#!/bin/sh\n"
    if reverse_stderr is not None:
        script += (f'[ "$1" = reverse ] && [ "$2" != --remove ] && '
                   f"{{ printf '%s\\n' {shlex.quote(reverse_stderr)} >&2; exit 1; }}\n")
    script += "exit 0\n"
    (bin_dir / "adb").write_text(script)
    (bin_dir / "adb").chmod(0o755)
    return {**os.environ, "PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
            "HOME": str(root)}


@pytest.mark.parametrize("adb_says, advice", [
    ("adb: error: no devices/emulators found", "Connect the phone by USB and allow USB debugging"),
    (UNAUTHORIZED, "Accept the USB debugging prompt on the phone"),
    ("adb: more than one device/emulator", "More than one device is connected — unplug the others"),
])
def test_adbs_failures_say_what_to_do_then_what_adb_said(tmp_path, adb_says, advice):
    with harness.Host(device="cable in", usb=True, env=stand_in_adb(tmp_path, adb_says)) as host:
        error = host.wait_for("receiver-error", timeout=10).payload
        assert host.wait_exit() == 1, host.stderr_text()
    assert error == f"{advice} — adb reverse failed: {adb_says}"


def test_without_adb_the_error_says_where_to_get_it(tmp_path):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    env = {**os.environ, "PATH": str(empty), "HOME": str(tmp_path)}
    with harness.Host(device="cable in", usb=True, env=env) as host:
        error = host.wait_for("receiver-error", timeout=10).payload
        assert host.wait_exit() == 1, host.stderr_text()
    assert error == (
        "adb was not found — install it (Debian and Ubuntu: the adb package) or Android SDK "
        "Platform-Tools from https://developer.android.com/tools/releases/platform-tools, or put "
        "adb on the PATH — could not run adb (adb); is USB debugging set up? No such file or "
        "directory (os error 2)")


def test_the_usb_run_waits_for_the_phone_again_when_it_leaves(tmp_path):
    with harness.Host(device="cable in", usb=True, env=stand_in_adb(tmp_path)) as host:
        host.wait_for("receiver-status", lambda s: "waiting for phone" in s, timeout=10)
        began = time.monotonic()
        assert host.wait_for("receiver-hint", timeout=4).payload == USB_WAITING
        print(f"[ measure ] USB waiting hint after {time.monotonic() - began:.1f} s")
        harness.run_phone("--usb", "--tone", "500", "--duration", "1.5")
        assert host.wait_for("receiver-status", lambda s: s == GONE, timeout=5)
        hints = host.payloads("receiver-hint")
        assert hints == [USB_WAITING, {"code": "clear", "text": ""}], hints
        # The phone has gone: 3 s on the waiting shows again.
        assert host.wait_for("receiver-hint", timeout=4.5).payload == USB_WAITING
        assert host.stop() == 0
    assert host.payloads("receiver-hint")[-1] == {"code": "clear", "text": ""}
