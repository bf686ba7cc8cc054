"""The mDNS responder of quorvel.exe --headless under Wine, as
python-zeroconf sees it from a second namespace across a veth pair (the lab
of tests/e2e/mdns_lab.py): the service resolves to the host side's address,
and a stop (Ctrl-C, as Wine delivers SIGINT) says goodbye; beside another
responder of the same host name on the same machine, with port 5353 shared,
it takes the next instance name.

Wine's sockets are opened by its wineserver and the interface list is read
by its device services, so these must run in the host side's namespace:
quorvel.exe gets a prefix of its own, made there.

Needs PULSE_SERVER, QUORVEL_WINDOWS_BIN_DIR and QUORVEL_BIN_DIR (the Linux
tree, for the Linux quorvel).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
from harness import require_pulse_server  # noqa: E402
from mdns_lab import HOST_ADDRESS, HOST_BIN, SERVICE_TYPE, MdnsLab, with_hostname  # noqa: E402

WINE64 = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
HOST_EXE = Path(os.environ.get("QUORVEL_WINDOWS_BIN_DIR", "build-windows")) / "quorvel.exe"
PORT = 47801
WAIT = 60  # seconds; a bound for "it happens", with Wine's start-up in it
# Two hosts that miss each other's answers take the name in turns, each
# announcing it within about a second of the other's claim.
STEADY_WAIT = 8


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


# Holds 5353 beside the responders, as Windows' DNS Client does, and takes
# the unicast datagrams sent there that reach it rather than them (the
# system hands each to one of the sharing sockets; Linux mostly to the one
# bound last, so it binds the port anew every few milliseconds). Of the
# multicast it hears, it reports each probe (a query with records to claim)
# and whether its first question asks for a unicast reply (QU).
DRAIN = """
import json, socket, time
def bind():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 5353))
    s.setblocking(False)
    return s
def report(data):
    if len(data) < 12 or data[2] & 0x80 or int.from_bytes(data[4:6], "big") == 0:
        return
    if int.from_bytes(data[8:10], "big") == 0:
        return  # a question, not a probe
    i = 12
    while data[i] != 0:
        i += 1 + data[i]
    qclass = int.from_bytes(data[i + 3:i + 5], "big")
    print(json.dumps({"probe": True, "qu": bool(qclass & 0x8000)}), flush=True)
def drain(s):
    while True:
        try:
            report(s.recvfrom(65536)[0])
        except BlockingIOError:
            return
held = bind()
print("bound", flush=True)
while True:
    fresh = bind()
    drain(held)
    held.close()
    held = fresh
    time.sleep(0.005)
    drain(held)
"""


def prepare_prefix(lab, env, hostname):
    """The prefix made in the host side's namespace under `hostname`, so that
    several programs can share its wineserver there."""
    subprocess.run(["ip", "netns", "exec", lab.host_ns, *with_hostname(hostname, [
        "sh", "-c", f"{WINE64} wineboot -i >/dev/null 2>&1; {WINESERVER} -w"])],
        env=env, check=True, timeout=300)


@pytest.mark.parametrize("first", ["linux", "windows"])
def test_two_hosts_of_one_name_sharing_the_port_take_distinct_names(wine_env, first):
    """quorvel.exe starts beside a responder that holds the same host name on
    the same machine (the Linux quorvel, or a second quorvel.exe), with a
    third program taking the port's unicast: its probes ask for multicast
    answers, which every socket on the port hears, so it takes the next
    name, and both stay as they are."""
    assert HOST_EXE.exists(), HOST_EXE
    with MdnsLab() as lab:
        prepare_prefix(lab, wine_env, "Lab_PC")
        browser = lab.start_peer("browse", SERVICE_TYPE)
        browser.wait_event(WAIT, event="ready")
        windows = [WINE64, str(HOST_EXE)]
        holder = lab.start_app(PORT, hostname="Lab_PC", env=wine_env,
                               program=windows if first == "windows" else (str(HOST_BIN),))
        held = f"quorvel on Lab_PC.{SERVICE_TYPE}"
        found = browser.wait_event(WAIT, event="added", name=held)
        assert found["port"] == PORT
        drain = lab.start_host_program([sys.executable, "-c", DRAIN])
        drain.wait_for(lambda line: line == "bound", WAIT)

        newcomer = lab.start_app(PORT + 1, hostname="Lab_PC", env=wine_env, program=windows)
        renamed = f"quorvel on Lab_PC (2).{SERVICE_TYPE}"
        found = browser.wait_event(WAIT, event="added", name=renamed)
        assert found["port"] == PORT + 1
        # A while for any flipping between the two to show.
        time.sleep(STEADY_WAIT)
        probes = [json.loads(line) for line in drain.lines_so_far() if line.startswith("{")]
        assert probes, "no probe heard"
        assert not any(probe["qu"] for probe in probes), probes
        ports = {held: PORT, renamed: PORT + 1}
        for line in browser.seen:
            event = json.loads(line)
            if event.get("event") in ("added", "updated", "removed"):
                assert event["name"] in ports, event
                assert event["event"] != "removed", event
                assert event["port"] == ports[event["name"]], event
        assert newcomer.interrupt(timeout=WAIT) == 0
        assert holder.interrupt(timeout=WAIT) == 0
