"""The voice clean-up heard at the sink: speech from espeak-ng over pink noise
and a hum at 10 dB SNR, and a tone in noise, sent by quorvel-phone, recorded
from the monitor of the 48 kHz float sink, where the samples arrive as the
receive path gave them.

- `--denoise` lowers the noise in the pauses by 10 dB or more and keeps the
  words' speech band within 3 dB;
- `--agc` brings speech at -30 dBFS and at -6 dBFS to within 6 dB of each
  other, without clipping;
- with both off the noise and the words come out as they were sent (the
  samples themselves: FrameDecoderVoice in the unit tests).

The figures are printed (pytest -s shows them).
"""
import dataclasses

import numpy as np
import pytest

import harness
import voice_fixture as vf
from harness import STUDIO_FLOAT

LATENCY_MS = 100  # as the other capture tests: a late packet is no dropout here


@pytest.fixture(scope="module", autouse=True)
def pulse():
    harness.require_pulse_server()


@dataclasses.dataclass
class Fixture:
    clean: np.ndarray  # the speech alone, peak 1
    noisy: np.ndarray  # what is sent: speech over noise at 10 dB SNR
    noisy_wav: object
    folder: object


@pytest.fixture(scope="module")
def voice(tmp_path_factory):
    folder = tmp_path_factory.mktemp("voice")
    clean = 0.5 * vf.speech(folder)
    noisy = vf.mix(clean, vf.noise(folder, len(clean)), snr_db=10.0)
    return Fixture(clean, noisy, vf.write_wav(folder / "noisy.wav", noisy), folder)


def play(wav, flags, pcm=False):
    """Sends `wav` to a host started with `flags`; the status line and the
    first channel of what the sink played."""
    with harness.MonitorCapture(STUDIO_FLOAT) as capture, \
            harness.Host(device="Studio Float", latency_ms=LATENCY_MS, pcm=pcm,
                         extra_args=flags) as host:
        status = host.wait_ready()
        harness.run_phone("--wav", wav, "--quiet", *(["--pcm"] if pcm else []))
        host.wait_drained(capture)
        assert host.stop() == 0, host.stderr_text()
    return status, capture.mono()


@pytest.mark.parametrize("flags", [[], ["--denoise"]])
def test_denoise_lowers_the_noise_in_pauses_and_keeps_the_words(voice, flags):
    status, recorded = play(voice.noisy_wav, flags)
    assert status.endswith("@ 48000 Hz" + (" · NS" if flags else "")), status
    out, _ = vf.align(recorded, voice.noisy)
    words, pauses = vf.words_and_pauses(voice.clean)
    n = min(len(words), len(vf.frame_power(out)))
    words, pauses = words[:n], pauses[:n]

    noise_sent = vf.db(np.mean(vf.frame_power(voice.noisy)[:n][pauses]))
    noise_heard = vf.db(np.mean(vf.frame_power(out)[:n][pauses]))
    speech = vf.db(np.mean(vf.frame_power(voice.clean)[:n][words]))
    band_clean = vf.db(np.mean(vf.band_power(voice.clean)[:n][words]))
    band_heard = vf.db(np.mean(vf.band_power(out)[:n][words]))
    print(f"{flags}: noise in pauses {noise_sent:.1f} -> {noise_heard:.1f} dB "
          f"(SNR {speech - noise_sent:.1f} -> {speech - noise_heard:.1f} dB); speech band in "
          f"words {band_heard - band_clean:+.2f} dB from the clean speech")
    if flags:
        assert noise_sent - noise_heard >= 10.0
    else:
        assert abs(noise_sent - noise_heard) < 1.0  # Opus alone keeps the noise
    assert abs(band_heard - band_clean) <= (3.0 if flags else 1.0)


def test_agc_brings_quiet_and_loud_speech_to_one_level(voice):
    words, _ = vf.words_and_pauses(voice.clean)
    # The second phrase, once the gain has had the first to settle on.
    second = np.zeros_like(words)
    second[int((vf.LEAD_S + 2.5) * 100):] = True
    levels = {}
    for dbfs in (-30, -6):
        sent = voice.clean * 10 ** (dbfs / 20) / np.max(np.abs(voice.clean))
        status, recorded = play(vf.write_wav(voice.folder / f"speech{dbfs}.wav", sent), ["--agc"])
        assert status.endswith(" · AGC"), status
        out, _ = vf.align(recorded, sent)
        n = min(len(words), len(vf.frame_power(out)))
        measured = (words & second)[:n]
        levels[dbfs] = vf.db(np.mean(vf.frame_power(out)[:n][measured]))
        peak = harness.peak(recorded)
        print(f"speech at {dbfs} dBFS (words {vf.db(np.mean(vf.frame_power(sent)[:n][measured])):.1f}"
              f" dB): heard at {levels[dbfs]:.1f} dB, peak {peak:.3f}")
        assert peak < 0.99  # nothing at or near full scale
    assert abs(levels[-30] - levels[-6]) <= 6.0, levels


@pytest.fixture(scope="module")
def tone_in_noise(voice):
    hiss = vf.noise(voice.folder, 4 * vf.RATE) * 0.01  # -40 dBFS under the tone at -13
    sent = vf.tone_bursts(4.0) + hiss
    return sent, vf.write_wav(voice.folder / "tone_noise.wav", sent)


def test_denoise_lowers_the_noise_floor_under_a_tone(tone_in_noise):
    sent, wav = tone_in_noise

    def measure(x):
        # The floor between bursts and the tone within them, from the third
        # burst on, where each lies in what was played.
        tone, floor = vf.burst_frames(x)
        power = vf.frame_power(x)
        assert tone.sum() >= 50 and floor.sum() >= 50, (tone.sum(), floor.sum())
        return vf.db(np.mean(power[floor])), vf.db(np.mean(power[tone]))

    figures = {"sent": measure(sent)}
    for flags in ([], ["--denoise"]):
        status, recorded = play(wav, flags)
        assert status.endswith("@ 48000 Hz" + (" · NS" if flags else "")), status
        figures[" ".join(flags) or "off"] = measure(recorded)
    print("noise floor, tone (dB):", {k: f"{f:.1f}, {v:.1f}" for k, (f, v) in figures.items()})
    (floor_sent, tone_sent), (floor_off, tone_off) = figures["sent"], figures["off"]
    floor_on, tone_on = figures["--denoise"]
    # Both off: what was sent, up to Opus.
    assert abs(floor_off - floor_sent) < 1.0
    assert abs(tone_off - tone_sent) < 0.5
    assert floor_off - floor_on >= 10.0
    assert abs(tone_on - tone_off) < 1.0
