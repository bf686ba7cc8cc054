"""What quorvel-phone sends from a WAV file or a tone, read back as raw PCM
by a Python UDP peer."""
import struct

import numpy as np
import pytest

import harness


def write_wav(path, rate, channels, samples, encoding, extensible=False, extra_chunk=False):
    """Writes interleaved `samples` (floats, shape frames x channels) as
    "int8" (unsigned), "int16", "int24", "int32", "float32" or "float64"."""
    bits = {"int8": 8, "int16": 16, "int24": 24, "int32": 32, "float32": 32, "float64": 64}[encoding]
    flat = np.asarray(samples, dtype=np.float64).reshape(-1)
    if encoding == "int8":
        data = np.clip(np.round(flat * 128 + 128), 0, 255).astype(np.uint8).tobytes()
    elif encoding == "int16":
        data = np.clip(np.round(flat * 32768), -32768, 32767).astype("<i2").tobytes()
    elif encoding == "int24":
        v = np.clip(np.round(flat * 8388608), -8388608, 8388607).astype("<i4").tobytes()
        data = b"".join(v[i:i + 3] for i in range(0, len(v), 4))
    elif encoding == "int32":
        data = np.clip(np.round(flat * 2147483648), -2147483648, 2147483647).astype("<i4").tobytes()
    else:
        data = flat.astype("<f4" if bits == 32 else "<f8").tobytes()
    code = 3 if encoding.startswith("float") else 1
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 0xFFFE if extensible else code, channels, rate, rate * block,
                      block, bits)
    if extensible:
        guid_tail = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
        fmt += struct.pack("<HHI", 22, bits, 0) + struct.pack("<H", code) + guid_tail
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt
    if extra_chunk:
        chunks += b"LIST" + struct.pack("<I", 5) + b"hello\x00"  # odd size, padded
    chunks += b"data" + struct.pack("<I", len(data)) + data
    path.write_bytes(b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks)


def received_pcm(*args):
    """Runs the phone with --pcm and returns the samples it sent, in order."""
    with harness.UdpCollector() as peer:
        harness.run_phone("--port", peer.port, "--pcm", "--quiet", *args)
        datagrams = peer.settle()
    frames = sorted((harness.parse_frame(d) for d in datagrams), key=lambda f: f.sequence)
    assert [f.sequence for f in frames] == list(range(len(frames)))
    return np.concatenate([harness.pcm_samples(f.payload) for f in frames])


@pytest.mark.parametrize("encoding, step", [("int8", 1 / 128), ("int16", 1 / 32768),
                                            ("int24", 1 / 32768), ("int32", 1 / 32768),
                                            ("float32", 1 / 32768), ("float64", 1 / 32768)])
@pytest.mark.parametrize("extensible", [False, True])
def test_first_channel_of_a_wav_goes_out_at_its_own_rate(tmp_path, encoding, step, extensible):
    rate, frames = 16000, 16000 * 3 // 10 + 77  # not a whole number of frames
    t = np.arange(frames) / rate
    left = 0.6 * np.sin(2 * np.pi * 700 * t)
    right = 0.3 * np.sin(2 * np.pi * 1900 * t)
    path = tmp_path / "stereo.wav"
    write_wav(path, rate, 2, np.stack([left, right], axis=1), encoding, extensible=extensible,
              extra_chunk=True)

    sent = received_pcm("--wav", path)
    # The last frame is filled up with silence.
    assert len(sent) == -(-frames // 320) * 320
    assert np.all(sent[frames:] == 0)
    # Quantisation in the file and on the way are the only differences.
    assert np.max(np.abs(sent[:frames] - left)) <= step + 1 / 32768


def test_a_wav_at_another_rate_is_resampled(tmp_path):
    rate = 44100
    t = np.arange(rate // 2) / rate
    path = tmp_path / "mono.wav"
    write_wav(path, rate, 1, 0.5 * np.sin(2 * np.pi * 1000 * t), "float32")
    sent = received_pcm("--wav", path, "--rate", 16000)
    assert abs(len(sent) - 8000) < 320
    middle = sent[1000:7000]
    assert abs(harness.dominant_frequency(middle, 16000) - 1000) < 2
    assert abs(harness.rms(middle) - 0.5 / np.sqrt(2)) < 0.02


def test_duration_cuts_a_wav_short(tmp_path):
    path = tmp_path / "long.wav"
    write_wav(path, 8000, 1, np.full(8000, 0.25), "int16")
    sent = received_pcm("--wav", path, "--duration", 0.2)
    assert len(sent) == 1600
    assert np.allclose(sent, 0.25, atol=1 / 32768)


@pytest.mark.parametrize("hz, level, rate", [(440, 0.5, 48000), (1000, 1.0, 44100),
                                             (3000, 0.05, 8000)])
def test_tone_has_its_pitch_and_level(hz, level, rate):
    sent = received_pcm("--tone", hz, "--level", level, "--rate", rate, "--duration", 0.3)
    assert len(sent) == int(0.3 * rate)
    assert abs(harness.dominant_frequency(sent, rate) - hz) < 2
    assert abs(harness.peak(sent) - level) < 0.01
    assert abs(harness.rms(sent) - level / np.sqrt(2)) < 0.01


@pytest.mark.parametrize("content, complaint", [
    (b"", "not a WAV file"),
    (b"RIFF\x24\x00\x00\x00WAVEjunk", "no fmt chunk"),
    (b"RIFF\x24\x00\x00\x00WAVEdata\x00\x00\x00\x00", "data chunk before the fmt chunk"),
    (b"RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00" + struct.pack("<HHIIHH", 2, 1, 8000, 8000, 1, 8)
     + b"data\x00\x00\x00\x00", "unsupported sample format (format 2, 8 bits)"),
])
def test_broken_wav_files_are_named(tmp_path, content, complaint):
    path = tmp_path / "broken.wav"
    path.write_bytes(content)
    result = harness.run_phone("--wav", path, "--quiet", check=False)
    assert result.returncode == 1
    assert f"{path}: {complaint}" in result.stderr


def test_a_missing_wav_gives_the_system_text(tmp_path):
    result = harness.run_phone("--wav", tmp_path / "nope.wav", check=False)
    assert result.returncode == 1
    assert "nope.wav: No such file or directory (os error 2)" in result.stderr
