"""Starting, stopping and failing a WiFi run of the headless host: the
events it sends, its exit codes and its error texts."""
import os
import socket

import pytest

import harness
from harness import CABLE_INPUT


@pytest.fixture(scope="module", autouse=True)
def pulse():
    harness.require_pulse_server()


def is_final_zero(event):
    return event.name == "receiver-level" and event.payload == 0


def test_a_stop_after_audio_ends_with_exactly_one_level_zero():
    with harness.Host() as host:
        host.wait_ready()
        harness.run_phone("--duration", 0.5, "--quiet")
        host.wait_for("receiver-level", lambda level: level > 0.1)
        assert host.stop() == 0
    events = host.events
    assert is_final_zero(events[-1])
    assert sum(map(is_final_zero, events)) == 1
    assert [e.name for e in events].count("receiver-status") == 1
    assert "receiver-error" not in host.names()


def test_a_stop_while_idle_is_quick_and_sends_only_the_final_level():
    with harness.Host() as host:
        status = host.wait_ready()
        assert host.stop() == 0
    # Nothing arrives, so the receive loop must notice the stop by itself;
    # it waits at most one receive timeout, about 200 ms.
    assert host.stop_seconds < 1.0
    assert [(e.name, e.payload) for e in host.events] == [("receiver-status", status),
                                                         ("receiver-level", 0)]
    harness.wait_udp_released(harness.DEFAULT_PORT)


@pytest.mark.parametrize("sig", [harness.signal.SIGINT, harness.signal.SIGTERM])
def test_both_stop_signals_end_cleanly(sig):
    with harness.Host() as host:
        host.wait_ready()
        assert host.stop(sig) == 0
    assert is_final_zero(host.events[-1])


def test_a_restart_on_the_same_port_receives_again():
    for hz in (600, 900):
        with harness.MonitorCapture(CABLE_INPUT) as capture, harness.Host(port=47901) as host:
            host.wait_ready()
            harness.run_phone("--port", 47901, "--tone", hz, "--duration", 1, "--quiet")
            host.wait_drained(capture)
            assert host.stop() == 0, host.stderr_text()
        report = harness.analyse_tone(capture.mono(), CABLE_INPUT.rate)
        assert abs(report.frequency - hz) < 2, report
        assert "receiver-error" not in host.names()


def test_an_unknown_device_is_a_run_error():
    with harness.Host(device="Nope") as host:
        event = host.wait_for("receiver-error")
        assert host.wait_exit() == 1
    assert event.payload == "no output device matching 'Nope'"
    # The device is chosen before anything plays: no status, no level.
    assert host.names() == ["receiver-error"]


@pytest.mark.parametrize("device", [None, "cable"])
def test_without_a_sound_server_the_run_error_says_so(device, tmp_path):
    env = dict(os.environ, PULSE_SERVER=f"unix:{tmp_path}/no-server")
    with harness.Host(device=device, env=env) as host:
        event = host.wait_for("receiver-error")
        assert host.wait_exit() == 1
    assert event.payload == ("A backend-specific error has occurred: no PulseAudio or PipeWire "
                             "server could be reached (Connection refused)")


def test_a_port_held_by_another_program_is_a_run_error():
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", 47902))
    try:
        with harness.Host(port=47902) as host:
            event = host.wait_for("receiver-error")
            assert host.wait_exit() == 1
    finally:
        holder.close()
    assert event.payload == "Address already in use (os error 98)"
    # Playback had started, so the status came first; an error run sends no
    # final level.
    assert host.names() == ["receiver-status", "receiver-error"]


def test_the_port_is_free_again_after_an_error_run():
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", 47903))
    with harness.Host(port=47903) as host:
        host.wait_for("receiver-error")
        assert host.wait_exit() == 1
    holder.close()
    with harness.Host(port=47903) as host:
        host.wait_ready()
        assert host.stop() == 0
    assert "receiver-error" not in host.names()


@pytest.mark.parametrize("args,reason", [
    (["--port", "nope"], "usage"), (["--port", "70000"], "usage"), (["--latency-ms"], "usage"),
    (["--bogus"], "usage"),
    (["--port", "0"], "`port` for command `start_receiver`: expected an integer from 1 to 65535"),
    (["--latency-ms", "0"],
     "`latencyMs` for command `start_receiver`: expected an integer from 10 to 2000"),
    (["--latency-ms", "4294967295"],
     "`latencyMs` for command `start_receiver`: expected an integer from 10 to 2000"),
])
def test_a_bad_command_line_fails_the_start(args, reason):
    with harness.Host(port=None, extra_args=args) as host:
        assert host.wait_exit() == 2
    assert host.events == []
    assert reason in host.stderr_text()
