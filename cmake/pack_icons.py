#!/usr/bin/env python3
"""Packs PNG images into the Windows (.ico) and macOS (.icns) icon formats.

    pack_icons.py OUT.ico OUT.icns 32=icon-32.png 128=icon-128.png 256=icon-256.png

Both formats can hold PNG data as it is: an ICO directory entry may point at
a PNG image (Windows Vista and later), and the ICNS types below are PNG.
"""
import struct
import sys

# ICNS element types that carry PNG data, by pixel size.
ICNS_TYPES = {32: b"icp5", 64: b"icp6", 128: b"ic07", 256: b"ic08", 512: b"ic09"}


def png_size(data: bytes) -> tuple[int, int]:
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise SystemExit("pack_icons: not a PNG image")
    return struct.unpack(">II", data[16:24])


def ico(images: list[bytes]) -> bytes:
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for data in images:
        width, height = png_size(data)
        # 0 stands for 256 in the one-byte size fields.
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def icns(images: list[bytes]) -> bytes:
    body = b""
    for data in images:
        width, _ = png_size(data)
        if width in ICNS_TYPES:
            body += ICNS_TYPES[width] + struct.pack(">I", 8 + len(data)) + data
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main() -> None:
    ico_path, icns_path, *sources = sys.argv[1:]
    images = []
    for source in sources:
        _, path = source.split("=", 1)
        with open(path, "rb") as f:
            images.append(f.read())
    with open(ico_path, "wb") as f:
        f.write(ico(images))
    with open(icns_path, "wb") as f:
        f.write(icns(images))


if __name__ == "__main__":
    main()
