import { describe, expect, it } from 'vitest';
import { chooseFormat, OPUS_CONFIG } from './codec';

const encoder = (isConfigSupported: (config: AudioEncoderConfig) => Promise<AudioEncoderSupport>) =>
  ({ isConfigSupported }) as Pick<typeof AudioEncoder, 'isConfigSupported'>;

describe('chooseFormat', () => {
  it('chooses Opus when the encoder supports it, asking for 48 kHz mono 20 ms Opus', async () => {
    const asked: AudioEncoderConfig[] = [];
    const supported = encoder(async (config) => {
      asked.push(config);
      return { supported: true, config };
    });
    expect(await chooseFormat(false, supported)).toBe('opus');
    expect(asked).toEqual([OPUS_CONFIG]);
    expect(asked[0]).toMatchObject({ codec: 'opus', sampleRate: 48000, numberOfChannels: 1 });
    expect(asked[0].opus?.frameDuration).toBe(20000);
  });

  it.each([
    ['no AudioEncoder', undefined],
    ['an AudioEncoder without isConfigSupported', {} as Pick<typeof AudioEncoder, 'isConfigSupported'>],
    ['not supported', encoder(async (config) => ({ supported: false, config }))],
    ['a check that rejects', encoder(() => Promise.reject(new TypeError('bad config')))],
    [
      'a check that throws',
      encoder(() => {
        throw new TypeError('bad config');
      }),
    ],
  ])('falls back to PCM with %s', async (_, candidate) => {
    expect(await chooseFormat(false, candidate)).toBe('pcm');
  });

  it('sends PCM when the link forces it, without asking the encoder', async () => {
    let asked = false;
    const supported = encoder(async (config) => {
      asked = true;
      return { supported: true, config };
    });
    expect(await chooseFormat(true, supported)).toBe('pcm');
    expect(asked).toBe(false);
  });
});

describe('OpusFrames', () => {
  // jsdom has no WebCodecs: a stand-in encoder that holds its frames until
  // the test lets their packets out, as a busy real one does.
  class HeldEncoder {
    static last: HeldEncoder;
    state = 'unconfigured';
    held: number[] = [];
    constructor(private readonly init: { output: (chunk: unknown) => void }) {
      HeldEncoder.last = this;
    }
    get encodeQueueSize() {
      return this.held.length;
    }
    configure() {
      this.state = 'configured';
    }
    encode(data: { timestamp: number }) {
      this.held.push(data.timestamp);
    }
    release() {
      const timestamp = this.held.shift()!;
      this.init.output({ byteLength: 1, copyTo: (into: Uint8Array) => (into[0] = timestamp / 20000) });
    }
    close() {
      this.state = 'closed';
    }
  }
  class StubAudioData {
    timestamp: number;
    constructor(init: { timestamp: number }) {
      this.timestamp = init.timestamp;
    }
    close() {}
  }

  it('puts a frame dropped for a backlog after the packets of the frames before it', async () => {
    const { OpusFrames } = await import('./codec');
    const saved = { encoder: globalThis.AudioEncoder, data: globalThis.AudioData };
    Object.assign(globalThis, { AudioEncoder: HeldEncoder, AudioData: StubAudioData });
    try {
      const order: string[] = [];
      const frames = new OpusFrames(
        (packet) => order.push(`packet ${packet[0]}`),
        () => order.push('error'),
        () => order.push('skip'),
      );
      const frame = new Float32Array(960);
      for (let i = 0; i < 3; i++) frames.encode(frame); // frames 0, 1, 2 wait in the encoder
      frames.encode(frame); // dropped: three are queued
      const encoder = HeldEncoder.last;
      encoder.release();
      expect(order).toEqual(['packet 0']);
      frames.encode(frame); // frame 4 (timestamp slot 3) is taken again
      encoder.release();
      encoder.release();
      expect(order).toEqual(['packet 0', 'packet 1', 'packet 2', 'skip']);
      encoder.release();
      expect(order).toEqual(['packet 0', 'packet 1', 'packet 2', 'skip', 'packet 3']);
    } finally {
      Object.assign(globalThis, { AudioEncoder: saved.encoder, AudioData: saved.data });
    }
  });
});
