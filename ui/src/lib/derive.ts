// Values the screen works out from its state.

/** The virtual cable's playback side among the output devices: a name with
 *  "cable input" in it wins over one with only "cable"; letter case aside. */
export function cableDevice(devices: readonly string[]): string | null {
  const lower = devices.map((name) => name.toLowerCase());
  const exact = lower.findIndex((name) => name.includes('cable input'));
  if (exact >= 0) return devices[exact];
  const loose = lower.findIndex((name) => name.includes('cable'));
  return loose >= 0 ? devices[loose] : null;
}

/** The base-10 integer at the start of a typed text, as the user would read
 *  it ("47801abc" is 47801); null when there is none, which the native side
 *  then rejects with an error naming the field. */
export function leadingInteger(text: unknown): number | null {
  const value = parseInt(String(text), 10);
  return Number.isNaN(value) ? null : value;
}

/** The level bar's fill in whole percent; full scale is 1 and louder input
 *  still fills the bar only once. */
export function levelPercent(level: number): number {
  return Math.min(100, Math.round(level * 100));
}

export type Pill = 'Error' | 'Listening' | 'Idle';

export function isErrorStatus(status: string): boolean {
  return status.startsWith('Error');
}

export function pillState(status: string, listening: boolean): Pill {
  if (isErrorStatus(status)) return 'Error';
  return listening ? 'Listening' : 'Idle';
}
