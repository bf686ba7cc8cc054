"""A log-off as Windows delivers it to quorvel.exe --headless under Wine:
end-session.exe asks the program's hidden window WM_QUERYENDSESSION, sends
WM_ENDSESSION and, once that is answered, ends the process at once, as
Windows may. The answer must wait for the stop: python-zeroconf in a second
namespace (the lab of tests/e2e/mdns_lab.py) sees the service's goodbye,
and the run's last event line reaches the reader.

Needs PULSE_SERVER and QUORVEL_WINDOWS_BIN_DIR.
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
from harness import require_pulse_server  # noqa: E402
from mdns_lab import SERVICE_TYPE, MdnsLab, with_hostname  # noqa: E402

WINE64 = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
BIN_DIR = Path(os.environ.get("QUORVEL_WINDOWS_BIN_DIR", "build-windows"))
HOST_EXE = BIN_DIR / "quorvel.exe"
END_SESSION_EXE = BIN_DIR / "end-session.exe"
PORT = 47801
WAIT = 60  # seconds; a bound for "it happens", with Wine's start-up in it
# Zeroconf would drop the service only when its records expire (120 s and
# more) if no goodbye came.
GOODBYE_WAIT = 10


@pytest.fixture
def wine_env():
    prefix = tempfile.mkdtemp(prefix="quorvel-wine-session-")
    env = dict(os.environ, PULSE_SERVER=require_pulse_server(), WINEPREFIX=prefix,
               WINEDEBUG="-all", WINEDLLOVERRIDES="winemenubuilder.exe=d")
    try:
        yield env
    finally:
        subprocess.run([WINESERVER, "-k"], env=env, check=False)
        shutil.rmtree(prefix, ignore_errors=True)


def prepare_prefix(lab, env, hostname):
    """The prefix, made in the host side's namespace under `hostname`, with
    Wine's null display driver: the hidden window needs a desktop, and there
    is no X server here."""
    script = (f'{WINE64} wineboot -i >/dev/null 2>&1 && '
              f'{WINE64} reg add "HKCU\\\\Software\\\\Wine\\\\Drivers" /v Graphics /d null /f '
              f'>/dev/null 2>&1 && {WINESERVER} -k; {WINESERVER} -w')
    subprocess.run(["ip", "netns", "exec", lab.host_ns,
                    *with_hostname(hostname, ["sh", "-c", script])], env=env, check=True,
                   timeout=300)


def test_a_logoff_is_answered_after_the_goodbye(wine_env):
    assert HOST_EXE.exists(), HOST_EXE
    assert END_SESSION_EXE.exists(), END_SESSION_EXE
    with MdnsLab() as lab:
        prepare_prefix(lab, wine_env, "Lab_PC")
        browser = lab.start_peer("browse", SERVICE_TYPE)
        browser.wait_event(WAIT, event="ready")
        app = lab.start_app(PORT, hostname="Lab_PC", env=wine_env, program=[WINE64, str(HOST_EXE)])
        name = f"quorvel on Lab_PC.{SERVICE_TYPE}"
        browser.wait_event(WAIT, event="added", name=name)

        ender = lab.start_host_program([WINE64, str(END_SESSION_EXE)], hostname="Lab_PC",
                                       env=wine_env)
        ender.wait_for(lambda line: line == "terminated", WAIT)
        assert ender.proc.wait(timeout=WAIT) == 0
        assert "query-answer 1" in ender.seen
        browser.wait_event(GOODBYE_WAIT, event="removed", name=name)
        # The run's last line, written as it ended, reached the reader.
        app.wait_for(lambda line: line == '{"event":"receiver-level","payload":0.0}', WAIT)
        # Its own exit, or the end that followed the answer at once.
        assert app.proc.wait(timeout=WAIT) in (0, 99)
