"""Hostile input on the WiFi port: random datagrams of every length the
network can carry, as fast as one sender manages. The run must live through
it without growing, and play the next real phone's tone as if nothing had
happened."""
import os
import random
import socket
import time

import pytest

import harness
from harness import CABLE_INPUT

MAX_DATAGRAM = 65507  # the largest UDP payload over IPv4
FLOOD_SECONDS = 3.0
# A deeper playout buffer than the default, so that a busy test machine does
# not put dropouts into the tone that follows the flood.
LATENCY_MS = 100


@pytest.fixture(scope="module", autouse=True)
def pulse():
    harness.require_pulse_server()


def flood(port, seconds, on_tick=None):
    """Sends random datagrams of every length from 0 to 65507, in random
    order, over and over, for `seconds`, and at least until every length has
    gone out once. Returns the count sent."""
    rng = random.Random(1234)
    pool = memoryview(os.urandom(2 * MAX_DATAGRAM))
    lengths = list(range(MAX_DATAGRAM + 1))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent, covered = 0, set()  # the count, and the lengths sent so far
    end = time.monotonic() + seconds
    next_tick = time.monotonic() + 0.25
    try:
        while time.monotonic() < end or len(covered) <= MAX_DATAGRAM:
            rng.shuffle(lengths)
            for n in lengths:
                start = rng.randrange(MAX_DATAGRAM)
                try:
                    sock.sendto(pool[start:start + n], ("127.0.0.1", port))
                except OSError:
                    pass  # a full socket buffer: go on
                sent += 1
                covered.add(n)
                if sent % 256 == 0:
                    now = time.monotonic()
                    if now >= end and len(covered) > MAX_DATAGRAM:
                        break
                    if on_tick and now >= next_tick:
                        on_tick()
                        next_tick = now + 0.25
    finally:
        sock.close()
    return sent


def test_random_datagrams_do_not_harm_the_run():
    with harness.MonitorCapture(CABLE_INPUT) as capture, \
            harness.Host(latency_ms=LATENCY_MS) as host:
        host.wait_ready()
        # Memory with one real tone through: decoder, buffers and stream warm.
        harness.run_phone("--duration", 0.5, "--quiet")
        rss = []
        flood(harness.DEFAULT_PORT, FLOOD_SECONDS,
              on_tick=lambda: rss.append(harness.vm_rss_kib(host.pid)))
        assert host.running(), host.stderr_text()

        host.wait_drained(capture)  # what the flood queued plays out (at most the cut-back limit)
        mark = capture.frames_recorded()
        harness.run_phone("--tone", 1234, "--duration", 1.5, "--quiet")
        host.wait_drained(capture)
        assert host.running(), host.stderr_text()
        assert host.stop() == 0, host.stderr_text()

    assert "receiver-error" not in host.names(), host.payloads("receiver-error")
    # Random frame numbers never reach the decoder (the datagram fuzzer feeds
    # it random payloads) nor move the run's numbering: the phone's whole
    # tone below is heard.
    # Flat memory: nothing kept per datagram. The bound is loose on purpose.
    assert len(rss) >= 4
    assert max(rss) - rss[0] < 8 * 1024, rss

    report = capture.analyse(since=mark)
    assert abs(report.frequency - 1234) < 2, report
    assert report.lasts(1.5, within=0.025), report
    assert report.unexplained_gaps == [], report
    assert report.unexplained_phase_steps == [], report
