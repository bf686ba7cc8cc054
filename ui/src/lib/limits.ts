// The ranges the native start accepts for the two number fields
// (src/host/start_limits.h, which the tests hold this copy to). The screen
// marks a field outside its range, and still sends the start: the native
// side's rejection then says in the status line what is wrong.

import { leadingInteger } from './derive';

export interface Range {
  min: number;
  max: number;
}

export const PORT_RANGE: Readonly<Range> = Object.freeze({ min: 1, max: 65535 });
export const LATENCY_RANGE: Readonly<Range> = Object.freeze({ min: 10, max: 2000 });

/** Whether a typed text sends a number the start accepts: it reads the text
 *  as the start does (its leading integer). */
export function withinRange(text: string, range: Range): boolean {
  const value = leadingInteger(text);
  return value !== null && value >= range.min && value <= range.max;
}
