"""The host address probe inside network namespaces this test builds.

The probe runs in a namespace of its own, wired by veth pairs to the
namespace this test runs in, which plays the part of the router. The probe
must name the local address of the interface that carries the default route,
fall back to 127.0.0.1 where there is no route to the outside, and send
nothing while it looks.
"""
import itertools
import json
import os
import subprocess

import pytest

BIN_DIR = os.environ["QUORVEL_BIN_DIR"]
UNIT_TESTS = os.path.join(BIN_DIR, "tests", "unit_tests")
PROBE_TEST = "HostAddressInNamespace.*"

_names = itertools.count()


def run(*args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    assert result.returncode == 0, f"{' '.join(args)}: {result.stderr}"
    return result


class ProbeNamespace:
    """A namespace with only lo up and IPv6 off, so that nothing but the
    probe itself could put a packet on its links."""

    def __init__(self):
        self.number = next(_names)
        self.name = f"qprobe{os.getpid()}x{self.number}"
        self.links = []
        self.outer_links = []
        run("ip", "netns", "add", self.name)
        self.exec("sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1")
        self.exec("sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1")
        self.exec("ip", "link", "set", "lo", "up")

    def exec(self, *args, env=None):
        return run("ip", "netns", "exec", self.name, *args, env=env)

    def wire(self, subnet):
        """A veth pair: <subnet>.2/24 in the namespace, <subnet>.1/24 here."""
        index = len(self.links)
        # A namespace is torn down some time after its removal, and its veth
        # ends with it; names on this side are never reused for that reason.
        outer, inner = f"qo{self.number}x{index}", f"qi{index}"
        run("ip", "link", "add", outer, "type", "veth", "peer", "name", inner, "netns", self.name)
        self.outer_links.append(outer)
        run("sysctl", "-q", "-w", f"net.ipv6.conf.{outer}.disable_ipv6=1")
        run("ip", "addr", "add", f"{subnet}.1/24", "dev", outer)
        run("ip", "link", "set", outer, "up")
        self.exec("ip", "addr", "add", f"{subnet}.2/24", "dev", inner)
        self.exec("ip", "link", "set", inner, "up")
        self.links.append(inner)
        return inner

    def route_default_via(self, gateway):
        self.exec("ip", "route", "add", "default", "via", gateway)

    def sent_packets(self):
        stats = json.loads(self.exec("ip", "-s", "-j", "link", "show").stdout)
        return {link["ifname"]: link["stats64"]["tx"]["packets"] for link in stats}

    def probe(self, expected):
        env = dict(os.environ, QUORVEL_EXPECTED_HOST_ADDRESS=expected)
        result = subprocess.run(
            ["ip", "netns", "exec", self.name, UNIT_TESTS, f"--gtest_filter={PROBE_TEST}"],
            capture_output=True, text=True, env=env)
        assert result.returncode == 0, result.stdout + result.stderr
        # Ran and passed, not skipped.
        assert "[  PASSED  ] 1 test." in result.stdout, result.stdout
        assert "SKIPPED" not in result.stdout, result.stdout

    def remove(self):
        for outer in self.outer_links:
            subprocess.run(["ip", "link", "del", outer], check=False, capture_output=True)
        subprocess.run(["ip", "netns", "del", self.name], check=False)


@pytest.fixture
def namespace():
    ns = ProbeNamespace()
    yield ns
    ns.remove()


def probe_sends_nothing(ns, expected):
    before = ns.sent_packets()
    ns.probe(expected)
    assert ns.sent_packets() == before


def test_address_of_the_default_route(namespace):
    namespace.wire("10.91.7")
    namespace.route_default_via("10.91.7.1")
    probe_sends_nothing(namespace, "10.91.7.2")


def test_picks_the_interface_the_route_takes_not_the_first(namespace):
    namespace.wire("10.91.8")
    namespace.wire("10.92.9")
    namespace.route_default_via("10.92.9.1")
    probe_sends_nothing(namespace, "10.92.9.2")


def test_local_network_without_route_outside_falls_back(namespace):
    namespace.wire("10.91.10")
    probe_sends_nothing(namespace, "127.0.0.1")


def test_loopback_only_falls_back(namespace):
    probe_sends_nothing(namespace, "127.0.0.1")
