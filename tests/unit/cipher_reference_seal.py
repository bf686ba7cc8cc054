"""Seals audio frames the way the phone does, with an AES-GCM implementation
that has nothing to do with ours (python3-cryptography), so the host's opening
is checked against an independent peer.

usage: cipher_reference_seal.py KEY_HEX random|fixed LENGTH...
Prints one line per length: the sealed packet (nonce, ciphertext, tag) and the
frame that was sealed, both in hex. "fixed" seals every frame under one nonce.
"""
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main():
    key = bytes.fromhex(sys.argv[1])
    fixed_nonce = os.urandom(12) if sys.argv[2] == "fixed" else None
    aead = AESGCM(key)
    for length in sys.argv[3:]:
        nonce = fixed_nonce or os.urandom(12)
        frame = os.urandom(int(length))
        packet = nonce + aead.encrypt(nonce, frame, None)
        print(packet.hex(), frame.hex())


main()
