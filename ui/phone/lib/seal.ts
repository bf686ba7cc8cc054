// Sealing as the host opens it: AES-256-GCM under the key from the link,
// a fresh random 12-byte nonce per packet, no additional data, the full
// 16-byte tag; the packet is nonce || ciphertext || tag.

export const NONCE_BYTES = 12;
export const TAG_BYTES = 16;

export function importKey(raw: Uint8Array<ArrayBuffer>): Promise<CryptoKey> {
  return crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt']);
}

export async function seal(
  key: CryptoKey,
  frame: Uint8Array<ArrayBuffer>,
  nonce: Uint8Array<ArrayBuffer> = crypto.getRandomValues(new Uint8Array(NONCE_BYTES)),
): Promise<Uint8Array<ArrayBuffer>> {
  // WebCrypto appends the tag to the ciphertext, as the packet wants it.
  const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce, tagLength: TAG_BYTES * 8 }, key, frame);
  const packet = new Uint8Array(NONCE_BYTES + sealed.byteLength);
  packet.set(nonce);
  packet.set(new Uint8Array(sealed), NONCE_BYTES);
  return packet;
}
