#!/usr/bin/env python3
"""What the sender page costs the phone's browser: CPU time per second of
sending in each of Chromium's processes, with Opus and with PCM.

    tests/netns-run /usr/bin/python3 bench/measure_browser_cpu.py [BUILD_DIR] [SECONDS]

Headless Chromium runs in the phone's namespace (tests/e2e/phone_browser.py)
with its fake microphone playing a 1 kHz tone, the headless host
(`--browser-phone`) in this one. Once the page has connected and sent for
two seconds, utime + stime of every Chromium process (/proc/PID/stat) is
read, again after SECONDS (default 20) of sending, and the difference is
printed per process kind (browser, renderer, audio and network utilities,
GPU) as ms of CPU per second, summed over the processes of a kind, and the
same over a page left idle (about:blank) for the baseline. The page's own
work is in the renderer (its AudioWorklet, the encoder, the sealing) and
the audio utility (the capture); the network utility carries the socket.
A desktop Chromium, not a phone's: the figures compare the two formats and
show where the time goes, they do not predict a phone's battery. A third
run hides the page's level meter, to show what its repaints cost.
"""
import os
import sys
import time
from collections import defaultdict
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build").resolve()
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
os.environ.setdefault("QUORVEL_BIN_DIR", str(BUILD))
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))

import harness  # noqa: E402
from phone_browser import NO_AUDIO_ENCODER, PhoneBrowser, PhoneLab, cpu_seconds, tone_wav  # noqa: E402


HIDE_METER = """
document.addEventListener('DOMContentLoaded', () => {
  const style = document.createElement('style');
  style.textContent = '#meter { display: none; }';
  document.head.append(style);
});
"""


def per_kind(page: PhoneBrowser, seconds: float) -> dict[str, float]:
    """ms of CPU per second over `seconds`, by process kind."""
    kinds = page.browser_pids()
    before = {pid: cpu_seconds(pid) for pid in kinds}
    started = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - started
    used = defaultdict(float)
    for pid, kind in kinds.items():
        after = cpu_seconds(pid)
        if before[pid] is not None and after is not None:
            used[kind] += (after - before[pid]) * 1000 / elapsed
    return dict(used)


def measure(lab: PhoneLab, wav: Path, link: str, label: str, scripts=()):
    with PhoneBrowser(lab, wav, page_scripts=list(scripts)) as page:
        page.open("about:blank")
        time.sleep(2)
        idle = per_kind(page, min(SECONDS, 10))
        page.open(link)
        page.click_button("Start")
        page.wait_state(["Sending"])
        time.sleep(2)
        sending = per_kind(page, SECONDS)
        sockets = page.sockets()
        page.open("about:blank")
    print(f"{label} ({', '.join(s['url'].split('?')[-1] for s in sockets)}):")
    print(f"  {'process':<40} {'sending':>10} {'idle':>10}   (ms CPU per s)")
    for kind in sorted(set(sending) | set(idle)):
        print(f"  {kind:<40} {sending.get(kind, 0):>10.1f} {idle.get(kind, 0):>10.1f}")
    print(f"  {'all':<40} {sum(sending.values()):>10.1f} {sum(idle.values()):>10.1f}", flush=True)


def main():
    harness.require_pulse_server()
    with PhoneLab() as lab, harness.Host(device="cable in", latency_ms=100,
                                         extra_args=["--browser-phone"]) as host:
        host.wait_ready()
        link = (host.payloads("pairing") or [host.wait_for("pairing").payload])[0]["browserLink"]
        wav = tone_wav(lab.workdir / "tone.wav", seconds=10)
        measure(lab, wav, link, "Opus")
        measure(lab, wav, link, "PCM (no AudioEncoder)", [NO_AUDIO_ENCODER])
        # What the level meter's 50 repaints a second cost, apart.
        measure(lab, wav, link, "Opus, the meter hidden", [HIDE_METER])
        if host.stop() != 0:
            sys.exit(f"the host failed: {host.stderr_text()}")


if __name__ == "__main__":
    main()
