"""Voice fixtures made at test time, and how the clean-up is measured on them.

Speech comes from espeak-ng, stationary noise from sox (pink noise and a
100 Hz hum); numpy mixes them at a chosen SNR and writes WAV files that
quorvel-phone sends. Everything is at 48 kHz, the rate Opus decodes at.

The measures work on 10 ms frames, the clean-up's own: which frames lie
inside words and which in the pauses is read from the clean speech, and a
recording is first aligned to what was sent (``align``), so the frames of
both match.
"""
from __future__ import annotations

import subprocess
from pathlib import Path

import numpy as np

RATE = 48000
FRAME = RATE // 100
PHRASES = ("The quick brown fox jumps over the lazy dog.",
           "Please speak clearly into the microphone.")
LEAD_S = 1.0   # noise alone before the first word, as when a stream starts
PAUSE_S = 0.8  # after each phrase
# The clean-up learns the noise in the first half second; the pauses after
# that are the ones measured.
LEARN_S = 0.5
SPEECH_BAND = (300.0, 3400.0)


def _sox_floats(source: str, path: Path, *effects: str) -> np.ndarray:
    """`source` (a file, or "-n" for sox's null input) as 48 kHz mono
    floats; -R makes sox's noise the same at every run."""
    subprocess.run(["sox", "-R", source, "-r", str(RATE), "-c", "1", "-e", "floating-point",
                    "-b", "32", "-t", "raw", str(path), *effects], check=True, capture_output=True)
    return np.fromfile(path, dtype="<f4").astype(np.float64)


def speech(folder: Path) -> np.ndarray:
    """The phrases after a silent lead-in, each followed by a pause, peak 1."""
    parts = [np.zeros(int(LEAD_S * RATE))]
    for i, text in enumerate(PHRASES):
        wav = folder / f"phrase{i}.wav"
        subprocess.run(["espeak-ng", "-v", "en", "-s", "160", "-w", str(wav), text], check=True,
                       capture_output=True)
        parts += [_sox_floats(str(wav), folder / f"phrase{i}.f32"), np.zeros(int(PAUSE_S * RATE))]
    voice = np.concatenate(parts)
    return voice / np.max(np.abs(voice))


def noise(folder: Path, samples: int) -> np.ndarray:
    """Pink noise with a 100 Hz hum 6 dB under it, of power 1."""
    seconds = f"{samples / RATE + 0.1:.3f}"
    pink = _sox_floats("-n", folder / "pink.f32", "synth", seconds, "pinknoise")[:samples]
    hum = _sox_floats("-n", folder / "hum.f32", "synth", seconds, "sine", "100")[:samples]
    # Below 50 Hz, where sox's pink noise keeps growing, no phone's
    # microphone passes anything and no listener hears it.
    spectrum = np.fft.rfft(pink)
    spectrum[np.fft.rfftfreq(len(pink), 1 / RATE) < 50] = 0
    pink = np.fft.irfft(spectrum, len(pink))
    mixed = pink / rms(pink) + 0.5 * hum / rms(hum)
    return mixed / rms(mixed)


def rms(x: np.ndarray) -> float:
    return float(np.sqrt(np.mean(np.asarray(x, dtype=np.float64) ** 2)))


def db(power: float) -> float:
    return float(10 * np.log10(power + 1e-30))


def frame_power(x: np.ndarray) -> np.ndarray:
    n = len(x) // FRAME
    return np.mean(np.asarray(x[:n * FRAME], dtype=np.float64).reshape(n, FRAME) ** 2, axis=1)


def band_power(x: np.ndarray, band=SPEECH_BAND) -> np.ndarray:
    """Per frame, the power within `band` (Hz)."""
    n = len(x) // FRAME
    spectrum = np.fft.rfft(np.asarray(x[:n * FRAME], dtype=np.float64).reshape(n, FRAME), axis=1)
    freqs = np.fft.rfftfreq(FRAME, 1 / RATE)
    inside = (freqs >= band[0]) & (freqs <= band[1])
    return np.sum(np.abs(spectrum[:, inside]) ** 2, axis=1) / FRAME ** 2


