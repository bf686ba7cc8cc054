"""`quorvel --list-devices` against the test PulseAudio server."""
import json
import os
import subprocess

import pytest

BIN = os.path.join(os.environ.get("QUORVEL_BIN_DIR", ""), "quorvel")

# The sinks scripts/pulse-server.sh creates, in its order.
FIXTURE_NAMES = ["Speakers (USB)", "Speakers", "CABLE Input", "Studio Float", "Pro 32"]


@pytest.fixture(autouse=True)
def needs_server():
    # Without PULSE_SERVER libpulse would go looking for the user's server.
    assert os.environ.get("PULSE_SERVER"), "PULSE_SERVER is not set: run under scripts/test.sh"


def server_sink_descriptions():
    out = subprocess.run(["pactl", "-f", "json", "list", "sinks"], check=True,
                         capture_output=True, text=True, timeout=30).stdout
    return [sink["description"] for sink in json.loads(out)]


def list_devices(env=None):
    return subprocess.run([BIN, "--list-devices"], capture_output=True, text=True, timeout=30,
                          env=env)


def test_prints_the_sink_descriptions_in_server_order_as_one_json_array():
    result = list_devices()
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 1, result.stdout
    names = json.loads(lines[0])
    assert names == server_sink_descriptions()
    # The fixture's sinks are all there, in their order.
    fixture_in_order = [name for name in names if name in FIXTURE_NAMES]
    assert fixture_in_order == FIXTURE_NAMES


def test_prints_an_empty_array_when_no_server_answers(tmp_path):
    env = dict(os.environ, PULSE_SERVER="unix:" + str(tmp_path / "no-server"))
    result = list_devices(env)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == []
    assert result.stderr == ("A backend-specific error has occurred: no PulseAudio or PipeWire "
                             "server could be reached (Connection refused)\n")
