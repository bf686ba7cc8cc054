"""A long headless run still stops on a signal.

A library thread that exists at start-up (JavaScriptCore's, linked for the
window) takes signals for a while and then ends; a run that outlives it must
still see SIGTERM and SIGINT and stop cleanly."""
import os
import signal
import time

import harness


def library_threads(pid: int) -> int:
    """Threads without a name of ours, less the main one and the event writer."""
    names = [open(f"/proc/{pid}/task/{t}/comm").read().strip() for t in os.listdir(f"/proc/{pid}/task")]
    return names.count("quorvel") - 2


def test_a_run_that_outlived_the_start_up_threads_stops_on_a_signal():
    harness.require_pulse_server()
    for sig in (signal.SIGTERM, signal.SIGINT):
        with harness.Host() as host:
            host.wait_ready()
            deadline = time.monotonic() + 60
            while library_threads(host.pid) > 0 and time.monotonic() < deadline:
                time.sleep(0.5)
            assert library_threads(host.pid) <= 0
            assert host.stop(sig, timeout=10) == 0, host.stderr_text()
