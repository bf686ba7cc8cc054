#!/usr/bin/env python3
"""The latency the browser phone adds: from sound at the phone's microphone
to sound on the host's sink, through the sender page in Chromium.

    tests/netns-run /usr/bin/python3 bench/measure_browser_latency.py [BUILD_DIR] [LATENCY_MS] [CLICKS]

What it measures. A browser hides when it captured a sample, so the clock
has to be read outside it, on both ends of one loop that exists here: the
script plays clicks (a 5 ms burst of 2 kHz every 500 ms) into the null sink
"Speakers"; Chromium, in the phone's namespace, takes its microphone from a
source remapped over that sink's monitor (a real PulseAudio capture, as a
laptop's browser would have; no fake device); the page seals and sends
20 ms frames over the veth; the headless host (`--browser-phone`, playout
depth LATENCY_MS, default 40) plays them into "CABLE Input". Both monitors
are recorded, each frame placed on time.monotonic() by the harness
(MonitorCapture.monotonic_at), and each click is timed from its onset on
"Speakers" to its onset on "CABLE Input". Printed: median, 95th percentile
and worst, and the median less the configured depth (what the page, the
browser's capture and the host's own output add).

What it cannot tell. The loop holds Chromium's capture from PulseAudio where
a phone has its own microphone path (its buffer is the phone's, not ours),
and a veth where a phone has WiFi (a few ms more, and jitter that the
playout depth has to cover). Both recordings are placed on the clock to a
few ms (parec reads 10 ms blocks), which bounds the accuracy of any one
click; the median is steadier.

The second figure is what the fake capture device shows (the tests' set-up):
the clicks are in a WAV file at known times, and since the moment Chromium
starts reading the file is not seen, only the offsets of the clicks on the
sink from the file's schedule after the first click can be given: how the
latency moves during a run (jitter and drift), not how large it is.
"""
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

SOURCE = Path(__file__).resolve().parents[1]
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build").resolve()
LATENCY_MS = int(sys.argv[2]) if len(sys.argv) > 2 else 40
CLICKS = int(sys.argv[3]) if len(sys.argv) > 3 else 40
os.environ.setdefault("QUORVEL_BIN_DIR", str(BUILD))
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))

import harness  # noqa: E402
from harness import CABLE_INPUT, SPEAKERS, MonitorCapture  # noqa: E402
from phone_browser import PhoneBrowser, PhoneLab, sox  # noqa: E402

PERIOD_S = 0.5
MIC_SOURCE = "quorvel_phone_mic"


def click_wav(path: Path, clicks: int, lead_s: float = 1.0) -> Path:
    """`clicks` bursts of 2 kHz, 5 ms each (a Hann window keeps Opus from
    smearing the edge), every PERIOD_S, after `lead_s` of silence; 48 kHz
    mono 16-bit."""
    rate = 48000
    n = int(0.005 * rate)
    burst = 0.5 * np.hanning(n) * np.sin(2 * np.pi * 2000 * np.arange(n) / rate)
    audio = np.zeros(int((lead_s + clicks * PERIOD_S + 0.5) * rate))
    for i in range(clicks):
        at = int((lead_s + i * PERIOD_S) * rate)
        audio[at:at + n] = burst
    raw = path.with_suffix(".raw")
    raw.write_bytes((audio * 32767).astype("<i2").tobytes())
    sox("-t", "raw", "-r", str(rate), "-e", "signed", "-b", "16", "-c", "1", str(raw), str(path))
    return path


def onsets(x: np.ndarray, rate: int, dead_s: float = 0.25) -> list[int]:
    """The frames where each click starts: the envelope crosses a third of
    the loudest click, then nothing for `dead_s`."""
    window = max(1, int(rate / 1000))  # envelope() gives one value per 1 ms
    env = harness.envelope(np.abs(x), rate, window_ms=1.0)
    if env.size == 0 or env.max() < 0.01:
        return []
    above = np.flatnonzero(env > env.max() / 3)
    found, last = [], -10**9
    for i in above:
        if (i - last) * window > dead_s * rate:
            found.append(int(i) * window)
        last = i
    return found


