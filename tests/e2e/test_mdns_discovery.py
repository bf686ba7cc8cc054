"""The service announcement as independent browsers on the local network see
it: python-zeroconf and avahi, in a namespace of their own, across a veth
pair from the responder (see mdns_lab.py).

Timeouts below are generous bounds for "it happens", not speed goals; the
time discovery took is printed (run pytest with -s to see it).
"""
import os
import sys
import time

import pytest

from harness import require_pulse_server
from mdns_lab import (BROWSER_ADDRESS, HOST_ADDRESS, SERVICE_TYPE, MdnsLab, avahi_unescape)

PORT = 47801
WAIT = 20  # seconds; far beyond what any of this takes


@pytest.fixture
def lab():
    with MdnsLab() as lab:
        yield lab


def wait_resolved(browser, instance, timeout=WAIT):
    return browser.wait_event(timeout, event="added", name=f"{instance}.{SERVICE_TYPE}")


@pytest.mark.parametrize("computer_name, host_name", [
    ("Lab_PC", "quorvel-Lab-PC.local."),
    ("Büro", "quorvel-B-ro.local."),
    ("Studio9", "quorvel-Studio9.local."),
])
def test_zeroconf_resolves_the_service_and_sees_it_leave(lab, computer_name, host_name):
    browser = lab.start_peer("browse", SERVICE_TYPE)
    browser.wait_event(WAIT, event="ready")

    started = time.monotonic()
    announcer = lab.start_announcer(PORT, hostname=computer_name)
    found = wait_resolved(browser, f"quorvel on {computer_name}")
    took = time.monotonic() - started
    print(f"\nzeroconf discovery of 'quorvel on {computer_name}': {took:.3f} s from start")

    assert found["server"] == host_name
    assert found["port"] == PORT
    assert found["txt"] == ["v=1", "proto=udp"]
    assert found["ipv4"] == [HOST_ADDRESS]
    # AAAA records carry the host side's IPv6 addresses, if it has any yet
    # (the link-local one appears after duplicate address detection).
    assert set(found["ipv6"]) <= set(lab.host_ipv6_addresses())

    stopping = time.monotonic()
    assert announcer.interrupt() == 0
    browser.wait_event(WAIT, event="removed", name=f"quorvel on {computer_name}.{SERVICE_TYPE}")
    print(f"removal seen by the browser {time.monotonic() - stopping:.3f} s after the stop signal")


@pytest.mark.parametrize("computer_name, host_name", [
    ("Lab_PC", "quorvel-Lab-PC.local"),
    # A dot inside the instance label stays part of that one label.
    ("desk.example.com", "quorvel-desk-example-com.local"),
])
def test_avahi_resolves_the_service_and_sees_it_leave(lab, computer_name, host_name):
    env = lab.start_avahi()
    browse = lab.start_avahi_browse(env)
    started = time.monotonic()
    announcer = lab.start_announcer(PORT, hostname=computer_name)

    resolved = browse.wait_for(lambda line: line.startswith("=;"), WAIT)
    print(f"\navahi discovery: {time.monotonic() - started:.3f} s from start")
    fields = resolved.split(";")
    # =;interface;protocol;name;type;domain;host;address;port;txt
    assert fields[2] == "IPv4"
    assert avahi_unescape(fields[3]) == f"quorvel on {computer_name}"
    assert fields[4] == "_quorvel._tcp"
    assert fields[5] == "local"
    assert fields[6] == host_name
    assert fields[7] == HOST_ADDRESS
    assert fields[8] == str(PORT)
    # avahi prints the strings in its own order; zeroconf checks the order.
    assert sorted(fields[9].split(" ")) == sorted(['"v=1"', '"proto=udp"'])

    assert announcer.interrupt() == 0
    gone = browse.wait_for(lambda line: line.startswith("-;"), WAIT)
    assert avahi_unescape(gone.split(";")[3]) == f"quorvel on {computer_name}"


def test_an_instance_name_held_by_another_responder_makes_way(lab):
    holder = lab.start_peer("register", "quorvel on Lab_PC", SERVICE_TYPE, "peer.local.",
                            BROWSER_ADDRESS, "1234", keep_stdin=True)
    holder.wait_event(WAIT, event="registered")
    browser = lab.start_peer("browse", SERVICE_TYPE)
    browser.wait_event(WAIT, event="ready")

    announcer = lab.start_announcer(PORT, computer_name="Lab_PC")
    ours = wait_resolved(browser, "quorvel on Lab_PC (2)")
    assert ours["server"] == "quorvel-Lab-PC.local."
    assert ours["port"] == PORT
    assert ours["ipv4"] == [HOST_ADDRESS]
    # The first holder keeps what it had.
    theirs = wait_resolved(browser, "quorvel on Lab_PC")
    assert theirs["server"] == "peer.local."
    assert theirs["port"] == 1234
    assert theirs["ipv4"] == [BROWSER_ADDRESS]
    assert announcer.interrupt() == 0


