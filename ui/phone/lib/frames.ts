// The frame the host reads: a 4-byte big-endian sequence number, 4 bytes it
// never reads (here a millisecond stamp, for anyone reading a capture), and
// the payload: one 20 ms Opus packet or 960 16-bit little-endian samples.

export const SAMPLE_RATE = 48000;
export const FRAME_SAMPLES = 960;
export const HEADER_BYTES = 8;

/** The number after `sequence`, wrapping at 2^32 as the host expects. */
export function nextSequence(sequence: number): number {
  return (sequence + 1) >>> 0;
}

export function buildFrame(sequence: number, stamp: number, payload: Uint8Array): Uint8Array<ArrayBuffer> {
  const frame = new Uint8Array(HEADER_BYTES + payload.length);
  const view = new DataView(frame.buffer);
  view.setUint32(0, sequence >>> 0, false);
  view.setUint32(4, stamp >>> 0, false);
  frame.set(payload, HEADER_BYTES);
  return frame;
}

/**
 * Float samples as signed 16-bit little-endian, scaled by 32768 as the host
 * scales them back; samples beyond [-1, 1] are clipped rather than wrapped,
 * and NaN becomes silence.
 */
export function pcm16le(samples: Float32Array): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(samples.length * 2);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < samples.length; i++) {
    const scaled = Math.round(samples[i] * 32768);
    const clipped = scaled > 32767 ? 32767 : scaled < -32768 ? -32768 : scaled || 0;
    view.setInt16(i * 2, clipped, true);
  }
  return bytes;
}

/**
 * Gathers the audio graph's blocks (128 samples in every browser today, but
 * any length is taken) into frames of exactly 960 samples. Each frame is a
 * fresh array the receiver may keep or transfer.
 */
export class FrameCutter {
  private frame = new Float32Array(FRAME_SAMPLES);
  private filled = 0;

  constructor(private readonly onFrame: (frame: Float32Array<ArrayBuffer>) => void) {}

  push(block: Float32Array): void {
    let offset = 0;
    while (offset < block.length) {
      const take = Math.min(FRAME_SAMPLES - this.filled, block.length - offset);
      this.frame.set(block.subarray(offset, offset + take), this.filled);
      this.filled += take;
      offset += take;
      if (this.filled === FRAME_SAMPLES) {
        const full = this.frame;
        this.frame = new Float32Array(FRAME_SAMPLES);
        this.filled = 0;
        this.onFrame(full);
      }
    }
  }
}

/** The largest absolute sample of a frame, 0 to 1 (clipped). */
export function peak(frame: Float32Array): number {
  let highest = 0;
  for (let i = 0; i < frame.length; i++) {
    const magnitude = Math.abs(frame[i]);
    if (magnitude > highest) highest = magnitude;
  }
  return Math.min(highest, 1);
}

/** A peak as the meter's fill, 0 to 1: -60 dBFS and below empty, 0 dBFS full. */
export function meterFill(level: number): number {
  if (!(level > 0.001)) return 0;
  return Math.min(1, (20 * Math.log10(level) + 60) / 60);
}
