// The page's only way to the native side: commands the shell answers and
// events native code sends. The shell installs `window.quorvel` before the
// page's script runs.

/** The "pairing" event's payload. `link` and `svg` are the app's pairing
 *  code, empty when pairing is off; a run with the browser phone adds the
 *  sender page's link, its code and the page certificate's SHA-256
 *  fingerprint (upper-case hex pairs joined by ":"). */
export interface Pairing {
  svg: string;
  link: string;
  browserLink?: string;
  browserSvg?: string;
  fingerprint?: string;
}

export interface StartArgs {
  device: string | null;
  port: number | null;
  latencyMs: number | null;
  pcm: boolean;
  usb: boolean;
  secure: boolean;
  denoise: boolean;
  agc: boolean;
  browserPhone: boolean;
}

/** What the native side holds of the run a reloaded page did not see start. */
export interface ReceiverState {
  running: boolean;
  status: string | null;
  error: string | null;
  pairing: Pairing | null;
  /** The run's hint shown now ("receiver-hint"), or null. */
  hint?: unknown;
}

/** Command names with their argument and result types. */
export interface Commands {
  list_output_devices: { args: undefined; result: string[] };
  install_vbcable: { args: undefined; result: null };
  start_receiver: { args: StartArgs; result: null };
  stop_receiver: { args: undefined; result: null };
  receiver_state: { args: undefined; result: ReceiverState };
}

/** Event names with their payload types. */
export interface Events {
  'receiver-status': string;
  'receiver-level': number;
  'receiver-error': string;
  pairing: Pairing;
  // How an install that went on after install_vbcable resolved has ended
  // (Windows: the elevated installer and the vendor's setup).
  'cable-install': { ok: boolean; error?: string };
  // Checked field by field where it is shown (derive.ts: statsLine), so a
  // payload from a newer or damaged host cannot break the screen.
  'receiver-stats': unknown;
  // Why no sound arrives and what to try: {code, text, ...}; checked where
  // it is shown (derive.ts: hintParts).
  'receiver-hint': unknown;
}

export interface NativeBridge {
  invoke(name: string, args?: object): Promise<unknown>;
  listen(name: string, handler: (event: { payload: unknown }) => void): Promise<() => void>;
}

declare global {
  interface Window {
    quorvel?: NativeBridge;
  }
}

function native(): NativeBridge {
  const bridge = window.quorvel;
  if (!bridge) throw 'the native bridge is missing';
  return bridge;
}

/** Resolves with the command's result; rejects with its error text. */
export async function invoke<K extends keyof Commands>(
  name: K,
  ...args: Commands[K]['args'] extends undefined ? [] : [Commands[K]['args']]
): Promise<Commands[K]['result']> {
  return (await native().invoke(name, args[0])) as Commands[K]['result'];
}

/** Gives a function that ends the listening. */
export function listen<K extends keyof Events>(
  name: K,
  handler: (payload: Events[K]) => void,
): Promise<() => void> {
  return native().listen(name, (event) => handler(event.payload as Events[K]));
}

/** The text of a rejection: the shell rejects with a plain string, but a
 *  failure inside the page itself arrives as an Error. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}
