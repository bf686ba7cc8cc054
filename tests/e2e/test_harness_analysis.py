"""The harness's judgement of a recorded tone, tried on tones made here: a
clean tone, quiet or loud, stored in 16 bits and with its pitch steered
by half a per cent as the drift controller does, shows neither gaps nor
phase steps; a cut of a single sample or more is one phase step, where it
was made; a dropout of 4 ms is one gap and not a phase step as well."""
import numpy as np
import pytest

import harness

LEAD_S = 0.2     # silence before and after the tone
TONE_S = 1.0
CUT_S = 0.6      # where in the tone a cut is made
PLACES = 6       # cuts tried at as many points of one period


def recording(hz: float, level: float, rate: int, glide: float = 0.0) -> np.ndarray:
    """The tone between two silences, in 16-bit steps. With `glide`, its pitch
    moves by that share over the first half of the tone along a raised
    cosine, then holds: the median is the moved pitch, and the start lies
    the whole glide away from it."""
    t = np.arange(round(TONE_S * rate)) / rate
    moved = (1 - np.cos(np.pi * np.clip(2 * t / TONE_S, 0, 1))) / 2
    phase = 2 * np.pi * np.cumsum(hz * (1 + glide * moved)) / rate
    silence = np.zeros(round(LEAD_S * rate))
    x = np.concatenate([silence, level * np.sin(phase), silence])
    return np.round(x * 32767) / 32767


def cut_places(hz: float, rate: int) -> list[int]:
    start = round((LEAD_S + CUT_S) * rate)
    return [start + round(k * rate / hz / PLACES) for k in range(PLACES)]


@pytest.mark.parametrize("rate", [44100, 48000])
@pytest.mark.parametrize("hz", [1000, 440])
@pytest.mark.parametrize("level", [0.05, 0.3, 0.9])
@pytest.mark.parametrize("glide", [0.0, 0.005, -0.005])
def test_a_clean_tone_has_no_gaps_and_no_phase_steps(rate, hz, level, glide):
    report = harness.analyse_tone(recording(hz, level, rate, glide), rate)
    assert report.gaps == [], report
    assert report.phase_steps == [], report
    assert abs(report.duration - TONE_S) < 0.001, report


# Samples cut out of the tone at a point (a negative count: repeated), by
# the recording's rate; None: the rest of the tone turned upside down.
CUTS = {
    "1 sample dropped": lambda rate: 1,
    "2 samples dropped": lambda rate: 2,
    "5 samples dropped": lambda rate: 5,
    "30 samples dropped": lambda rate: 30,
    "1 sample repeated": lambda rate: -1,
    "0.3 ms skipped": lambda rate: round(0.0003 * rate),
    "turned over": None,
}


@pytest.mark.parametrize("rate", [44100, 48000])
@pytest.mark.parametrize("hz", [1000, 440])
@pytest.mark.parametrize("cut", list(CUTS))
def test_a_cut_is_one_phase_step_at_its_place(rate, hz, cut):
    clean = recording(hz, 0.5, rate)
    samples = CUTS[cut] and CUTS[cut](rate)
    for at in cut_places(hz, rate):
        if samples is None:
            x = np.concatenate([clean[:at], -clean[at:]])
        else:
            x = np.concatenate([clean[:at], clean[at + samples:]])
        report = harness.analyse_tone(x, rate)
        assert report.gaps == [], (at, report)
        assert len(report.phase_steps) == 1, (at, report)
        step = report.phase_steps[0]
        assert abs(step.at_s - at / rate) < 0.001, (at, report)
        assert abs(step.start_s - (at / rate - LEAD_S)) < 0.001, (at, report)
        if samples is not None and abs(samples) <= 5:
            assert np.sign(step.peak_hz) == np.sign(samples), (at, report)


@pytest.mark.parametrize("rate", [44100, 48000])
@pytest.mark.parametrize("hz", [1000, 440])
def test_a_dropout_of_4_ms_is_one_gap_and_no_phase_step(rate, hz):
    clean = recording(hz, 0.9, rate)
    length = round(0.004 * rate)
    for at in cut_places(hz, rate):
        x = clean.copy()
        x[at:at + length] = 0
        report = harness.analyse_tone(x, rate)
        assert report.phase_steps == [], (at, report)
        assert len(report.gaps) == 1, (at, report)
        gap = report.gaps[0]
        # The samples at its edges still carry the tone's slope.
        assert abs(gap.at_s - at / rate) <= 1.5 / rate, (at, report)
        assert abs(gap.length_s - 0.004) <= 2.5 / rate, (at, report)


@pytest.mark.parametrize("hz", [1000, 440])
def test_a_dropout_under_3_ms_is_no_gap_but_a_phase_step(hz):
    rate = 48000
    x = recording(hz, 0.9, rate)
    at = cut_places(hz, rate)[0]
    x[at:at + round(0.002 * rate)] = 0
    report = harness.analyse_tone(x, rate)
    assert report.gaps == [], report
    assert len(report.phase_steps) == 1, report
    assert abs(report.phase_steps[0].at_s - at / rate) < 0.002, report


def test_a_fade_to_a_fifth_for_20_ms_is_a_gap_though_never_silent():
    rate = 48000
    x = recording(1000, 0.5, rate)
    at = cut_places(1000, rate)[0]
    x[at:at + round(0.02 * rate)] *= 0.2
    report = harness.analyse_tone(x, rate)
    assert len(report.gaps) == 1, report
    # Whole 5 ms windows inside the fade.
    assert at / rate <= report.gaps[0].at_s < at / rate + 0.005, report
    assert 0.015 <= report.gaps[0].length_s <= 0.02, report
    assert report.phase_steps == [], report
