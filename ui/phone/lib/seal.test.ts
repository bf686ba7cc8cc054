import { describe, expect, it } from 'vitest';
import { importKey, seal } from './seal';

const hex = (text: string) => Uint8Array.from(text.match(/../g) ?? [], (pair) => parseInt(pair, 16));
const toHex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

// The vectors the host's own cipher tests open (tests/unit/packet_cipher_test.cpp):
// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13 to
// 15: AES-256, 96-bit IV, no additional data.
const VECTORS = [
  {
    name: 'case 13',
    key: '0000000000000000000000000000000000000000000000000000000000000000',
    iv: '000000000000000000000000',
    plaintext: '',
    ciphertext: '',
    tag: '530f8afbc74536b9a963b4f1c4cb738b',
  },
  {
    name: 'case 14',
    key: '0000000000000000000000000000000000000000000000000000000000000000',
    iv: '000000000000000000000000',
    plaintext: '00000000000000000000000000000000',
    ciphertext: 'cea7403d4d606b6e074ec5d3baf39d18',
    tag: 'd0d1c8a799996bf0265b98b5d48ab919',
  },
  {
    name: 'case 15',
    key: 'feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308',
    iv: 'cafebabefacedbaddecaf888',
    plaintext:
      'd9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72' +
      '1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255',
    ciphertext:
      '522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa' +
      '8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad',
    tag: 'b094dac5d93471bdec1a502270e3cc6c',
  },
];

describe('seal', () => {
  it.each(VECTORS)('gives nonce, ciphertext and tag of $name', async (v) => {
    const key = await importKey(hex(v.key));
    const packet = await seal(key, hex(v.plaintext), hex(v.iv));
    expect(toHex(packet)).toBe(v.iv + v.ciphertext + v.tag);
  });

  it('draws a fresh nonce for every packet, and the packet opens to the frame', async () => {
    const raw = crypto.getRandomValues(new Uint8Array(32));
    const key = await importKey(raw);
    const frame = Uint8Array.from({ length: 69 }, (_, i) => i);
    const first = await seal(key, frame);
    const second = await seal(key, frame);
    expect(first.length).toBe(12 + 69 + 16);
    expect(toHex(first.subarray(0, 12))).not.toBe(toHex(second.subarray(0, 12)));
    const opener = await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['decrypt']);
    const opened = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: first.subarray(0, 12) }, opener, first.subarray(12));
    expect(new Uint8Array(opened)).toEqual(frame);
  });
});
