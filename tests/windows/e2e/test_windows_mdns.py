"""The mDNS responder of quorvel.exe --headless under Wine, as
python-zeroconf sees it from a second namespace across a veth pair (the lab
of tests/e2e/mdns_lab.py): the service resolves to the host side's address,
and a stop (Ctrl-C, as Wine delivers SIGINT) says goodbye.

Wine's sockets are opened by its wineserver and the interface list is read
by its device services, so these must run in the host side's namespace:
quorvel.exe gets a prefix of its own, made there.

Needs PULSE_SERVER and QUORVEL_WINDOWS_BIN_DIR.
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
from harness import require_pulse_server  # noqa: E402
from mdns_lab import HOST_ADDRESS, SERVICE_TYPE, MdnsLab  # noqa: E402

WINE64 = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
HOST_EXE = Path(os.environ.get("QUORVEL_WINDOWS_BIN_DIR", "build-windows")) / "quorvel.exe"
PORT = 47801
WAIT = 60  # seconds; a bound for "it happens", with Wine's start-up in it


@pytest.fixture
def wine_env():
    """A prefix of its own whose wineserver is ended afterwards."""
    prefix = tempfile.mkdtemp(prefix="quorvel-wine-mdns-")
    env = dict(os.environ, PULSE_SERVER=require_pulse_server(), WINEPREFIX=prefix,
               WINEDEBUG="-all")
    try:
        yield env
    finally:
        subprocess.run([WINESERVER, "-k"], env=env, check=False)
        shutil.rmtree(prefix, ignore_errors=True)


def test_zeroconf_resolves_the_windows_host_from_another_namespace(wine_env):
    assert HOST_EXE.exists(), HOST_EXE
    with MdnsLab() as lab:
        browser = lab.start_peer("browse", SERVICE_TYPE)
        browser.wait_event(WAIT, event="ready")
        # wineboot makes the prefix inside the namespaces, which starts the
        # wineserver there; quorvel.exe then takes the shell's place.
        under_wine = ["sh", "-c", '"$0" wineboot -i >/dev/null 2>&1 && exec "$0" "$@"', WINE64,
                      str(HOST_EXE)]
        app = lab.start_app(PORT, hostname="Lab_PC", env=wine_env, program=under_wine)
        found = browser.wait_event(WAIT, event="added", name=f"quorvel on Lab_PC.{SERVICE_TYPE}")
        assert found["server"] == "quorvel-Lab-PC.local."
        assert found["port"] == PORT
        assert found["txt"] == ["v=1", "proto=udp"]
        assert found["ipv4"] == [HOST_ADDRESS]
        assert set(found["ipv6"]) <= set(lab.host_ipv6_addresses())

        assert app.interrupt(timeout=WAIT) == 0
        browser.wait_event(WAIT, event="removed", name=f"quorvel on Lab_PC.{SERVICE_TYPE}")
