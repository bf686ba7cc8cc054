"""The virtual cable on Linux, made by `quorvel --install-cable` in a real
sound server: PulseAudio (a private daemon that reads the user's
configuration like a login session does) and PipeWire's PulseAudio server
(scripts/pipewire-server.sh). Each test points XDG_CONFIG_HOME at a folder
of its own, so no real user's configuration is ever touched.
"""
import fcntl
import os
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import harness

SINK = "quorvel_cable_input"
SOURCE = "quorvel_cable_output"
RATE = 48000
PIPEWIRE_SCRIPT = harness.SOURCE_DIR / "scripts" / "pipewire-server.sh"


def pactl(*args: str, check: bool = True) -> str:
    return subprocess.run(["pactl", *args], check=check, capture_output=True, text=True).stdout


def wait_for_server(server: str, proc: subprocess.Popen | None = None):
    deadline = time.monotonic() + 20
    env = {**os.environ, "PULSE_SERVER": server}
    while subprocess.run(["pactl", "info"], capture_output=True, env=env).returncode != 0:
        assert proc is None or proc.poll() is None, "the sound server ended at its start"
        assert time.monotonic() < deadline, "the sound server did not come up"
        time.sleep(0.1)


def quorvel(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(harness.HOST_BIN), *args], capture_output=True, text=True, timeout=60)


def end_process(proc: subprocess.Popen):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class PulseAudioServer:
    """A PulseAudio daemon that, like a login session's, reads the user's
    default.pa (else the system's) from the configuration folder."""
    name = "pulseaudio"

    def __init__(self, root: Path):
        self.root = root
        self.env = {**os.environ, "HOME": str(root / "home"),
                    "XDG_RUNTIME_DIR": str(root / "runtime"), "PULSE_STATE_PATH": str(root / "state"),
                    "PULSE_RUNTIME_PATH": str(root / "runtime" / "pulse"),
                    "DBUS_SESSION_BUS_ADDRESS": "disabled:"}
        self.env.pop("PULSE_SERVER", None)
        for folder in ("home", "runtime", "state"):
            (root / folder).mkdir(mode=0o700, exist_ok=True)
        self.proc = None
        self.server = f"unix:{root}/runtime/pulse/native"
        # Set to start the daemon on a system whose own default.pa is not
        # where quorvel includes it from: /etc/pulse is an empty folder in a
        # mount namespace of the daemon's own, and the daemon gets the
        # native protocol from its command line instead.
        self.system_script_elsewhere = False

    def start(self):
        log = open(self.root / "server.log", "ab")
        command = ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                   "--use-pid-file=no", "--log-target=stderr", "--log-level=info"]
        if self.system_script_elsewhere:
            empty = self.root / "empty-etc-pulse"
            empty.mkdir(exist_ok=True)
            command = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                       'mount --bind "$0" /etc/pulse && exec "$@"', str(empty), *command,
                       f"--load=module-native-protocol-unix socket={self.server[len('unix:'):]}"]
        self.proc = subprocess.Popen(
            command, env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            start_new_session=True)
        log.close()
        wait_for_server(self.server, self.proc)

    def stop(self):
        if self.proc is not None:
            end_process(self.proc)
            self.proc = None

    def restart(self):
        self.stop()
        self.start()


class PipeWireServer:
    """scripts/pipewire-server.sh; a restart starts the PulseAudio server of
    PipeWire again, the part that reads the cable's drop-in."""
    name = "pipewire"

    def __init__(self, root: Path):
        self.root = root
        self.exports = {}
        self.pulse = None

    def start(self):
        self.exports = harness.start_audio_server(PIPEWIRE_SCRIPT)
        self.server = self.exports["PULSE_SERVER"]
        # The script's test sinks include one called "CABLE Input": our own
        # must be the only one.
        subprocess.run(["pactl", "unload-module", "module-null-sink"],
                       env={**os.environ, "PULSE_SERVER": self.server}, check=True)

    def restart(self):
        folder = Path(self.exports["QUORVEL_PIPEWIRE_DIR"])
        pids = (folder / "pids").read_text().split()
        old = int(pids[-1]) if self.pulse is None else self.pulse.pid
        if self.pulse is not None:
            end_process(self.pulse)
        else:
            os.kill(old, signal.SIGTERM)
            while Path(f"/proc/{old}").exists() and \
                    Path(f"/proc/{old}/stat").read_text().split(") ")[-1][0] != "Z":
                time.sleep(0.05)
        env = {**os.environ, "XDG_RUNTIME_DIR": str(folder / "runtime"),
               "DBUS_SESSION_BUS_ADDRESS": f"unix:path={folder}/bus"}
        self.pulse = subprocess.Popen(["pipewire-pulse"], env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      start_new_session=True)
        wait_for_server(self.server)

    def stop(self):
        if self.pulse is not None:
            end_process(self.pulse)
        harness.stop_audio_server(PIPEWIRE_SCRIPT, self.exports)


