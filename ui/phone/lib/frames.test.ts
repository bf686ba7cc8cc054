import { describe, expect, it } from 'vitest';
import { buildFrame, FrameCutter, meterFill, nextSequence, pcm16le, peak } from './frames';

describe('frame', () => {
  it('puts the sequence big-endian, then the stamp, then the payload', () => {
    const frame = buildFrame(0x01020304, 0xa0b0c0d0, new Uint8Array([7, 8, 9]));
    expect([...frame]).toEqual([1, 2, 3, 4, 0xa0, 0xb0, 0xc0, 0xd0, 7, 8, 9]);
  });

  it('keeps the low 32 bits of a millisecond stamp', () => {
    const frame = buildFrame(0, 2 ** 32 + 5.7, new Uint8Array());
    expect([...frame.subarray(4)]).toEqual([0, 0, 0, 5]);
  });

  it('wraps the sequence at 2^32', () => {
    expect(nextSequence(0xfffffffe)).toBe(0xffffffff);
    expect(nextSequence(0xffffffff)).toBe(0);
    expect([...buildFrame(nextSequence(0xffffffff), 0, new Uint8Array()).subarray(0, 4)]).toEqual([0, 0, 0, 0]);
    expect([...buildFrame(0xffffffff, 0, new Uint8Array()).subarray(0, 4)]).toEqual([255, 255, 255, 255]);
  });
});

describe('pcm16le', () => {
  it.each([
    [0, 0],
    [0.5, 16384],
    [-0.5, -16384],
    [-1, -32768],
    [1, 32767],
    [1.5, 32767],
    [-7, -32768],
    [Infinity, 32767],
    [-Infinity, -32768],
    [NaN, 0],
    [1 / 32768, 1],
    [-1 / 32768, -1],
  ])('%f becomes %i', (sample, expected) => {
    const bytes = pcm16le(new Float32Array([sample]));
    expect(bytes.length).toBe(2);
    expect(new DataView(bytes.buffer).getInt16(0, true)).toBe(expected);
  });

  it('writes little-endian, sample after sample', () => {
    // 0.25 -> 8192 = 0x2000, -0.25 -> -8192 = 0xe000
    expect([...pcm16le(new Float32Array([0.25, -0.25]))]).toEqual([0x00, 0x20, 0x00, 0xe0]);
  });

  it('turns a 960-sample frame into 1920 bytes', () => {
    expect(pcm16le(new Float32Array(960)).length).toBe(1920);
  });
});

describe('FrameCutter', () => {
  const ramp = (from: number, length: number) => Float32Array.from({ length }, (_, i) => from + i);

  it('cuts 128-sample blocks into 960-sample frames across block boundaries', () => {
    const frames: Float32Array[] = [];
    const cutter = new FrameCutter((frame) => frames.push(frame));
    // 23 blocks are 2944 samples: three frames (2880) and 64 left over.
    for (let block = 0; block < 23; block++) cutter.push(ramp(block * 128, 128));
    expect(frames.map((f) => f.length)).toEqual([960, 960, 960]);
    frames.forEach((frame, n) => expect([...frame]).toEqual([...ramp(n * 960, 960)]));
    // The 64 left over begin the next frame.
    cutter.push(ramp(2944, 896));
    expect([...frames[3]]).toEqual([...ramp(2880, 960)]);
  });

  it('hands out a fresh array each time, so a transferred frame leaves the next intact', () => {
    const frames: Float32Array[] = [];
    const cutter = new FrameCutter((frame) => frames.push(frame));
    cutter.push(new Float32Array(960).fill(0.5));
    cutter.push(new Float32Array(960).fill(-0.5));
    expect(frames[0]).not.toBe(frames[1]);
    expect(frames[0][959]).toBe(0.5);
    expect(frames[1][0]).toBe(-0.5);
  });

  it('takes blocks of other lengths, longer than a frame included', () => {
    const frames: Float32Array[] = [];
    const cutter = new FrameCutter((frame) => frames.push(frame));
    cutter.push(ramp(0, 100));
    cutter.push(ramp(100, 2000));
    expect(frames.length).toBe(2);
    expect([...frames[1]]).toEqual([...ramp(960, 960)]);
  });
});

describe('level', () => {
  it('reads the largest magnitude, clipped to 1', () => {
    expect(peak(new Float32Array([0.1, -0.6, 0.3]))).toBeCloseTo(0.6);
    expect(peak(new Float32Array([2]))).toBe(1);
  });

  it('fills the meter from -60 dBFS (empty) to 0 dBFS (full)', () => {
    expect(meterFill(0)).toBe(0);
    expect(meterFill(0.0005)).toBe(0);
    expect(meterFill(1)).toBe(1);
    expect(meterFill(0.1)).toBeCloseTo(2 / 3);
  });
});