def summary(name: str, values_ms: list[float], depth_ms: float | None = None):
    values = sorted(values_ms)
    p95 = values[min(len(values) - 1, int(round(0.95 * (len(values) - 1))))]
    line = (f"{name}: {len(values)} clicks, median {statistics.median(values):.1f} ms, "
            f"95th percentile {p95:.1f} ms, worst {values[-1]:.1f} ms")
    if depth_ms is not None:
        line += f"; the median less the {depth_ms:.0f} ms depth: {statistics.median(values) - depth_ms:+.1f} ms"
    print(line, flush=True)


def start_page(page: PhoneBrowser, link: str):
    page.open(link)
    page.click_button("Start")
    page.wait_state(["Sending"])


def loopback(lab: PhoneLab, link: str, workdir: Path):
    clicks = click_wav(workdir / "clicks.wav", CLICKS)
    with PhoneBrowser(lab, None, pulse_source=MIC_SOURCE) as page:
        start_page(page, link)
        time.sleep(1.0)  # the page's capture and the host's playout settle
        with MonitorCapture(SPEAKERS) as mouth, MonitorCapture(CABLE_INPUT) as ear:
            subprocess.run(["paplay", f"--device={SPEAKERS.name}", str(clicks)], check=True)
            time.sleep(1.0)
        page.open("about:blank")
    said = [mouth.monotonic_at(f) for f in onsets(mouth.mono(), SPEAKERS.rate)]
    heard = [ear.monotonic_at(f) for f in onsets(ear.mono(), CABLE_INPUT.rate)]
    latencies = []
    for t in said:
        after = [h - t for h in heard if 0 < h - t < PERIOD_S * 0.8]
        if after:
            latencies.append(after[0] * 1000)
    print(f"clicks played {len(said)}, heard {len(heard)}, paired {len(latencies)}")
    if latencies:
        summary("microphone to sink (real capture)", latencies, LATENCY_MS)


def fake_device(lab: PhoneLab, link: str, workdir: Path):
    clicks = click_wav(workdir / "clicks-file.wav", CLICKS, lead_s=0.5)
    with PhoneBrowser(lab, clicks) as page:
        with MonitorCapture(CABLE_INPUT) as ear:
            start_page(page, link)
            # Chromium loops the file: one pass, less the lead.
            time.sleep(CLICKS * PERIOD_S + 1.5)
        page.open("about:blank")
    found = onsets(ear.mono(), CABLE_INPUT.rate)
    heard = np.array(found) / CABLE_INPUT.rate
    if len(heard) < 3:
        print(f"fake device: only {len(heard)} clicks heard")
        return
    # Each click's distance from the schedule, with the first one put on it.
    slots = np.round((heard - heard[0]) / PERIOD_S)
    offsets = (heard - heard[0] - slots * PERIOD_S) * 1000
    summary("fake device: offset from the file's schedule after the first click",
            list(np.abs(offsets[1:])))
    print(f"  signed: median {np.median(offsets[1:]):+.1f} ms, from {offsets[1:].min():+.1f} "
          f"to {offsets[1:].max():+.1f} ms")


def main():
    harness.require_pulse_server()
    module = subprocess.run(
        ["pactl", "load-module", "module-remap-source", f"master={SPEAKERS.name}.monitor",
         f"source_name={MIC_SOURCE}", "source_properties=device.description=Phone_microphone"],
        check=True, capture_output=True, text=True).stdout.strip()
    try:
        with PhoneLab() as lab, harness.Host(device="cable in", latency_ms=LATENCY_MS,
                                             extra_args=["--browser-phone"]) as host:
            host.wait_ready()
            link = (host.payloads("pairing") or [host.wait_for("pairing").payload])[0]["browserLink"]
            print(f"host at {LATENCY_MS} ms playout depth, page {link.split('#')[0]}")
            loopback(lab, link, lab.workdir)
            fake_device(lab, link, lab.workdir)
            if host.stop() != 0:
                sys.exit(f"the host failed: {host.stderr_text()}")
    finally:
        subprocess.run(["pactl", "unload-module", module], check=False)


if __name__ == "__main__":
    main()
