// The control screen's whole state and everything it does with the native
// side. Components read it and call its methods; nothing else holds state.

import { errorText, invoke, listen, type Pairing, type ReceiverState } from './bridge';
import {
  cableDevice,
  hintParts,
  isErrorStatus,
  levelPercent,
  leadingInteger,
  pillState,
  statsLine,
  type HintPart,
} from './derive';
import type { CableTexts } from './platform';
import type { Settings } from './settings';

export class Screen {
  devices = $state<string[]>([]);
  device = $state('');
  port = $state('');
  latency = $state('');
  pcm = $state(false);
  usb = $state(false);
  secure = $state(false);
  denoise = $state(false);
  agc = $state(false);
  /** The "Browser phone" switch as the user left it. */
  browserPhone = $state(false);
  /** The user has picked an entry of the device list ("Default output"
   *  included), in this load or an earlier one: a saved empty device is then
   *  the default output on purpose, where one never chosen is still open to
   *  the cable. */
  deviceChosen = $state(false);
  listening = $state(false);
  status = $state('Idle');
  level = $state(0);
  pairing = $state<Pairing | null>(null);
  /** The line of the current run's latest figures; null until its first
   *  "receiver-stats" event, and again once the run stops or fails. */
  stats = $state<string | null>(null);
  /** The line that says why no sound arrives (hintParts); null while none
   *  is shown, and again once audio plays or the run stops or fails. */
  hint = $state<HintPart[] | null>(null);

  readonly cable = $derived(cableDevice(this.devices));
  readonly errorShown = $derived(isErrorStatus(this.status));
  readonly pill = $derived(pillState(this.status, this.listening));
  readonly levelFill = $derived(levelPercent(this.level));
  /** The browser phone as a start asks for it: the page is served over WiFi
   *  only, and the native side refuses it together with USB. The choice
   *  itself is kept, so it is back once the cable is off. */
  readonly browserPhoneOn = $derived(this.browserPhone && !this.usb);

  // How many "receiver-error" and "receiver-status" events have come: an
  // answer about a run is made a moment before it is sent, and that run's
  // events may come between; they are the newer.
  #errorsSeen = 0;
  #statusesSeen = 0;

  // The cable is chosen for the user at most once per page load: after that
  // an empty choice means the user really wants the default output. A load
  // that starts from such a choice, saved, has none to spend.
  #autoPicked = false;

  // Counts the install outcomes the host reported. Its event and the
  // command's reply travel apart, so a run that ended at once (a prompt that
  // could not be shown) may be told before the launch's own reply, which
  // must then not cover it.
  #installsEnded = 0;

  readonly texts: CableTexts;

  constructor(settings: Settings, texts: CableTexts) {
    this.device = settings.device;
    this.port = settings.port;
    this.latency = settings.latency;
    this.pcm = settings.pcm;
    this.usb = settings.usb;
    this.secure = settings.secure;
    this.denoise = settings.denoise;
    this.agc = settings.agc;
    this.browserPhone = settings.browserPhone;
    this.deviceChosen = settings.deviceChosen;
    this.#autoPicked = settings.deviceChosen && settings.device === '';
    this.texts = texts;
  }

  /** The record to save: every choice as it stands. */
  settings(): Settings {
    return {
      device: this.device,
      port: this.port,
      latency: this.latency,
      pcm: this.pcm,
      usb: this.usb,
      secure: this.secure,
      denoise: this.denoise,
      agc: this.agc,
      browserPhone: this.browserPhone,
      deviceChosen: this.deviceChosen,
    };
  }

  setDevices(devices: string[]): void {
    this.devices = devices;
    this.#autoPick();
  }

  chooseDevice(device: string): void {
    this.device = device;
    this.deviceChosen = true;
    this.#autoPick();
  }

  #autoPick(): void {
    if (this.#autoPicked || this.device !== '' || this.cable === null) return;
    this.device = this.cable;
    this.#autoPicked = true;
  }

  /** A failed listing keeps the list that is shown. */
  async refreshDevices(): Promise<void> {
    let devices: unknown;
    try {
      devices = await invoke('list_output_devices');
    } catch {
      return;
    }
    if (Array.isArray(devices)) this.setDevices(devices.map(String));
    // For start-up measurements: when the first list arrived.
    if (typeof performance.mark === 'function' && performance.getEntriesByName('devices-listed').length === 0) {
      performance.mark('devices-listed');
    }
  }

