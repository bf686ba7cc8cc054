"""quorvel-phone seals packets the way a paired phone must, checked by an
independent AES-256-GCM implementation (python3-cryptography).

The phone's datagrams are captured on loopback and opened with the key of a
link this test made; the frames inside must carry the tone that was asked
for, in order.
"""
import base64
import os

import numpy as np
import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import harness


def key_text(key: bytes) -> str:
    return base64.urlsafe_b64encode(key).decode().rstrip("=")


def link_for(port: int, key: bytes, host: str = "127.0.0.1") -> str:
    return f"quorvel://pair?h={host}&p={port}&k={key_text(key)}"


def open_packet(key: bytes, packet: bytes) -> bytes:
    return AESGCM(key).decrypt(packet[:12], packet[12:], None)


def test_sealed_pcm_opens_to_the_tone_in_order():
    key = os.urandom(32)
    rate, frame_samples = 16000, 320  # 20 ms frames
    with harness.UdpCollector() as peer:
        # Host and port come from the link alone.
        harness.run_phone("--link", link_for(peer.port, key), "--pcm", "--rate", rate,
                          "--tone", 1000, "--level", 0.5, "--duration", 0.5, "--quiet")
        packets = peer.settle()

    assert len(packets) == 25
    frames = [harness.parse_frame(open_packet(key, p)) for p in packets]
    assert all(len(p) == 12 + 8 + 2 * frame_samples + 16 for p in packets)
    assert [f.sequence for f in frames] == list(range(25))
    assert [f.position for f in frames] == [i * frame_samples for i in range(25)]
    # A fresh nonce for every packet.
    assert len({p[:12] for p in packets}) == len(packets)

    signal = np.concatenate([harness.pcm_samples(f.payload) for f in frames])
    expected = harness.tone_samples(1000, 0.5, 0.5, rate)
    assert len(signal) == len(expected)
    # 16-bit rounding is the only difference from the ideal tone.
    assert np.max(np.abs(signal - expected)) < 2 / 32768
    assert abs(harness.dominant_frequency(signal, rate) - 1000) < 2


def test_sealed_opus_frames_carry_the_header_in_the_plaintext():
    key = os.urandom(32)
    with harness.UdpCollector() as peer:
        harness.run_phone("--link", link_for(peer.port, key), "--start-seq", 4294967294,
                          "--duration", 0.1, "--quiet")
        packets = peer.settle()
    frames = [harness.parse_frame(open_packet(key, p)) for p in packets]
    # The sequence number wraps around after 2^32 - 1.
    assert [f.sequence for f in frames] == [4294967294, 4294967295, 0, 1, 2]
    # Each ciphertext is exactly as long as its frame: the sealing adds only
    # the 12-byte nonce and the 16-byte tag.
    assert all(len(p) == len(f.payload) + 8 + 28 for p, f in zip(packets, frames))
    assert all(len(f.payload) > 0 for f in frames)


def test_wrong_key_packets_do_not_open_with_the_link_key():
    key = os.urandom(32)
    with harness.UdpCollector() as peer:
        harness.run_phone("--link", link_for(peer.port, key), "--wrong-key", "--pcm",
                          "--duration", 0.1, "--quiet")
        packets = peer.settle()
    assert len(packets) == 5
    for packet in packets:
        with pytest.raises(InvalidTag):
            open_packet(key, packet)


def test_explicit_port_overrides_the_link():
    key = os.urandom(32)
    with harness.UdpCollector() as decoy, harness.UdpCollector() as peer:
        harness.run_phone("--link", link_for(decoy.port, key), "--port", peer.port, "--pcm",
                          "--duration", 0.1, "--quiet")
        packets = peer.settle()
        assert decoy.datagrams == []
    assert [harness.parse_frame(open_packet(key, p)).sequence for p in packets] == list(range(5))


GOOD_KEY = key_text(bytes(range(32)))


@pytest.mark.parametrize("link, complaint", [
    (f"http://pair?h=127.0.0.1&p=47801&k={GOOD_KEY}", 'begins with "quorvel://pair?"'),
    ("quorvel://pair?h=127.0.0.1&p=47801", "no key"),
    (f"quorvel://pair?p=47801&k={GOOD_KEY}", "no host"),
    (f"quorvel://pair?h=127.0.0.1&k={GOOD_KEY}", "no port"),
    (f"quorvel://pair?h=127.0.0.1&p=0&k={GOOD_KEY}", "not a port number"),
    (f"quorvel://pair?h=127.0.0.1&p=65536&k={GOOD_KEY}", "not a port number"),
    (f"quorvel://pair?h=127.0.0.1&p=47801&k={GOOD_KEY[:-1]}", "43 base64url characters"),
    (f"quorvel://pair?h=127.0.0.1&p=47801&k={GOOD_KEY}=", "43 base64url characters"),
    (f"quorvel://pair?h=127.0.0.1&p=47801&k={GOOD_KEY[:-1]}+", "outside base64url"),
    # "B" leaves a set bit among the two unused trailing bits.
    (f"quorvel://pair?h=127.0.0.1&p=47801&k={GOOD_KEY[:-1]}B", "canonical"),
    (f"quorvel://pair?h=127.0.0.1&h=127.0.0.2&p=47801&k={GOOD_KEY}", "'h' twice"),
    (f"quorvel://pair?h=127.0.0.1&p=47801&k={GOOD_KEY}&x=1", "unknown entry 'x'"),
])
def test_bad_links_are_refused_before_anything_is_sent(link, complaint):
    with harness.UdpCollector(harness.DEFAULT_PORT) as peer:
        result = harness.run_phone("--link", link, "--duration", 0.1, check=False)
        assert result.returncode == 2
        assert complaint in result.stderr
        # The key never shows up in a complaint.
        assert GOOD_KEY[:20] not in result.stderr
        assert peer.settle(quiet=0.2) == []


def test_a_valid_link_key_decodes_to_its_bytes():
    """The last character of a canonical key text carries the low 4 bits of
    the last byte; every value of them must survive the phone's decoding."""
    for low in range(16):
        key = bytes(range(31)) + bytes([0x50 | low])
        with harness.UdpCollector() as peer:
            harness.run_phone("--link", link_for(peer.port, key), "--pcm", "--duration", 0.02,
                              "--quiet")
            packets = peer.settle(quiet=0.1)
        assert len(packets) == 1
        assert harness.parse_frame(open_packet(key, packets[0])).sequence == 0
