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