@pytest.fixture(params=["pulseaudio", "pipewire"])
def server(request, monkeypatch):
    with tempfile.TemporaryDirectory(prefix="quorvel-cable.") as root:
        root = Path(root)
        # PulseAudio reads ~/.config/pulse whatever XDG_CONFIG_HOME says, so
        # the configuration folder is the one under a home of the test's own.
        config = root / "home" / ".config"
        config.mkdir(parents=True)
        monkeypatch.setenv("HOME", str(root / "home"))
        # Set before the server starts: PipeWire reads its drop-ins from here.
        monkeypatch.setenv("XDG_CONFIG_HOME", str(config))
        made = PulseAudioServer(root) if request.param == "pulseaudio" else PipeWireServer(root)
        made.start()
        monkeypatch.setenv("PULSE_SERVER", made.server)
        info = pactl("info")
        assert ("PipeWire" in info) == (request.param == "pipewire"), info
        made.config = config
        try:
            yield made
        finally:
            made.stop()


def sources() -> dict[str, str]:
    """Source name -> "Monitor of Sink" ("n/a" for a real source)."""
    found, name = {}, None
    for line in pactl("list", "sources").splitlines():
        line = line.strip()
        if line.startswith("Name: "):
            name = line.removeprefix("Name: ")
        elif line.startswith("Monitor of Sink: "):
            found[name] = line.removeprefix("Monitor of Sink: ")
    return found


def sinks() -> list[str]:
    return [line.split("\t")[1] for line in pactl("list", "short", "sinks").splitlines()]


def cable_modules() -> list[str]:
    return [line for line in pactl("list", "short", "modules").splitlines()
            if SINK in line or SOURCE in line]


def wait_for_cable():
    deadline = time.monotonic() + 20
    while not (SINK in sinks() and SOURCE in sources()):
        assert time.monotonic() < deadline, "the cable did not come back"
        time.sleep(0.1)


def snapshot(folder: Path) -> dict[str, bytes | None]:
    """Every file and folder under `folder`, with the files' bytes; the
    servers' own cookie and state files are left out."""
    return {str(p.relative_to(folder)): (p.read_bytes() if p.is_file() else None)
            for p in sorted(folder.rglob("*"))
            if p.name != "cookie" and not p.name.endswith((".tdb", ".tdb.lock"))}


def install():
    result = quorvel("--install-cable")
    assert result.returncode == 0, result.stderr


class SourceCapture(harness.MonitorCapture):
    """Records the source "CABLE Output" itself, as a program that picked it
    as its microphone does."""

    def __init__(self):
        super().__init__(harness.Sink(SOURCE, "CABLE Output", RATE, 2, "float32le"))

    def start(self):
        real_popen = subprocess.Popen

        def popen(args, **kwargs):
            return real_popen([a.replace(f"{SOURCE}.monitor", SOURCE) for a in args], **kwargs)

        subprocess.Popen = popen
        try:
            return super().start()
        finally:
            subprocess.Popen = real_popen


@pytest.mark.parametrize("user_file", [None, b".include /etc/pulse/default.pa\n# mine\nload-module module-null-sink sink_name=mine"])
def test_install_makes_a_microphone_that_survives_a_restart_and_remove_undoes_it(server, user_file):
    if user_file is not None:
        (server.config / "pulse").mkdir(exist_ok=True)
        (server.config / "pulse" / "default.pa").write_bytes(user_file)
        (server.config / "pipewire" / "pipewire-pulse.conf.d").mkdir(parents=True)
        (server.config / "pipewire" / "pipewire-pulse.conf.d" / "mine.conf").write_bytes(b"# mine\n")
    before = snapshot(server.config)

    install()
    assert SINK in sinks()
    assert sources().get(SOURCE) == "n/a"  # a real source, not a monitor
    assert len(cable_modules()) == 2
    description = pactl("list", "sources")
    assert "Description: CABLE Output" in description

    saved = snapshot(server.config)
    install()
    assert len(cable_modules()) == 2, "a second install made something twice"
    assert snapshot(server.config) == saved

    server.restart()
    wait_for_cable()
    assert sources().get(SOURCE) == "n/a"
    assert len(cable_modules()) == 2
    if user_file is not None and server.name == "pulseaudio":
        assert "mine" in sinks()  # the user's own lines still run

    result = quorvel("--remove-cable")
    assert result.returncode == 0, result.stderr
    assert cable_modules() == []
    assert SINK not in sinks() and SOURCE not in sources()
    assert snapshot(server.config) == before

    server.restart()
    assert SINK not in sinks() and SOURCE not in sources()


