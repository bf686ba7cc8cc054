import { describe, expect, it } from 'vitest';
import { cableDevice, leadingInteger, levelPercent, pillState } from './derive';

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
