// The user's choices, kept in the page's local storage so that they survive
// a restart of the program. Port and latency stay the texts as typed.
// `deviceChosen` tells an empty device the user picked ("Default output")
// from one never chosen, which the cable may still fill in.

export const SETTINGS_KEY = 'quorvel-settings';

export interface Settings {
  device: string;
  port: string;
  latency: string;
  pcm: boolean;
  usb: boolean;
  secure: boolean;
  denoise: boolean;
  agc: boolean;
  browserPhone: boolean;
  deviceChosen: boolean;
}

export const DEFAULT_SETTINGS: Readonly<Settings> = Object.freeze({
  device: '',
  port: '47801',
  latency: '40',
  pcm: false,
  usb: false,
  secure: false,
  denoise: false,
  agc: false,
  browserPhone: false,
  deviceChosen: false,
});

const FIELDS = Object.keys(DEFAULT_SETTINGS) as (keyof Settings)[];

/** A record that is missing, unreadable or not a JSON object counts as empty;
 *  a field that is missing, null or of another type than its default takes
 *  the default (a "false" text would read as a switch turned on, and be sent
 *  so), and any other value is taken as it was stored. */
export function parseSettings(text: string | null): Settings {
  let record: unknown = null;
  if (text !== null) {
    try {
      record = JSON.parse(text);
    } catch {
      record = null;
    }
  }
  const stored = (
    typeof record === 'object' && record !== null && !Array.isArray(record) ? record : {}
  ) as Record<string, unknown>;
  const settings = { ...DEFAULT_SETTINGS } as Record<string, unknown>;
  for (const field of FIELDS) {
    const value = stored[field];
    if (typeof value === typeof DEFAULT_SETTINGS[field]) settings[field] = value;
  }
  return settings as unknown as Settings;
}

export function loadSettings(storage: Storage = localStorage): Settings {
  let text: string | null = null;
  try {
    text = storage.getItem(SETTINGS_KEY);
  } catch {
    // Storage can be switched off for the page; the defaults serve then.
  }
  return parseSettings(text);
}

export function saveSettings(settings: Settings, storage: Storage = localStorage): void {
  const record: Settings = {
    device: settings.device,
    port: settings.port,
    latency: settings.latency,
    pcm: settings.pcm,
    usb: settings.usb,
    secure: settings.secure,
    denoise: settings.denoise,
    agc: settings.agc,
    browserPhone: settings.browserPhone,
    deviceChosen: settings.deviceChosen,
  };
  try {
    storage.setItem(SETTINGS_KEY, JSON.stringify(record));
  } catch {
    // A full or disabled storage loses the choices, not the session.
  }
}
