"""quorvel-phone's USB stream (TCP with a 2-byte big-endian length before
every frame), its shaping and its faults, seen from a Python TCP peer."""
import socket
import time

import pytest

import harness

RATE, FRAME = 8000, 160  # PCM, 20 ms frames
FRAME_BYTES = 8 + 2 * FRAME


def phone(port, *args, check=True):
    return harness.run_phone("--usb", "--port", port, "--pcm", "--rate", RATE, "--quiet", *args,
                             check=check)


def sequences(records):
    return [harness.parse_frame(r).sequence for r in records]


@pytest.mark.parametrize("shape", [[], ["--split", "1"], ["--split", "7"], ["--pack", "4"],
                                   ["--split", "100", "--pack", "3"]])
def test_every_shape_carries_the_same_records(shape):
    with harness.TcpCollector() as peer:
        phone(peer.port, "--duration", 0.3, *shape)
        data = peer.wait_closed()
    records, rest = harness.split_usb_stream(data)
    assert rest == b""
    assert sequences(records) == list(range(15))
    assert all(len(r) == FRAME_BYTES for r in records)


def test_split_writes_arrive_in_pieces():
    with harness.TcpCollector() as peer:
        phone(peer.port, "--duration", 0.1, "--split", "5")
        peer.wait_closed()
    # Writes of 5 bytes, 1 ms apart, cannot all come in whole-record reads.
    assert len(peer.reads) > 5
    assert min(map(len, peer.reads)) <= 5


def test_packed_writes_end_on_record_boundaries():
    with harness.TcpCollector() as peer:
        phone(peer.port, "--duration", 0.4, "--pack", "5")
        peer.wait_closed()
    for chunk in peer.reads:
        records, rest = harness.split_usb_stream(chunk)
        assert rest == b""
        assert len(records) % 5 == 0


@pytest.mark.parametrize("fault_at", [1, 4])
def test_close_mid_frame_leaves_a_partial_record(fault_at):
    with harness.TcpCollector() as peer:
        result = phone(peer.port, "--duration", 0.5, "--close-mid-frame", "--fault-at", fault_at)
        data = peer.wait_closed()
    records, rest = harness.split_usb_stream(data)
    assert sequences(records) == list(range(fault_at - 1))
    assert int.from_bytes(rest[:2], "big") == FRAME_BYTES
    assert 0 < len(rest) - 2 < FRAME_BYTES
    assert "closed the stream mid-frame" in result.stderr


@pytest.mark.parametrize("bad", [0, 4097, 65535])
def test_bad_length_goes_out_in_place_of_the_real_one(bad):
    with harness.TcpCollector() as peer:
        phone(peer.port, "--duration", 0.2, "--bad-length", bad, "--fault-at", 3)
        data = peer.wait_closed()
    records, rest = harness.split_usb_stream(data[:2 * (2 + FRAME_BYTES)])
    assert sequences(records) == [0, 1] and rest == b""
    fault = data[2 * (2 + FRAME_BYTES):]
    assert int.from_bytes(fault[:2], "big") == bad
    # The frame's own body follows the bad length, then the stream goes on.
    body = fault[2:2 + FRAME_BYTES]
    assert harness.parse_frame(body).sequence == 2
    records, rest = harness.split_usb_stream(fault[2 + FRAME_BYTES:])
    assert sequences(records) == list(range(3, 10)) and rest == b""


def hang_up_after(listener, count):
    """Takes one connection, reads at least `count` bytes, then closes it."""
    conn, _ = listener.accept()
    with conn:
        got = b""
        while len(got) < count:
            chunk = conn.recv(65536)
            assert chunk, "the phone closed first"
            got += chunk
    return got


@pytest.fixture
def listener():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(1)
    yield sock
    sock.close()


def test_a_hang_up_after_a_bad_length_is_expected(listener):
    """The host is meant to drop the connection on a bad length; the phone
    says so and still succeeds."""
    port = listener.getsockname()[1]
    proc = harness.start_phone("--usb", "--port", port, "--pcm", "--rate", RATE, "--duration", 2,
                               "--bad-length", 0, "--fault-at", 2, "--quiet")
    got = hang_up_after(listener, 2 + FRAME_BYTES + 2)
    _, err = proc.communicate(timeout=10)
    assert got[2 + FRAME_BYTES:2 + FRAME_BYTES + 2] == b"\x00\x00"
    assert proc.returncode == 0, err
    assert "after the bad length the host dropped the stream" in err


def test_a_hang_up_without_a_fault_is_a_failure(listener):
    port = listener.getsockname()[1]
    proc = harness.start_phone("--usb", "--port", port, "--pcm", "--rate", RATE, "--duration", 2,
                               "--quiet")
    hang_up_after(listener, 2 + FRAME_BYTES)
    _, err = proc.communicate(timeout=10)
    assert proc.returncode == 1
    assert "the USB stream broke: " in err and "(os error " in err


def test_the_phone_waits_for_a_late_listener():
    port = 47811
    proc = harness.start_phone("--usb", "--port", port, "--pcm", "--rate", RATE, "--duration", 0.2,
                               "--quiet", "--connect-timeout", 20)
    try:
        time.sleep(0.5)  # not a measurement: the phone must find nobody at first
        assert proc.poll() is None
        with harness.TcpCollector(port) as peer:
            data = peer.wait_closed()
        _, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    records, rest = harness.split_usb_stream(data)
    assert sequences(records) == list(range(10)) and rest == b""


def test_nobody_listening_fails_with_the_system_text():
    result = phone(47812, "--duration", 0.1, "--connect-timeout", 0.3, check=False)
    assert result.returncode == 1
    assert "cannot connect to 127.0.0.1:47812: Connection refused (os error 111)" in result.stderr
