"""What the build gives a desktop: the desktop entry and AppStream data,
the icon set in its formats, `cmake --install` and the Debian package."""
import os
import struct
import subprocess
from pathlib import Path

import pytest

import harness

BUILD = harness.BIN_DIR.resolve()
SOURCE = harness.SOURCE_DIR.resolve()
APP_ID = "com.quorvel.desktop"


def run(*args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300, **kw)


def test_the_desktop_entry_and_metainfo_validate():
    entry = run("desktop-file-validate", SOURCE / "data" / f"{APP_ID}.desktop")
    assert entry.returncode == 0 and entry.stdout == "", entry.stdout + entry.stderr
    meta = run("appstreamcli", "validate", "--no-net", "--explain",
               SOURCE / "data" / f"{APP_ID}.metainfo.xml")
    assert meta.returncode == 0, meta.stdout + meta.stderr


def png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_the_icon_set_holds_every_size_in_each_format():
    icons = BUILD / "icons"
    for size in (32, 128, 256):
        assert png_size((icons / "png" / f"icon-{size}.png").read_bytes()) == (size, size)

    ico = (icons / "icon.ico").read_bytes()
    reserved, kind, count = struct.unpack("<HHH", ico[:6])
    assert (reserved, kind, count) == (0, 1, 3)
    sizes = []
    for i in range(count):
        w, h, _, _, _, _, length, offset = struct.unpack("<BBBBHHII", ico[6 + 16 * i:22 + 16 * i])
        assert png_size(ico[offset:offset + length]) == ((w or 256), (h or 256))
        sizes.append(w or 256)
    assert sizes == [32, 128, 256]

    icns = (icons / "icon.icns").read_bytes()
    assert icns[:4] == b"icns" and struct.unpack(">I", icns[4:8])[0] == len(icns)
    found, at = {}, 8
    while at < len(icns):
        kind, length = icns[at:at + 4], struct.unpack(">I", icns[at + 4:at + 8])[0]
        found[kind] = png_size(icns[at + 8:at + length])
        at += length
    assert found == {b"icp5": (32, 32), b"ic07": (128, 128), b"ic08": (256, 256)}

    # The tool that reads icons on this system agrees.
    listed = run("identify", icons / "icon.ico").stdout.splitlines()
    assert len(listed) == 3, listed


def test_install_puts_the_program_entry_metainfo_and_icons_in_place(tmp_path):
    result = run("cmake", "--install", BUILD, "--prefix", "/usr",
                 env={**os.environ, "DESTDIR": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    root = tmp_path / "usr"
    expected = [
        "bin/quorvel",
        f"share/applications/{APP_ID}.desktop",
        f"share/metainfo/{APP_ID}.metainfo.xml",
        f"share/icons/hicolor/32x32/apps/{APP_ID}.png",
        f"share/icons/hicolor/128x128/apps/{APP_ID}.png",
        f"share/icons/hicolor/256x256/apps/{APP_ID}.png",
        f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
        "share/doc/quorvel/THIRD-PARTY-NOTICES.txt",
    ]
    for path in expected:
        assert (root / path).is_file(), path
    assert os.access(root / "bin/quorvel", os.X_OK)
    assert run(root / "bin/quorvel", "--version").stdout == "0.1.2\n"


def test_the_debian_package_names_the_libraries_the_program_links(tmp_path):
    result = run("cpack", "-G", "DEB", "-B", tmp_path, "--config", BUILD / "CPackConfig.cmake")
    assert result.returncode == 0, result.stdout + result.stderr
    [deb] = list(tmp_path.glob("*.deb"))
    assert deb.name.startswith("quorvel-desktop_0.1.2_")
    fields = {f: run("dpkg-deb", "-f", deb, f).stdout.strip() for f in ("Package", "Version", "Depends")}
    assert fields["Package"] == "quorvel-desktop" and fields["Version"] == "0.1.2"
    # Computed from the binary by dpkg-shlibdeps, not written by hand.
    for library in ("libwebkit2gtk-4.1-0", "libopus0", "libpulse0", "libqrencode4"):
        assert library in fields["Depends"], fields["Depends"]
    contents = run("dpkg-deb", "-c", deb).stdout
    assert "./usr/bin/quorvel" in contents and f"{APP_ID}.desktop" in contents
    assert "./usr/share/doc/quorvel/THIRD-PARTY-NOTICES.txt" in contents, contents
