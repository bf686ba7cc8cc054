import { describe, expect, it } from 'vitest';
import { cableDevice, hintParts, leadingInteger, levelPercent, pillState, statsLine } from './derive';

describe('cable device', () => {
  it.each([
    [['Speakers', 'CABLE In 16ch', 'CABLE Input'], 'CABLE Input'],
    [['Speakers', 'Cable Line'], 'Cable Line'],
    [['Speakers'], null],
    [[], null],
    [['cable input (VB-Audio)', 'CABLE Input'], 'cable input (VB-Audio)'],
    [['Headset', 'my CaBlE'], 'my CaBlE'],
    [['CABLE In 16ch', 'Speakers'], 'CABLE In 16ch'],
  ])('%j gives %j', (devices, expected) => {
    expect(cableDevice(devices)).toBe(expected);
  });
});

describe('leading integer of a typed text', () => {
  it.each([
    ['47801', 47801],
    ['47801abc', 47801],
    ['  8000', 8000],
    ['+12', 12],
    ['-1', -1],
    ['70000', 70000],
    ['12.9', 12],
    ['1e3', 1],
    ['abc', null],
    ['', null],
    ['   ', null],
    ['-', null],
    ['0x10', 0],
    [47801, 47801],
  ])('%j sends %j', (text, expected) => {
    expect(leadingInteger(text)).toBe(expected);
  });
});

describe('level bar fill', () => {
  it.each([
    [0, 0],
    [0.004, 0],
    [0.005, 1],
    [0.494, 49],
    [0.495, 50],
    [1, 100],
    [1.7, 100],
  ])('level %d fills %d percent', (level, percent) => {
    expect(levelPercent(level)).toBe(percent);
  });
});

describe('status pill', () => {
  it.each([
    ['Idle', false, 'Idle'],
    ['Idle', true, 'Listening'],
    ['WiFi · Opus · out CABLE Input @ 48000 Hz', true, 'Listening'],
    ['Error: device gone', true, 'Error'],
    ['Error: device gone', false, 'Error'],
    ['Errors are rare', false, 'Error'],
    ['error: lower case', false, 'Idle'],
    [' Error: leading blank', false, 'Idle'],
  ] as const)('%j while listening=%s shows %s', (status, listening, pill) => {
    expect(pillState(status, listening)).toBe(pill);
  });
});

describe('figures line', () => {
  const full = { depth_ms: 41.2, target_ms: 40, drift_ppm: 38.1, correction_ppm: 37.5, packets: 1234, concealed: 5, late: 0, dropped: 1, underruns: 0, cutbacks: 0 };
  it.each([
    ['a whole payload', full, 'latency 41 ms · drift +38 ppm · lost 0.4 %'],
    ['negative drift, halves away from zero', { ...full, drift_ppm: -37.5 }, 'latency 41 ms · drift \u221238 ppm · lost 0.4 %'],
    ['positive half', { ...full, depth_ms: 40.5, drift_ppm: 37.5 }, 'latency 41 ms · drift +38 ppm · lost 0.4 %'],
    ['drift that rounds to zero from below', { ...full, drift_ppm: -0.4 }, 'latency 41 ms · drift 0 ppm · lost 0.4 %'],
    ['drift exactly zero', { ...full, drift_ppm: 0 }, 'latency 41 ms · drift 0 ppm · lost 0.4 %'],
    ['nothing arrived yet', { ...full, packets: 0, concealed: 0 }, 'latency 41 ms · drift +38 ppm · lost 0.0 %'],
    ['everything concealed', { ...full, packets: 0, concealed: 50 }, 'latency 41 ms · drift +38 ppm · lost 100.0 %'],
    ['one decimal of the loss', { ...full, packets: 999, concealed: 1 }, 'latency 41 ms · drift +38 ppm · lost 0.1 %'],
    ['an empty queue', { ...full, depth_ms: 0.2 }, 'latency 0 ms · drift +38 ppm · lost 0.4 %'],
    ['no depth', { ...full, depth_ms: undefined }, 'drift +38 ppm · lost 0.4 %'],
    ['a negative depth', { ...full, depth_ms: -3 }, 'drift +38 ppm · lost 0.4 %'],
    ['drift as text', { ...full, drift_ppm: '38' }, 'latency 41 ms · lost 0.4 %'],
    ['drift NaN', { ...full, drift_ppm: NaN }, 'latency 41 ms · lost 0.4 %'],
    ['concealed missing', { depth_ms: 41.2, drift_ppm: 38.1, packets: 10 }, 'latency 41 ms · drift +38 ppm'],
    ['a negative count', { ...full, concealed: -1 }, 'latency 41 ms · drift +38 ppm'],
    ['an infinite count', { ...full, packets: Infinity }, 'latency 41 ms · drift +38 ppm'],
    ['no figure usable', { depth_ms: null, drift_ppm: 'x', packets: 1 }, null],
    ['an empty object', {}, null],
    ['null', null, null],
    ['a number', 41, null],
    ['a text', 'latency 41 ms', null],
  ])('%s gives %j', (_, stats, line) => {
    expect(statsLine(stats)).toBe(line);
  });
});

describe('hint line', () => {
  const WAITING = 'Waiting for the phone — send to 192.168.1.20 or 10.0.0.10 port 47801';
  const KEY = "Packets from 192.168.1.31 are arriving but none opens with this run's key — scan the current QR code again";
  const FORMAT = 'Packets from 10.0.0.1 are arriving but not decodable as Opus — switch "Raw PCM" on to match the phone';
  // The line's words, with each address the user can select in [brackets].
  const line = (hint: unknown) =>
    hintParts(hint)?.map((part) => (part.address ? `[${part.text}]` : part.text)).join('') ?? null;
  it.each([
    [{ code: 'waiting', text: WAITING, addresses: ['192.168.1.20', '10.0.0.10'], port: 47801 },
      'Waiting for the phone — send to [192.168.1.20] or [10.0.0.10] port 47801'],
    [{ code: 'waiting', text: 'Waiting for the phone — send to 10.0.0.10 or 10.0.0.1 port 5', addresses: ['10.0.0.1', '10.0.0.10'] },
      'Waiting for the phone — send to [10.0.0.10] or [10.0.0.1] port 5'],
    [{ code: 'wrong-key', text: KEY, source: '192.168.1.31' },
      "Packets from [192.168.1.31] are arriving but none opens with this run's key — scan the current QR code again"],
    [{ code: 'format', text: FORMAT, source: '10.0.0.1', format: 'Opus' },
      'Packets from [10.0.0.1] are arriving but not decodable as Opus — switch "Raw PCM" on to match the phone'],
    [{ code: 'usb-waiting', text: 'Waiting for the phone on the USB cable — start streaming in the phone app' },
      'Waiting for the phone on the USB cable — start streaming in the phone app'],
    [{ code: 'firewall', text: 'Windows Firewall blocks port 47801 — allow quorvel on private networks', addresses: ['192.168.1.20'], port: 47801 },
      'Windows Firewall blocks port 47801 — allow quorvel on private networks'],
    [{ code: 'sealed', text: 'Packets from fe80::1 are arriving sealed', source: 'fe80::1', addresses: 'not a list' },
      'Packets from [fe80::1] are arriving sealed'],
    [{ code: 'clear', text: '' }, null],
    [{ code: 'clear', text: 'left over' }, null],
    [{ code: 'waiting' }, null],
    [{ code: 'waiting', text: 42 }, null],
    ['Waiting for the phone', null],
    [null, null],
  ])('%j reads %j', (hint, expected) => {
    expect(line(hint)).toBe(expected);
  });
});
