"""The Windows packages of scripts/package-windows.sh: the MSI's tables as
msitools reads them, the zip's contents, and under Wine's msiexec a per-user
install, a second install of the same package, an upgrade to a newer version
(built here from a copy of the source with the patch version raised), a
refused downgrade and the uninstall.

Needs WINEPREFIX (a prefix made by wineboot) and QUORVEL_WINDOWS_BIN_DIR, the
tree that scripts/package-windows.sh packed.
"""
import os
import re
import shutil
import struct
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest

WINE64 = "/usr/lib/wine/wine64"
SOURCE = Path(__file__).resolve().parents[3]
WINDOWS_BIN_DIR = Path(os.environ.get("QUORVEL_WINDOWS_BIN_DIR", "build-windows")).resolve()
SHIPPED = ["quorvel.exe", "quorvel-phone.exe", "THIRD-PARTY-NOTICES.txt"]
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"


def project_version(tree: Path) -> str:
    cache = (tree / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, re.M).group(1)


VERSION = project_version(WINDOWS_BIN_DIR)


def package(tree: Path, version: str, kind: str) -> Path:
    return tree / f"quorvel-{version}-x64.{kind}"


def wine_env() -> dict:
    # No menu entries on this Linux desktop for the shortcuts Wine makes.
    return {**os.environ, "WINEDLLOVERRIDES": "winemenubuilder.exe=d", "WINEDEBUG": "-all"}