  async installCable(): Promise<void> {
    const ended = this.#installsEnded;
    try {
      await invoke('install_vbcable');
    } catch (reason) {
      this.status = `Error: ${errorText(reason)}`;
      return;
    }
    if (this.#installsEnded !== ended) return;
    this.status = this.texts.installedStatus;
    if (this.texts.refreshAfterInstall) await this.refreshDevices();
  }

  async start(): Promise<void> {
    this.pairing = null;
    this.stats = null;
    this.hint = null;
    try {
      await invoke('start_receiver', {
        device: this.device === '' ? null : this.device,
        port: leadingInteger(this.port),
        latencyMs: leadingInteger(this.latency),
        pcm: this.pcm,
        usb: this.usb,
        secure: this.secure,
        denoise: this.denoise,
        agc: this.agc,
        browserPhone: this.browserPhoneOn,
      });
    } catch (reason) {
      this.status = `Error: ${errorText(reason)}`;
      // The native side stops the old receiver before it tries the new one,
      // so after a failed start nothing runs, whatever ran before.
      this.listening = false;
      return;
    }
    // A run that fails at once may send its error before this answer (the
    // native side sends a run's events ahead of any later answer), where it
    // cannot be told from an earlier run's: the held run's record decides.
    // An error that comes after this answer is this run's; it may even come
    // ahead of a record made just before it, and has been shown already.
    const errors = this.#errorsSeen;
    const failed = await this.#heldRunError();
    if (failed !== null) {
      this.status = `Error: ${failed}`;
      this.listening = false;
      return;
    }
    if (this.#errorsSeen !== errors) return;
    // The status line waits for what the receiver itself reports.
    this.listening = true;
  }

  /** The error the latest started run has ended on, or null. */
  async #heldRunError(): Promise<string | null> {
    try {
      const state: Partial<ReceiverState> | null = await invoke('receiver_state');
      return state && state.running && typeof state.error === 'string' ? state.error : null;
    } catch {
      return null; // a host that cannot say: its run's later events tell
    }
  }

  async stop(): Promise<void> {
    try {
      await invoke('stop_receiver');
    } catch (reason) {
      this.status = `Error: ${errorText(reason)}`;
      return;
    }
    this.listening = false;
    this.status = 'Idle';
    this.level = 0;
    this.pairing = null;
    this.stats = null;
    this.hint = null;
  }

  /** A hint replaces the line only when its words change: the line is a
   *  live region, and the same words set again could be read out again. */
  #showHint(hint: unknown): void {
    const parts = hintParts(hint);
    const same = (a: HintPart[] | null, b: HintPart[] | null) => JSON.stringify(a) === JSON.stringify(b);
    if (!same(parts, this.hint)) this.hint = parts;
  }

  /** Follows the receiver's events; gives a function that ends that. */
  async follow(): Promise<() => void> {
    const ends = await Promise.all([
      listen('receiver-level', (level) => {
        this.level = level;
      }),
      listen('receiver-status', (status) => {
        this.#statusesSeen++;
        this.status = status;
        // A new status is a new state of the run (over USB, a phone that
        // has gone and is waited for): the figures were the old state's, and
        // the next ones come within a second of the sound.
        this.stats = null;
      }),
      listen('pairing', (pairing) => {
        this.pairing = pairing;
      }),
      listen('receiver-error', (error) => {
        this.#errorsSeen++;
        this.status = `Error: ${error}`;
        this.listening = false;
        this.level = 0;
        this.stats = null;
        this.hint = null;
      }),
      listen('cable-install', (outcome) => {
        this.#installsEnded += 1;
        if (outcome?.ok === true) {
          this.status = this.texts.finishedStatus;
          void this.refreshDevices();
        } else {
          this.status = `Error: ${errorText(outcome?.error ?? 'the virtual cable was not installed')}`;
        }
      }),
      listen('receiver-stats', (stats) => {
        // A late event of a run that has ended must not bring its line back.
        if (this.listening) this.stats = statsLine(stats);
      }),
      listen('receiver-hint', (hint) => {
        // As with the figures: a stopped run's late hint stays away.
        if (this.listening) this.#showHint(hint);
      }),
    ]);
    await this.#catchUp();
    return () => ends.forEach((end) => end());
  }

  /** A page loaded while a receiver runs (a reload) shows that run as it
   *  stands. Asked once the events are followed: the native side answers
   *  after every event sent before, so later ones build on what it says. */
  async #catchUp(): Promise<void> {
    let state: Partial<ReceiverState> | null;
    const [errors, statuses] = [this.#errorsSeen, this.#statusesSeen];
    try {
      state = await invoke('receiver_state');
    } catch {
      return; // a host that cannot say: the screen starts as it is
    }
    if (!state || !state.running) return;
    if (state.pairing) this.pairing = state.pairing;
    // The run's error may have come while the record was on its way: the
    // run has ended then, as that event has shown.
    if (this.#errorsSeen !== errors) return;
    if (typeof state.error === 'string') {
      this.status = `Error: ${state.error}`;
      this.listening = false;
    } else {
      this.listening = true;
      if (typeof state.status === 'string' && this.#statusesSeen === statuses) this.status = state.status;
      if (this.hint === null && state.hint) this.#showHint(state.hint);
    }
  }
}
