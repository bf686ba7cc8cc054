"""quorvel-phone's simulated network, seen from a Python UDP peer.

Loopback loses nothing, so whatever the peer sees is what the simulator
decided; its summary line must agree with it.
"""
import re

import pytest

import harness

FRAMES = 25  # 0.5 s of 20 ms frames
SUMMARY = re.compile(r"(\d+) frames in [\d.]+ s: (\d+) packets sent \((\d+) bytes\), (\d+) dropped, "
                     r"(\d+) duplicated, (\d+) reordered")


def send(*args):
    """Runs the phone with PCM at 8 kHz for 0.5 s against a fresh peer;
    returns the received sequence numbers and the summary's counts."""
    with harness.UdpCollector() as peer:
        result = harness.run_phone("--port", peer.port, "--pcm", "--rate", 8000, "--duration", 0.5,
                                   "--quiet", *args)
        datagrams = peer.settle()
    match = SUMMARY.search(result.stderr)
    assert match, result.stderr
    frames, sent, size, dropped, duplicated, reordered = map(int, match.groups())
    assert sent == len(datagrams)
    assert size == sum(map(len, datagrams))
    seqs = [harness.parse_frame(d).sequence for d in datagrams]
    return seqs, dict(frames=frames, dropped=dropped, duplicated=duplicated, reordered=reordered)


def inversions(seqs):
    return sum(1 for a, b in zip(seqs, seqs[1:]) if a > b)


def test_no_simulation_sends_every_frame_in_order():
    seqs, counts = send()
    assert seqs == list(range(FRAMES))
    assert counts == dict(frames=FRAMES, dropped=0, duplicated=0, reordered=0)


@pytest.mark.parametrize("every", [1, 2, 5])
def test_drop_every_nth_frame_uses_up_its_sequence_number(every):
    seqs, counts = send("--drop-every", every)
    # Frames are counted from 1, so the Nth frame carries sequence N - 1.
    assert seqs == [s for s in range(FRAMES) if (s + 1) % every != 0]
    assert counts["dropped"] == FRAMES // every


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_loss_follows_the_seed(seed):
    seqs, counts = send("--loss", 40, "--seed", seed)
    again, _ = send("--loss", 40, "--seed", seed)
    assert seqs == again
    assert seqs == sorted(set(seqs))
    assert counts["dropped"] == FRAMES - len(seqs)
    assert 0 < len(seqs) < FRAMES


def test_a_different_seed_loses_other_frames():
    assert send("--loss", 50, "--seed", 11)[0] != send("--loss", 50, "--seed", 12)[0]


def test_full_duplication_sends_every_frame_twice():
    seqs, counts = send("--duplicate", 100)
    assert seqs == [s for s in range(FRAMES) for _ in range(2)]
    assert counts["duplicated"] == FRAMES


def test_reorder_every_second_swaps_adjacent_packets():
    seqs, counts = send("--reorder-every", 2)
    assert sorted(seqs) == list(range(FRAMES))
    # The 2nd, 4th, ... packet goes out behind its successor.
    assert seqs[:7] == [0, 2, 1, 4, 3, 6, 5]
    assert counts["reordered"] == inversions(seqs) == 12


def test_random_reordering_only_permutes():
    seqs, counts = send("--reorder", 50, "--seed", 5)
    assert sorted(seqs) == list(range(FRAMES))
    assert counts["reordered"] == inversions(seqs) > 0


def test_jitter_delays_but_keeps_every_packet():
    seqs, counts = send("--jitter-ms", 60, "--seed", 9)
    assert sorted(seqs) == list(range(FRAMES))
    # A delay of up to three frame times lets packets overtake each other.
    assert inversions(seqs) > 0
    assert counts["dropped"] == counts["duplicated"] == counts["reordered"] == 0


def test_stages_combine_in_order():
    seqs, counts = send("--drop-every", 5, "--duplicate", 100, "--reorder-every", 3)
    expected = [s for s in range(FRAMES) if (s + 1) % 5 != 0]
    assert sorted(seqs) == sorted(expected * 2)
    assert counts["dropped"] == 5 and counts["duplicated"] == 20
    # A copy held back behind its own twin is reordered without showing.
    assert counts["reordered"] >= inversions(seqs) > 0


@pytest.mark.parametrize("args, complaint", [
    (["--loss", "101"], "--loss: 101 is out of range"),
    (["--duplicate", "-1"], "--duplicate: -1 is out of range"),
    (["--drop-every", "x"], "--drop-every: 'x' is not a whole number"),
    (["--jitter-ms"], "--jitter-ms: needs a value"),
    (["--reorder=abc"], "--reorder: 'abc' is not a number"),
    (["--pcm=yes"], "--pcm: takes no value"),
    (["--rate", "44100"], "--rate: Opus frames are always 48000 Hz"),
    (["--frame-ms", "15"], "--frame-ms: Opus frames last"),
    (["--pcm", "--rate", "44100", "--frame-ms", "0.5"], "whole number of samples"),
    (["--tone", "30000"], "--tone: must stay below half the sample rate"),
    (["--level", "1.5"], "--level: 1.5 is out of range"),
    (["--pack", "2"], "--pack: shapes the USB stream; add --usb"),
    (["--usb", "--close-mid-frame", "--bad-length", "0"], "choose one"),
    (["--tone", "440", "--wav", "x.wav"], "choose one"),
    (["--measure-latency", "--wav", "x.wav"], "--measure-latency: sends clicks of its own"),
    (["--record", "cable_input.monitor"], "--record: is where --measure-latency listens"),
    (["stray"], "unexpected argument 'stray'"),
])
def test_bad_command_lines_are_refused(args, complaint):
    result = harness.run_phone(*args, check=False)
    assert result.returncode == 2
    assert complaint in result.stderr


def test_help_describes_every_option():
    result = harness.run_phone("--help")
    for option in ["--host", "--port", "--usb", "--pcm", "--rate", "--frame-ms", "--tone", "--level",
                   "--duration", "--wav", "--drop-every", "--loss", "--duplicate", "--reorder",
                   "--reorder-every", "--jitter-ms", "--clock-ppm", "--seed", "--link",
                   "--wrong-key", "--start-seq", "--split", "--pack", "--close-mid-frame",
                   "--bad-length", "--fault-at", "--measure-latency", "--record"]:
        assert option in result.stdout
