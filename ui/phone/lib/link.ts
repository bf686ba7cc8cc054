// What the page learns from its link, https://HOST:PORT/#k=KEY[&codec=pcm]:
// the run's 32-byte key, base64url without padding, and whether the PCM
// fallback is forced. The key lives in the fragment so that it never
// travels to any server.

export const KEY_BYTES = 32;

export interface PageLink {
  key: Uint8Array<ArrayBuffer>;
  forcePcm: boolean;
}

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

/**
 * Decodes exactly 43 base64url characters into 32 bytes; anything else
 * (padding, '+' or '/', another length, stray bits in the last character)
 * is not a key.
 */
export function decodeKey(text: string): Uint8Array<ArrayBuffer> | undefined {
  if (text.length !== 43) return undefined;
  const bytes = new Uint8Array(KEY_BYTES);
  let bits = 0;
  let value = 0;
  let written = 0;
  for (const char of text) {
    const digit = ALPHABET.indexOf(char);
    if (digit < 0) return undefined;
    value = (value << 6) | digit;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes[written++] = (value >> bits) & 0xff;
      value &= (1 << bits) - 1;
    }
  }
  // 43 characters carry 258 bits: the last two must be zero, as the host writes them.
  return value === 0 ? bytes : undefined;
}

export function parseLink(hash: string): PageLink | undefined {
  const params = new URLSearchParams(hash.replace(/^#/, ''));
  const text = params.get('k');
  const key = text === null ? undefined : decodeKey(text);
  if (!key) return undefined;
  return { key, forcePcm: params.get('codec') === 'pcm' };
}