def words_and_pauses(clean: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per frame: inside a word (within 30 dB of the loudest frame), and in
    a pause (silent, 50 ms or more from any word, after the learning)."""
    power = frame_power(clean)
    words = power > power.max() * 1e-3
    near_word = np.convolve(words.astype(int), np.ones(11), "same") > 0
    pauses = (power == 0) & ~near_word
    pauses[:int(LEARN_S * 100)] = False
    return words, pauses


def mix(clean: np.ndarray, hiss: np.ndarray, snr_db: float) -> np.ndarray:
    """`hiss` under `clean`, `snr_db` below the speech's power within words."""
    words, _ = words_and_pauses(clean)
    speech_power = np.mean(frame_power(clean)[words])
    return clean + hiss * np.sqrt(speech_power / 10 ** (snr_db / 10))


def tone_bursts(seconds: float, hz: float = 1000.0, level: float = 0.3, on_s: float = 0.3,
                period_s: float = 0.6) -> np.ndarray:
    """A tone switched on for `on_s` of every `period_s`, from one period in."""
    t = np.arange(int(seconds * RATE)) / RATE
    on = (t >= period_s) & ((t % period_s) < on_s)
    return level * np.sin(2 * np.pi * hz * t) * on


def burst_frames(x: np.ndarray, skip: int = 2, edge_frames: int = 5
                 ) -> tuple[np.ndarray, np.ndarray]:
    """Per frame of `x`: in the middle of a tone burst, and in the middle of
    a pause between two, found in `x` itself (a burst stands 15 dB or more
    above the rest), so that a stall that shifts the playout against what
    was sent moves the windows with it. The first `skip` bursts and their
    pauses are left out while a suppressor learns, and so is what follows
    the last burst (a recording's silence once the playout has ended);
    `edge_frames` at each end of a burst or pause are left out for its rise
    and tail."""
    power = frame_power(x)
    loud = power > power.max() * 10 ** -1.5
    edges = np.flatnonzero(np.diff(loud.astype(int))) + 1
    bounds = np.concatenate(([0], edges, [len(loud)]))
    tone = np.zeros(len(loud), dtype=bool)
    floor = np.zeros(len(loud), dtype=bool)
    bursts = 0
    for begin, end in zip(bounds[:-1], bounds[1:]):
        if loud[begin]:
            bursts += 1
        if bursts <= skip or end - begin <= 2 * edge_frames or end == len(loud):
            continue
        (tone if loud[begin] else floor)[begin + edge_frames:end - edge_frames] = True
    return tone, floor


def write_wav(path: Path, samples: np.ndarray) -> Path:
    """32-bit float mono WAV at 48 kHz."""
    raw = path.with_suffix(".f32")
    np.asarray(samples, dtype="<f4").tofile(raw)
    subprocess.run(["sox", "-t", "raw", "-r", str(RATE), "-c", "1", "-e", "floating-point", "-b",
                    "32", str(raw), str(path)], check=True, capture_output=True)
    return path


def align(recorded: np.ndarray, sent: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The recording lined up with `sent` sample for sample (at the lag of
    the strongest cross-correlation), as long as `sent`, and where it holds
    a recorded sample: the playout drops what arrived before its first
    sound, and the recording may end early."""
    n = 1 << int(np.ceil(np.log2(len(recorded) + len(sent))))
    corr = np.fft.irfft(np.fft.rfft(recorded, n) * np.conj(np.fft.rfft(sent, n)), n)
    lag = int(np.argmax(corr))
    if lag > n - len(sent):
        lag -= n  # the recording begins after the start of what was sent
    index = np.arange(len(sent)) + lag
    held = (index >= 0) & (index < len(recorded))
    out = np.zeros(len(sent))
    out[held] = recorded[index[held]]
    return out, held
