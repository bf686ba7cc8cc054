#!/usr/bin/env python3
"""Start-up time and memory of the real window, and the bridge's speed,
for both window backends: WebKitGTK and the loopback bridge (Debian's
Chromium through tests/e2e/chromium-app).

    tests/netns-run /usr/bin/python3 bench/measure_window.py [BUILD_DIR] [RUNS]

Needs a PulseAudio server (PULSE_SERVER; scripts/pulse-server.sh starts
one). Starts a private Xvfb and, RUNS times (default 5), the app under
WebKitWebDriver with fresh data folders, and prints per run and as medians:
the time from the process's start to the page's navigation, its first
contentful paint and its first device list (a mark the screen sets), and the
resident memory of all the app's processes (the program, its web and
network processes, or the browser's) and of quorvel's own process once the
screen has settled. Then runs the bridge benchmark (quorvel_window_bench)
on each backend. WebDriver adds a little to the start-up it attaches to;
the figures are upper bounds.
"""
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build").resolve()
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
os.environ.setdefault("QUORVEL_BIN_DIR", str(BUILD))
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))

from window_driver import (  # noqa: E402
    CHROMIUM_APP, AppWindow, BrowserWindow, Display, app_pids, free_tcp_port, new_home,
    remove_home)

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def boot_time() -> float:
    for line in Path("/proc/stat").read_text().splitlines():
        if line.startswith("btime "):
            return float(line.split()[1])
    raise RuntimeError("no btime")


def started_at(pid: int) -> float:
    """The process's start as seconds since the epoch (10 ms resolution)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return boot_time() + int(fields[19]) / CLOCK_TICKS


def family(pid: int) -> list[int]:
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True).stdout
    children: dict[int, list[int]] = {}
    for line in out.splitlines():
        p, parent = map(int, line.split())
        children.setdefault(parent, []).append(p)
    todo, found = [pid], []
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def one_run(display: Display, backend) -> dict:
    home = new_home()
    try:
        with backend(display, home) as app:
            [pid] = app_pids()
            app.wait_until("return performance.getEntriesByName('devices-listed').length > 0;")
            timing = app.execute("""
                const paint = performance.getEntriesByName('first-contentful-paint')[0];
                const listed = performance.getEntriesByName('devices-listed')[0];
                return { origin: performance.timeOrigin, paint: paint ? paint.startTime : null,
                         listed: listed.startTime };
            """)
            time.sleep(2.0)  # let the screen settle before reading memory
            processes = family(pid)
            memory = {}
            for p in processes:
                name = Path(f"/proc/{p}/comm").read_text().strip()
                memory[name] = memory.get(name, 0) + rss_kib(p)
            own = rss_kib(pid)
            start = started_at(pid)
        navigation = timing["origin"] / 1000 - start
        return {
            "navigation_ms": round(navigation * 1000),
            "first_paint_ms": round(navigation * 1000 + timing["paint"]) if timing["paint"] else None,
            "devices_listed_ms": round(navigation * 1000 + timing["listed"]),
            "rss_total_mib": round(sum(memory.values()) / 1024, 1),
            "rss_quorvel_mib": round(own / 1024, 1),
            "rss_kib": memory,
        }
    finally:
        remove_home(home)


def main():
    display = Display()
    env = {**display.env(), "DBUS_SESSION_BUS_ADDRESS": "disabled:",
           "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "NO_AT_BRIDGE": "1"}
    try:
        for name, backend, bench_args in (("webkit", AppWindow, []),
                                          ("browser", BrowserWindow, ["--browser", str(CHROMIUM_APP)])):
            runs = []
            for i in range(RUNS):
                run = one_run(display, backend)
                runs.append(run)
                print(f"{name} run {i + 1}: {json.dumps(run)}")
            print(f"{name}: medians over", RUNS, "runs:")
            for key in ("navigation_ms", "first_paint_ms", "devices_listed_ms", "rss_total_mib",
                        "rss_quorvel_mib"):
                values = [r[key] for r in runs if r[key] is not None]
                print(f"  {key}: {statistics.median(values) if values else 'n/a'}")
            bench = BUILD / "bench" / "quorvel_window_bench"
            if bench.exists():
                home = new_home()
                out = subprocess.run([str(bench), *bench_args],
                                     env={**env, "XDG_DATA_HOME": str(home),
                                          "QUORVEL_TEST_DEVTOOLS_PORT": str(free_tcp_port())},
                                     capture_output=True, text=True, timeout=300)
                remove_home(home)
                print(f"{name} bridge:", out.stdout.strip() or out.stderr.strip()[-500:])
    finally:
        display.close()


if __name__ == "__main__":
    main()