def test_a_host_name_held_by_another_responder_makes_way(lab):
    # avahi defends its own host name against probes (python-zeroconf does
    # not answer probes for the host names of its services).
    env = lab.start_avahi(host_name="quorvel-Lab-PC")
    browse = lab.start_avahi_browse(env)
    announcer = lab.start_announcer(PORT, computer_name="Lab_PC")
    resolved = browse.wait_for(lambda line: line.startswith("=;"), WAIT)
    fields = resolved.split(";")
    assert avahi_unescape(fields[3]) == "quorvel on Lab_PC"
    assert fields[6] == "quorvel-Lab-PC-2.local"
    assert fields[7] == HOST_ADDRESS
    assert fields[8] == str(PORT)
    assert announcer.interrupt() == 0


def test_the_service_type_is_listed_for_browsers_that_ask_for_all_types(lab):
    announcer = lab.start_announcer(PORT, computer_name="Lab_PC")
    lister = lab.start_peer("service-types")
    assert lister.wait_event(WAIT, event="types")["types"] == [SERVICE_TYPE]
    assert announcer.interrupt() == 0


def test_a_plain_dns_resolver_gets_a_short_lived_unicast_answer(lab):
    lab.start_announcer(PORT, computer_name="Lab_PC")
    # The asker repeats its question every second until probing is over and
    # the answer comes.
    asker = lab.start_peer("legacy-query", "quorvel-Lab-PC.local.")
    reply = asker.wait_event(WAIT, event="reply")
    assert reply["is_response"]
    assert reply["questions"] == [["quorvel-Lab-PC.local.", 1]]
    a_records = [a for a in reply["answers"] if a["type"] == 1]
    assert [a["address"] for a in a_records] == [HOST_ADDRESS]
    for answer in reply["answers"]:
        assert answer["ttl"] <= 10
        assert not answer["unique"]  # no cache-flush bit for plain resolvers


def test_a_changed_address_reaches_the_browser(lab):
    browser = lab.start_peer("browse", SERVICE_TYPE)
    browser.wait_event(WAIT, event="ready")
    announcer = lab.start_announcer(PORT, computer_name="Lab_PC")
    first = wait_resolved(browser, "quorvel on Lab_PC")
    assert first["ipv4"] == [HOST_ADDRESS]

    # The new address first, kept when the old one goes (without
    # promote_secondaries the kernel would drop it along with the old).
    lab.exec(lab.host_ns, "sysctl", "-q", "-w", f"net.ipv4.conf.{lab.host_link}.promote_secondaries=1")
    lab.exec(lab.host_ns, "ip", "addr", "add", "10.99.0.11/24", "dev", lab.host_link)
    lab.exec(lab.host_ns, "ip", "addr", "del", f"{HOST_ADDRESS}/24", "dev", lab.host_link)
    lab.exec(lab.host_ns, "ip", "route", "replace", "224.0.0.0/4", "dev", lab.host_link)
    changed = browser.wait_event(WAIT, event="updated", ipv4=["10.99.0.11"])
    assert changed["server"] == "quorvel-Lab-PC.local."
    assert announcer.interrupt() == 0


def test_the_host_announces_while_it_listens_over_wifi(lab):
    env = dict(os.environ, PULSE_SERVER=require_pulse_server())
    browser = lab.start_peer("browse", SERVICE_TYPE)
    browser.wait_event(WAIT, event="ready")

    started = time.monotonic()
    app = lab.start_app(PORT, hostname="Lab_PC", env=env)
    found = wait_resolved(browser, "quorvel on Lab_PC")
    print(f"\nzeroconf discovery of the running host: {time.monotonic() - started:.3f} s from start")
    assert found["server"] == "quorvel-Lab-PC.local."
    assert found["port"] == PORT
    assert found["txt"] == ["v=1", "proto=udp"]
    assert found["ipv4"] == [HOST_ADDRESS]

    # Stopping releases the responder, which says goodbye.
    assert app.interrupt(timeout=WAIT) == 0
    browser.wait_event(WAIT, event="removed", name=f"quorvel on Lab_PC.{SERVICE_TYPE}")


# A program that holds 5353 on the responder's side, as avahi or a browser
# would, without answering anything.
HOLD_PORT = """
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 5353))
print("bound", flush=True)
while True:
    time.sleep(60)
"""


@pytest.mark.parametrize("port_shared", [False, True], ids=["alone", "shared"])
def test_probes_ask_for_unicast_replies_only_when_alone_on_the_port(lab, port_shared):
    # A unicast reply to a shared port reaches only one of its sockets,
    # perhaps not ours: then the questions ask for multicast replies.
    listener = lab.start_peer("probes")
    listener.wait_event(WAIT, event="ready")
    if port_shared:
        holder = lab.start_host_program([sys.executable, "-c", HOLD_PORT])
        holder.wait_for(lambda line: line == "bound", WAIT)
    lab.start_announcer(PORT, hostname="Lab_PC")
    probe = listener.wait_event(WAIT, event="probe")
    assert probe["name"] == f"quorvel on Lab_PC.{SERVICE_TYPE}"
    assert probe["qu"] is not port_shared
