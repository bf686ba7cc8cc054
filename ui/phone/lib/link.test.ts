import { describe, expect, it } from 'vitest';
import { decodeKey, parseLink } from './link';

// The 32 bytes 0..31 as the host writes them (base64url, no padding).
const KEY_TEXT = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const KEY = Uint8Array.from({ length: 32 }, (_, i) => i);

// The browser's own base64, made url-safe, as the host writes the key.
const base64url = (bytes: Uint8Array) =>
  btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

describe('parseLink', () => {
  it('reads the key from the fragment', () => {
    expect(parseLink(`#k=${KEY_TEXT}`)).toEqual({ key: KEY, forcePcm: false });
  });

  it('takes codec=pcm as forcing the fallback, in either order', () => {
    expect(parseLink(`#k=${KEY_TEXT}&codec=pcm`)?.forcePcm).toBe(true);
    expect(parseLink(`#codec=pcm&k=${KEY_TEXT}`)?.forcePcm).toBe(true);
    expect(parseLink(`#k=${KEY_TEXT}&codec=opus`)?.forcePcm).toBe(false);
  });

  it("decodes what the browser's own base64 writes, for keys that use the whole alphabet", () => {
    for (let round = 0; round < 64; round++) {
      const key = crypto.getRandomValues(new Uint8Array(32));
      expect(decodeKey(base64url(key))).toEqual(key);
    }
    expect(decodeKey('_'.repeat(42) + '8')).toEqual(new Uint8Array(32).fill(0xff));
  });

  it.each([
    ['', 'an empty fragment'],
    ['#', 'no parameters'],
    ['#codec=pcm', 'no key'],
    ['#k=', 'an empty key'],
    [`#k=${KEY_TEXT.slice(0, 42)}`, '42 characters'],
    [`#k=${KEY_TEXT}A`, '44 characters'],
    [`#k=${KEY_TEXT}=`, 'padding'],
    [`#k=${KEY_TEXT.slice(0, 42)}+`, "standard base64's '+'"],
    [`#k=${KEY_TEXT.slice(0, 42)}/`, "standard base64's '/'"],
    [`#k=${KEY_TEXT.slice(0, 42)}.`, 'a character outside the alphabet'],
    [`#k=${KEY_TEXT.slice(0, 42)}9`, 'stray bits in the last character'],
    [`#k=${KEY_TEXT.slice(0, 20)} ${KEY_TEXT.slice(21)}`, 'a blank'],
    [`#key=${KEY_TEXT}`, 'another parameter name'],
  ])('refuses %s (%s)', (hash) => {
    expect(parseLink(hash)).toBeUndefined();
  });
});