def test_the_host_playing_into_cable_input_is_heard_on_cable_output(server):
    install()
    seconds, hz, level = 1.5, 1000.0, 0.5
    with SourceCapture() as capture, harness.Host(device="CABLE Input", latency_ms=100) as host:
        assert host.wait_ready().endswith(f"out CABLE Input @ {RATE} Hz")
        harness.run_phone("--tone", hz, "--level", level, "--duration", seconds, "--quiet")
        host.wait_drained(capture)
        assert host.stop() == 0, host.stderr_text()
    r = harness.analyse_tone(capture.stop()[:, 0], RATE)
    assert abs(r.frequency - hz) < 2, r
    assert abs(r.peak - level) < 0.05 * level, r
    assert abs(r.duration - seconds) < 0.025, r


def test_no_sound_server_is_the_servers_text_and_changes_nothing(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    monkeypatch.setenv("PULSE_SERVER", f"unix:{tmp_path}/nothing-here")
    result = quorvel("--install-cable")
    assert result.returncode != 0
    assert "Connection refused" in result.stderr, result.stderr
    assert list(tmp_path.iterdir()) == []


def cable_file(server) -> Path:
    """The file of the user's configuration that keeps the cable."""
    if server.name == "pulseaudio":
        return server.config / "pulse" / "default.pa"
    return server.config / "pipewire" / "pipewire-pulse.conf.d" / "quorvel-cable.conf"


def remove():
    result = quorvel("--remove-cable")
    assert result.returncode == 0, result.stderr


USER_SOURCE = "load-module module-null-source source_name=mine\n"


def source_names() -> list[str]:
    return [line.split("\t")[1] for line in pactl("list", "short", "sources").splitlines()]


@pytest.mark.parametrize("server", ["pulseaudio"], indirect=True)
def test_lines_the_user_added_to_a_file_we_made_keep_the_system_set_up_after_remove(server):
    install()
    with cable_file(server).open("a") as file:
        file.write(USER_SOURCE)
    remove()
    server.restart()
    # module-always-sink of the system's default.pa: its modules still load.
    assert "auto_null" in sinks()
    assert "mine" in source_names()
    assert SINK not in sinks()


@pytest.mark.parametrize("server", ["pulseaudio"], indirect=True)
def test_a_system_script_elsewhere_never_keeps_the_server_from_starting(server):
    install()
    server.system_script_elsewhere = True
    server.restart()
    wait_for_cable()


@pytest.mark.parametrize("runtime_folder", [False, True],
                         ids=["lock-on-the-home", "lock-in-the-runtime-folder"])
def test_installs_at_the_same_moment_make_one_cable(server, runtime_folder, monkeypatch):
    if runtime_folder:
        runtime = server.root / "lock-runtime"
        runtime.mkdir(mode=0o700)
        monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime))
    else:
        monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    before = snapshot(server.config)
    install()
    once = snapshot(server.config)
    remove()
    # The racers wait behind a lock the test holds, so that they all start
    # at the same instant when it lets go.
    barrier = server.root / "barrier"
    for _ in range(4):
        with barrier.open("w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            racers = [subprocess.Popen(["flock", "--shared", str(barrier), str(harness.HOST_BIN),
                                        "--install-cable"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                      for _ in range(5)]
            time.sleep(0.2)  # each racer is waiting for the lock by now
        for racer in racers:
            _, stderr = racer.communicate(timeout=60)
            assert racer.returncode == 0, stderr
        assert len(cable_modules()) == 2
        assert snapshot(server.config) == once
        remove()
        assert snapshot(server.config) == before


def test_a_chain_of_links_to_the_file_stays_links_and_its_file_stays(server):
    """A dotfile manager that took over the file we made: the configuration
    folder links to its store through a second link."""
    install()
    path = cable_file(server)
    store = server.root / "dotfiles"
    store.mkdir()
    (store / "real").write_bytes(path.read_bytes())
    if server.name == "pulseaudio":
        with (store / "real").open("a") as file:
            file.write(USER_SOURCE)
    (store / "middle").symlink_to("real")
    path.unlink()
    path.symlink_to(store / "middle")

    remove()
    assert path.is_symlink() and (store / "middle").is_symlink()
    assert os.readlink(store / "middle") == "real"
    assert (store / "real").is_file()

    server.restart()
    assert SINK not in sinks() and SOURCE not in sources()
    if server.name == "pulseaudio":
        assert "auto_null" in sinks()
        assert "mine" in source_names()

    # What removal left behind the links makes the cable again.
    install()
    server.restart()
    wait_for_cable()
    assert len(cable_modules()) == 2
    assert path.is_symlink() and (store / "middle").is_symlink()
    assert sorted(p.name for p in store.iterdir()) == ["middle", "real"]
