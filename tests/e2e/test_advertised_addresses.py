"""Every address the announcement publishes reaches the listening host.

The host runs in WiFi mode in one namespace of an MdnsLab; python-zeroconf
resolves its service from the other, and quorvel-phone, also in the browser
namespace, plays a tone of its own pitch to each address the resolve gave
(IPv4 and the link-local IPv6 one, with the browser's interface as its
scope). Each tone must come out of the sink.
"""
import json
import os
import time

from harness import CABLE_INPUT, PHONE_BIN, MonitorCapture, analyse_tone, require_pulse_server
from mdns_lab import HOST_ADDRESS, SERVICE_TYPE, MdnsLab

PORT = 47801
WAIT = 20  # seconds; a bound for "it happens", not a speed goal
TONE_SECONDS = 1.0


def wait_link_local_ready(lab):
    """The host side's link-local address once duplicate address detection
    is over (a tentative address takes no traffic)."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        out = lab.exec(lab.host_ns, "ip", "-6", "-o", "addr", "show", "dev", lab.host_link,
                       "scope", "link").stdout
        if out and "tentative" not in out:
            return out.split()[3].split("/")[0]
        time.sleep(0.1)
    raise TimeoutError("no usable link-local address on the host side")


def resolved_with_ipv6(browser):
    def has_ipv6(line):
        try:
            event = json.loads(line)
        except ValueError:
            return False
        return event.get("event") in ("added", "updated") and bool(event.get("ipv6"))
    for line in browser.seen:
        if has_ipv6(line):
            return json.loads(line)
    return json.loads(browser.wait_for(has_ipv6, WAIT))


def test_a_tone_sent_to_each_advertised_address_is_heard():
    env = dict(os.environ, PULSE_SERVER=require_pulse_server())
    with MdnsLab() as lab, MonitorCapture(CABLE_INPUT) as capture:
        link_local = wait_link_local_ready(lab)
        browser = lab.start_peer("browse", SERVICE_TYPE)
        browser.wait_event(WAIT, event="ready")
        app = lab.start_app(PORT, hostname="Lab_PC", env=env)
        app.wait_for(lambda line: "receiver-status" in line, WAIT)

        found = resolved_with_ipv6(browser)
        assert found["ipv4"] == [HOST_ADDRESS]
        assert link_local in found["ipv6"]
        destinations = found["ipv4"] + [
            f"{a}%{lab.browser_link}" if a.startswith("fe80:") else a for a in found["ipv6"]]

        heard = {}
        for index, destination in enumerate(destinations):
            pitch = 440 + 220 * index
            mark = capture.frames_recorded()
            # Each tone carries sequence numbers of its own, as a phone that
            # started anew would.
            lab.exec(lab.browser_ns, str(PHONE_BIN), "--host", destination, "--port", str(PORT),
                     "--tone", str(pitch), "--duration", str(TONE_SECONDS),
                     "--start-seq", str(100_000 * index), "--quiet")
            time.sleep(0.5)  # the playout buffer drains into the sink
            segment = capture.snapshot()[mark:, 0]
            report = analyse_tone(segment, CABLE_INPUT.rate)
            heard[destination] = report
            assert abs(report.frequency - pitch) < 5, f"{destination}: {report}"
            assert report.duration > 0.8 * TONE_SECONDS, f"{destination}: {report}"
        print("\n" + "\n".join(f"{d}: {r}" for d, r in heard.items()))
        assert app.interrupt(timeout=WAIT) == 0
