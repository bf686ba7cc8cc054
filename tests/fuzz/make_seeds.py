"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/ from
what quorvel-phone really sends (Opus and PCM frames, plain and sealed with
the fuzz targets' run key, a USB stream) and from python-zeroconf's mDNS
packets. Run once when the formats change:

    tests/netns-run /usr/bin/python3 tests/fuzz/make_seeds.py BUILD_DIR
"""
import base64
import json
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
os.environ.setdefault("QUORVEL_BIN_DIR", sys.argv[1] if len(sys.argv) > 1 else "build")
sys.path.insert(0, str(HERE.parent / "e2e"))
import harness  # noqa: E402

CORPUS = HERE / "corpus"
RUN_KEY = bytes(range(1, 33))  # fuzz_run.h
LINK = "quorvel://pair?h=127.0.0.1&p={port}&k=" + base64.urlsafe_b64encode(RUN_KEY).decode().rstrip("=")


def mode(pcm=False, sealed=False, rate_index=0):
    return bytes([int(pcm) | int(sealed) << 1 | rate_index << 2])


def phone_datagrams(*args):
    with harness.UdpCollector() as peer:
        extra = ["--link", LINK.format(port=peer.port)] if "--sealed" in args else []
        args = [a for a in args if a != "--sealed"]
        harness.run_phone("--port", peer.port, "--duration", 0.2, "--quiet", *extra, *args)
        return peer.settle()


def records(datagrams):
    return b"".join(len(d).to_bytes(2, "big") + d for d in datagrams)


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def main():
    kinds = {
        "opus": ([], dict()),
        "opus-10ms-lossy": (["--frame-ms", "10", "--drop-every", "3"], dict(rate_index=1)),
        "pcm": (["--pcm", "--rate", "16000"], dict(pcm=True, rate_index=2)),
        "opus-sealed": (["--sealed"], dict(sealed=True)),
        "pcm-sealed": (["--pcm", "--sealed"], dict(pcm=True, sealed=True, rate_index=3)),
    }
    for name, (args, shape) in kinds.items():
        datagrams = phone_datagrams(*args)[:6]
        write("datagram", name, mode(**shape) + records(datagrams))
        for cut in (0, 1, 7, 200):
            write("usb_stream", f"{name}-cut{cut}", mode(**shape) + bytes([cut]) + records(datagrams))
    write("usb_stream", "bad-length", mode() + bytes([0]) + records(phone_datagrams()[:2]) + b"\x10\x01")

    command_args = {
        "wifi": {"device": None, "port": 47801, "latencyMs": 40, "pcm": False, "usb": False, "secure": False},
        "usb-secure": {"device": "cable", "port": 47802, "latencyMs": 20, "pcm": True, "usb": True, "secure": True},
        "absent-device": {"port": 0, "latencyMs": 40.0, "pcm": False, "usb": False, "secure": True},
        "bad-port": {"device": "", "port": 70000, "latencyMs": 40, "pcm": False, "usb": False, "secure": False},
        "bad-types": {"device": 5, "port": "47801", "latencyMs": -1, "pcm": "true", "usb": None, "secure": 1},
    }
    for name, args in command_args.items():
        write("command_args", name, json.dumps(args).encode())
    write("command_args", "not-an-object", b"[1, 2, 3]")
    write("command_args", "null", b"null")


if __name__ == "__main__":
    main()
