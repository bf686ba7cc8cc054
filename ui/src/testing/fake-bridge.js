// A stand-in for the native shell's bridge: scripted command answers, calls
// recorded, events emitted on demand. Self-contained so that the browser
// tests can hand its source to the page as an init script.

/**
 * @typedef {{ name: string, args: any, resolve: (v: any) => void, reject: (e: string) => void }} HeldCall
 * @typedef {{ devices?: string[], answers?: Record<string, any> }} FakeOptions
 */

/**
 * Installs `window.quorvel` and returns the controls. An answer is either a
 * value, `{ reject: text }`, or `{ hold: true }` to keep the call pending
 * until the test settles it through `held`.
 * @param {any} win
 * @param {FakeOptions} [options]
 */
export function installFakeBridge(win, options = {}) {
  /** @type {{ name: string, args: any }[]} */
  const calls = [];
  /** @type {HeldCall[]} */
  const held = [];
  /** @type {Map<string, Set<(e: { payload: any }) => void>>} */
  const listeners = new Map();
  /** @type {Record<string, any>} */
  const answers = {
    list_output_devices: options.devices ?? [],
    install_vbcable: null,
    start_receiver: null,
    stop_receiver: null,
    receiver_state: { running: false, status: null, error: null, pairing: null },
    ...(options.answers ?? {}),
  };

  // The shell decodes start_receiver's arguments in this order and rejects
  // with the first that fails, naming it; the page relies on that text.
  /** @param {any} args */
  function checkStartArgs(args) {
    /** @param {string} name @param {string} reason */
    const bad = (name, reason) => `invalid args \`${name}\` for command \`start_receiver\`: ${reason}`;
    /** @param {any} v @param {number} min @param {number} max */
    const integer = (v, min, max) => typeof v === 'number' && Number.isInteger(v) && v >= min && v <= max;
    const a = args ?? {};
    if (a.device !== undefined && a.device !== null && typeof a.device !== 'string')
      return bad('device', `expected a string, got ${JSON.stringify(a.device)}`);
    if (!integer(a.port, 1, 65535))
      return bad('port', `expected an integer from 1 to 65535, got ${JSON.stringify(a.port)}`);
    if (!integer(a.latencyMs, 10, 2000))
      return bad('latencyMs', `expected an integer from 10 to 2000, got ${JSON.stringify(a.latencyMs)}`);
    for (const name of ['pcm', 'usb', 'secure'])
      if (typeof a[name] !== 'boolean') return bad(name, `expected a boolean, got ${JSON.stringify(a[name])}`);
    return null;
  }

  const fake = {
    calls,
    held,
    answers,
    /** @param {string} name */
    callsOf(name) {
      return calls.filter((c) => c.name === name);
    },
    /** @param {string} name @param {any} payload */
    emit(name, payload) {
      for (const handler of [...(listeners.get(name) ?? [])]) handler({ payload });
    },
    /** @param {string} name */
    listenerCount(name) {
      return listeners.get(name)?.size ?? 0;
    },
  };

  win.quorvel = {
    /** @param {string} name @param {any} [args] */
    invoke(name, args) {
      calls.push({ name, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      return new Promise((resolve, reject) => {
        if (!(name in answers)) return reject(`command ${name} not found`);
        const answer = answers[name];
        if (answer && typeof answer === 'object' && !Array.isArray(answer)) {
          if (answer.hold) return held.push({ name, args, resolve, reject });
          if ('reject' in answer) return reject(answer.reject);
        }
        if (name === 'start_receiver') {
          const error = checkStartArgs(args);
          if (error) return reject(error);
        }
        resolve(JSON.parse(JSON.stringify(answer)));
      });
    },
    /** @param {string} name @param {(e: { payload: any }) => void} handler */
    listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)?.add(handler);
      return Promise.resolve(() => {
        listeners.get(name)?.delete(handler);
      });
    },
  };
  win.__fakeBridge = fake;
  return fake;
}
