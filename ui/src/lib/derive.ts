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

/** The figures of one "receiver-stats" event as the host sends them once a
 *  second while a run plays; only some of them are shown. */
export interface ReceiverStats {
  depth_ms: number;
  target_ms: number;
  drift_ppm: number;
  correction_ppm: number;
  packets: number;
  concealed: number;
  late: number;
  dropped: number;
  underruns: number;
  cutbacks: number;
}

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const count = (value: unknown): value is number => finite(value) && value >= 0;

/** Halves away from zero, so that a drift of -37.5 reads as far from zero as
 *  +37.5 does (Math.round alone would give -37 and +38). */
function roundAway(value: number): number {
  return Math.sign(value) * Math.round(Math.abs(value));
}

/** The small line under the status: "latency 41 ms · drift +38 ppm · lost
 *  0.4 %". A part whose figures are missing, not numbers or out of range is
 *  left out; with no part left, or no object at all, there is no line: a
 *  damaged event must neither break the screen nor show made-up figures. */
export function statsLine(stats: unknown): string | null {
  if (typeof stats !== 'object' || stats === null) return null;
  const s = stats as Partial<Record<keyof ReceiverStats, unknown>>;
  const parts: string[] = [];
  if (count(s.depth_ms)) parts.push(`latency ${Math.round(s.depth_ms)} ms`);
  if (finite(s.drift_ppm)) {
    const ppm = roundAway(s.drift_ppm);
    // A true minus sign, as wide as the plus, so the line does not shift.
    const signed = ppm > 0 ? `+${ppm}` : ppm < 0 ? `\u2212${-ppm}` : '0';
    parts.push(`drift ${signed} ppm`);
  }
  if (count(s.packets) && count(s.concealed)) {
    const heard = s.packets + s.concealed;
    const lost = heard > 0 ? (s.concealed / heard) * 100 : 0;
    parts.push(`lost ${lost.toFixed(1)} %`);
  }
  return parts.length > 0 ? parts.join(' · ') : null;
}

/** One piece of the hint line: plain words, or an address to copy. */
export interface HintPart {
  text: string;
  address: boolean;
}

const words = (value: unknown): value is string => typeof value === 'string' && value !== '';

/** The line under the status for one "receiver-hint" event: the host's text,
 *  with every address it names (the host's own, the port stays words; a
 *  sender's) marked so the user can select it whole. Null for "clear" and
 *  for anything that is not a hint with a text: the line then goes. */
export function hintParts(hint: unknown): HintPart[] | null {
  if (typeof hint !== 'object' || hint === null) return null;
  const h = hint as { code?: unknown; text?: unknown; addresses?: unknown; source?: unknown };
  if (h.code === 'clear' || !words(h.text)) return null;
  const named = [...(Array.isArray(h.addresses) ? h.addresses : []), h.source].filter(words);
  const parts: HintPart[] = [];
  let rest = h.text;
  while (rest !== '') {
    // The address that comes first in what is left (the longer at a tie,
    // so 10.0.0.1 does not cut 10.0.0.10 short).
    let at = -1;
    let address = '';
    for (const name of named) {
      const found = rest.indexOf(name);
      if (found >= 0 && (at < 0 || found < at || (found === at && name.length > address.length))) {
        at = found;
        address = name;
      }
    }
    if (at < 0) {
      parts.push({ text: rest, address: false });
      break;
    }
    if (at > 0) parts.push({ text: rest.slice(0, at), address: false });
    parts.push({ text: address, address: true });
    rest = rest.slice(at + address.length);
  }
  return parts;
}
