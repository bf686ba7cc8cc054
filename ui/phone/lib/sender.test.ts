import { describe, expect, it } from 'vitest';
import { importKey } from './seal';
import { Sender, type PacketLink } from './sender';

const RAW_KEY = Uint8Array.from({ length: 32 }, (_, i) => 100 + i);

// A socket stand-in that only says whether it is open or backed up, and
// keeps what it was given.
class Link implements PacketLink {
  open = true;
  backlogged = false;
  sent: Uint8Array<ArrayBuffer>[] = [];
  send(packet: Uint8Array<ArrayBuffer>): boolean {
    this.sent.push(packet);
    return true;
  }
}

async function open(packet: Uint8Array<ArrayBuffer>): Promise<Uint8Array> {
  const key = await crypto.subtle.importKey('raw', RAW_KEY, 'AES-GCM', false, ['decrypt']);
  return new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv: packet.subarray(0, 12) }, key, packet.subarray(12)));
}

const sequence = (frame: Uint8Array) => new DataView(frame.buffer).getUint32(0, false);

describe('Sender (PCM)', () => {
  it('numbers frames across reconnects, skips under a backlog and sends nothing while closed', async () => {
    const levels: number[] = [];
    const sender = new Sender(await importKey(RAW_KEY), 'pcm', (level) => levels.push(level));
    const frame = () => new Float32Array(960).fill(0.25);
    const settle = () => sender.offer(new Uint8Array()).then(() => {});

    const first = new Link();
    first.open = false;
    sender.link = first;
    sender.frame(frame()); // still connecting: dropped, no number taken
    first.open = true;
    sender.frame(frame()); // 0
    sender.frame(frame()); // 1
    first.backlogged = true;
    sender.frame(frame()); // 2, skipped
    first.backlogged = false;
    sender.frame(frame()); // 3
    first.open = false;
    sender.frame(frame()); // lost connection: dropped
    const second = new Link();
    sender.link = second;
    sender.frame(frame()); // 4, on the new socket
    await settle(); // number 5, an empty payload, goes to the new socket too

    const firstFrames = await Promise.all(first.sent.map(open));
    const secondFrames = await Promise.all(second.sent.map(open));
    expect(firstFrames.map(sequence)).toEqual([0, 1, 3]);
    expect(secondFrames.map(sequence)).toEqual([4, 5]);
    // A PCM frame: 8 bytes of header and 960 samples of 8192 (0.25).
    expect(first.sent[0].length).toBe(12 + 8 + 1920 + 16);
    expect(new DataView(firstFrames[0].buffer).getInt16(8 + 2 * 500, true)).toBe(8192);
    expect(levels).toEqual(Array(7).fill(0.25));
  });
});
