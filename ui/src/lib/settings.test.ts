import { describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS, parseSettings } from './settings';

describe('reading the saved record', () => {
  it.each([
    ['nothing stored', null],
    ['a lone brace', '{'],
    ['an array', '[1,2]'],
    ['a number', '42'],
    ['a string', '"47801"'],
    ['null', 'null'],
    ['an empty object', '{}'],
    ['every field null', '{"device":null,"port":null,"latency":null,"pcm":null,"usb":null,"secure":null}'],
    ['every field of another type', '{"device":5,"port":47801,"latency":[40],"pcm":"false","usb":1,"secure":{},"browserPhone":"on","deviceChosen":"yes"}'],
  ])('%s gives the defaults', (_, text) => {
    expect(parseSettings(text)).toEqual(DEFAULT_SETTINGS);
  });

  it('takes stored values unchanged and fills the rest', () => {
    const text = JSON.stringify({ device: 'Speakers', port: ' 9000x', secure: true, browserPhone: true, extra: 1 });
    expect(parseSettings(text)).toEqual({
      device: 'Speakers',
      port: ' 9000x',
      latency: '40',
      pcm: false,
      usb: false,
      secure: true,
      denoise: false,
      agc: false,
      browserPhone: true,
      deviceChosen: false,
    });
  });

  it('keeps an empty text and false as stored rather than defaulting them', () => {
    expect(parseSettings('{"port":"","latency":"","pcm":false}')).toMatchObject({ port: '', latency: '', pcm: false });
  });
});