def wine(*args, timeout=120) -> subprocess.CompletedProcess:
    return subprocess.run([WINE64, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=wine_env())


def windows_path(path: Path) -> str:
    return "Z:" + str(path).replace("/", "\\")


def unix_path(path: str) -> Path:
    drive, rest = path[0].lower(), path[3:].replace("\\", "/")
    assert drive == "c" and path[1:3] == ":\\", path
    return Path(os.environ["WINEPREFIX"]) / "drive_c" / rest


def folder(variable: str) -> Path:
    return unix_path(wine("cmd", "/c", f"echo %{variable}%").stdout.strip())


def msiexec(*args) -> int:
    return wine("msiexec", *args, "/qn", timeout=300).returncode


def msi_table(msi: Path, table: str) -> list[list[str]]:
    # A table with binary columns (Icon) leaves their streams as files in
    # the working folder.
    with tempfile.TemporaryDirectory() as scratch:
        out = subprocess.run(["msiinfo", "export", str(msi), table], capture_output=True,
                             text=True, check=True, cwd=scratch).stdout
    # Column names, column types and the table's name come first.
    return [line.split("\t") for line in out.splitlines()[3:]]


def msi_property(msi: Path, name: str) -> str | None:
    return next((row[1] for row in msi_table(msi, "Property") if row[0] == name), None)


def registry(key: str) -> dict[str, dict[str, str]]:
    """The values under a key and its subkeys, by subkey path."""
    result = wine("reg", "query", key, "/s")
    found: dict[str, dict[str, str]] = {}
    current = None
    for line in result.stdout.splitlines():
        if line.startswith("HKEY_"):
            current = found.setdefault(line.strip(), {})
        elif current is not None and line.startswith("    "):
            parts = re.split(r"\s{4}", line.strip(), maxsplit=2)
            current[parts[0]] = parts[2] if len(parts) == 3 else ""
    return found


def uninstall_entries() -> list[dict[str, str]]:
    """The programs list's entries named quorvel. Windows keeps a per-user
    install's under HKCU; Wine writes every install's under HKLM."""
    entries = []
    for root in ("HKCU", "HKLM"):
        entries += [values for values in registry(f"{root}\\{UNINSTALL_KEY}").values()
                    if values.get("DisplayName") == "quorvel"]
    return entries


def squashed(guid: str) -> str:
    """A product code as the installer's registry keys spell it."""
    g = guid.strip("{}").replace("-", "")
    pairs = lambda s: "".join(s[i + 1] + s[i] for i in range(0, len(s), 2))  # noqa: E731
    return g[7::-1] + g[11:7:-1] + g[15:11:-1] + pairs(g[16:20]) + pairs(g[20:])


def shortcut_target(lnk: Path) -> str:
    """The local path a shell link points at (its LinkInfo's base path)."""
    data = lnk.read_bytes()
    assert struct.unpack_from("<I", data, 0)[0] == 0x4C, "not a shell link"
    flags = struct.unpack_from("<I", data, 0x14)[0]
    at = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    assert flags & 0x2, "the link has no LinkInfo"
    base = at + struct.unpack_from("<I", data, at + 16)[0]
    return data[base:data.index(b"\0", base)].decode("latin-1")


def installed_version(exe: Path) -> str:
    result = wine(exe, "--version")
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.fixture(scope="module")
def msi() -> Path:
    assert os.environ.get("WINEPREFIX"), "WINEPREFIX names no prefix"
    path = package(WINDOWS_BIN_DIR, VERSION, "msi")
    assert path.exists(), f"{path}: run scripts/package-windows.sh first"
    return path


@pytest.fixture(scope="module")
def next_msi(tmp_path_factory, msi) -> tuple[str, Path]:
    """The package of the next patch version: this source tree copied with
    the version raised in its one place, and built as users get it."""
    major, minor, patch = map(int, VERSION.split("."))
    version = f"{major}.{minor}.{patch + 1}"
    work = tmp_path_factory.mktemp("next")
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=SOURCE, capture_output=True, check=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        source = SOURCE / name
        if name.startswith("ui/") or not source.is_file():
            continue
        (work / "src" / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, work / "src" / name)
    cmake_lists = work / "src" / "CMakeLists.txt"
    text, count = re.subn(r"(project\(quorvel VERSION )[0-9.]+", rf"\g<1>{version}",
                          cmake_lists.read_text())
    assert count == 1, "no project version in CMakeLists.txt"
    cmake_lists.write_text(text)
    # The screen and the phone's page as the packed tree built them: the
    # copy needs no npm.
    built = subprocess.run(
        [work / "src" / "scripts" / "package-windows.sh", work / "build",
         f"-DQUORVEL_SCREEN_DIR={WINDOWS_BIN_DIR / 'ui-dist'}",
         f"-DQUORVEL_PHONE_PAGE_DIR={WINDOWS_BIN_DIR / 'phone-dist'}", "-DQUORVEL_TESTS=OFF"],
        capture_output=True, text=True, timeout=1800)
    assert built.returncode == 0, built.stdout[-3000:] + built.stderr[-3000:]
    return version, package(work / "build", version, "msi")


def test_the_msi_tables_describe_a_per_user_package_of_this_version(msi):
    tables = subprocess.run(["msiinfo", "tables", str(msi)], capture_output=True, text=True)
    assert tables.returncode == 0 and tables.stderr == "", tables.stderr
    for table in tables.stdout.split():
        msi_table(msi, table)  # each one reads without error

    assert msi_property(msi, "ProductVersion") == VERSION
    assert msi_property(msi, "ProductName") == "quorvel"
    assert msi_property(msi, "Manufacturer") == "quorvel"
    # Per user: no ALLUSERS, and the summary's word count says that the
    # package is compressed (2) and needs no elevation (8).
    assert msi_property(msi, "ALLUSERS") is None
    summary = subprocess.run(["msiinfo", "suminfo", str(msi)], capture_output=True, text=True,
                             check=True).stdout
    assert re.search(r"^Source: 10 ", summary, re.M), summary
    assert sorted(row[2].split("|")[-1] for row in msi_table(msi, "File")) == sorted(SHIPPED)
    upgrades = {row[6]: row for row in msi_table(msi, "Upgrade")}
    # Same or older: replaced (both ends inclusive); newer: only detected.
    assert upgrades["QUORVEL_REPLACED"][1:5] == ["0.0.0", VERSION, "", "768"]
    assert upgrades["QUORVEL_NEWER_INSTALLED"][1:5] == [VERSION, "", "", "2"]


def test_the_zip_holds_exactly_the_shipped_files_and_runs_from_any_folder(msi, tmp_path):
    archive = package(WINDOWS_BIN_DIR, VERSION, "zip")
    with zipfile.ZipFile(archive) as z:
        assert sorted(z.namelist()) == sorted(SHIPPED)
        z.extractall(tmp_path / "some folder")
    assert installed_version(tmp_path / "some folder" / "quorvel.exe") == VERSION


@pytest.fixture
def removed_afterwards(msi, next_msi):
    """Whatever a failed run leaves installed goes, for the tests after it."""
    yield
    for package_file in (next_msi[1], msi):
        msiexec("/x", windows_path(package_file))


def test_install_reinstall_upgrade_refused_downgrade_and_uninstall(msi, next_msi,
                                                                   removed_afterwards):
    next_version, next_package = next_msi
    programs = folder("LOCALAPPDATA") / "Programs" / "quorvel"
    start_menu = folder("APPDATA") / "Microsoft" / "Windows" / "Start Menu" / "Programs"
    user_data = folder("LOCALAPPDATA") / "com.quorvel.desktop" / "browser" / "Local State"
    shipped = WINDOWS_BIN_DIR / "package"
    assert not programs.exists() and uninstall_entries() == [], "quorvel is installed already"

    assert msiexec("/i", windows_path(msi)) == 0
    assert sorted(p.name for p in programs.iterdir()) == sorted(SHIPPED)
    for name in SHIPPED:
        assert (programs / name).read_bytes() == (shipped / name).read_bytes(), name
    lnk = start_menu / "quorvel.lnk"
    assert unix_path(shortcut_target(lnk)) == programs / "quorvel.exe"
    [entry] = uninstall_entries()
    assert (entry["DisplayVersion"], entry["Publisher"]) == (VERSION, "quorvel")
    # Installed for this user only: the product is published under HKCU,
    # with the icon that the programs list shows.
    product = squashed(msi_property(msi, "ProductCode"))
    published = registry(f"HKCU\\Software\\Microsoft\\Installer\\Products\\{product}")
    assert not registry(f"HKLM\\Software\\Classes\\Installer\\Products\\{product}")
    icon = next(v["ProductIcon"] for v in published.values() if "ProductIcon" in v)
    assert unix_path(icon).read_bytes() == (WINDOWS_BIN_DIR / "icons" / "icon.ico").read_bytes()
    assert installed_version(programs / "quorvel.exe") == VERSION

    # The same package again changes nothing.
    assert msiexec("/i", windows_path(msi)) == 0
    assert [e["DisplayVersion"] for e in uninstall_entries()] == [VERSION]
    assert sorted(p.name for p in programs.iterdir()) == sorted(SHIPPED)

    # The user's own data, as the window's browser profile leaves it.
    user_data.parent.mkdir(parents=True, exist_ok=True)
    user_data.write_text("{}")

    assert msiexec("/i", windows_path(next_package)) == 0
    assert [e["DisplayVersion"] for e in uninstall_entries()] == [next_version]
    assert installed_version(programs / "quorvel.exe") == next_version
    assert unix_path(shortcut_target(lnk)) == programs / "quorvel.exe"

    # An older package stops at its launch condition and leaves the newer
    # (Windows answers 1603; Wine's msiexec its own code).
    assert msiexec("/i", windows_path(msi)) != 0
    assert [e["DisplayVersion"] for e in uninstall_entries()] == [next_version]
    assert installed_version(programs / "quorvel.exe") == next_version

    assert msiexec("/x", windows_path(next_package)) == 0
    assert not programs.exists()
    assert not lnk.exists()
    assert uninstall_entries() == []
    assert not registry("HKCU\\Software\\quorvel")
    assert user_data.read_text() == "{}"
