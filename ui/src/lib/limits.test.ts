import { describe, expect, it } from 'vitest';
import header from '../../../src/host/start_limits.h?raw';
import { LATENCY_RANGE, PORT_RANGE, withinRange } from './limits';

/** A constant of the native header, by name. */
function native(name: string): number {
  const found = new RegExp(`\\b${name}\\s*=\\s*(\\d+)\\s*;`).exec(header);
  if (!found) throw new Error(`${name} is not in start_limits.h`);
  return Number(found[1]);
}

describe('the ranges of the number fields', () => {
  it('are the native start command\'s', () => {
    expect(PORT_RANGE).toEqual({ min: native('kMinPort'), max: native('kMaxPort') });
    expect(LATENCY_RANGE).toEqual({ min: native('kMinLatencyMs'), max: native('kMaxLatencyMs') });
  });

  it.each([
    ['10', true],
    ['2000', true],
    [' 40ms', true],
    ['9', false],
    ['2001', false],
    ['-40', false],
    ['', false],
    ['ms', false],
  ])('latency text %j is within: %s', (text, within) => {
    expect(withinRange(text, LATENCY_RANGE)).toBe(within);
  });
});
