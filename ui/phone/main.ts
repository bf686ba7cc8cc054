// The sender page: one button that starts and stops the microphone, a
// level meter, and one line that says what the connection is doing.

import { chooseFormat } from './lib/codec';
import { Capture, microphoneProblem } from './lib/capture';
import { Connection, LINK_TEXT, sendUrl, type LinkState } from './lib/connection';
import { meterFill, SAMPLE_RATE } from './lib/frames';
import { parseLink } from './lib/link';
import { importKey } from './lib/seal';
import { Sender } from './lib/sender';
import { ScreenWake } from './lib/wake';

const NOT_SECURE =
  'This page is not secure, so the browser keeps the microphone closed. Open the https:// link from the QR code on your computer.';
const NO_KEY = 'This link has no valid key. Scan the QR code on your computer again.';
const TRACK_ENDED = 'The microphone stopped: the phone may have locked, or another app took it. Tap Start to send again.';
const WAKE_HELD = 'The screen stays on while sending.';
const WAKE_MISSING = 'Keep the screen on while sending: a locked phone stops the microphone.';

const element = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const button = element<HTMLButtonElement>('toggle');
const meter = element<HTMLDivElement>('meter');
const fill = meter.firstElementChild as HTMLDivElement;
const stateLine = element<HTMLParagraphElement>('state');
const problemLine = element<HTMLParagraphElement>('problem');
const wakeLine = element<HTMLParagraphElement>('wake');
const formatLine = element<HTMLParagraphElement>('format');

interface Session {
  context: AudioContext;
  wake: ScreenWake;
  capture?: Capture;
  sender?: Sender;
  connection?: Connection;
}

let session: Session | undefined;
let framesSinceDraw = 0;

function showProblem(text: string | undefined): void {
  problemLine.textContent = text ?? '';
  problemLine.hidden = !text;
}

// The meter is drawn ten times a second with the loudest of the frames
// between: drawn for each of the fifty frames a second, it took Chromium
// more processor time than encoding and sealing them.
const FRAMES_PER_DRAW = 5;
let loudest = 0;

function showLevel(level: number): void {
  loudest = Math.max(loudest, level);
  if (++framesSinceDraw < FRAMES_PER_DRAW) return;
  const share = meterFill(loudest);
  framesSinceDraw = 0;
  loudest = 0;
  fill.style.transform = `scaleX(${share})`;
  meter.setAttribute('aria-valuenow', String(Math.round(share * 100)));
}

function clearLevel(): void {
  framesSinceDraw = 0;
  loudest = 0;
  fill.style.transform = 'scaleX(0)';
  meter.setAttribute('aria-valuenow', '0');
}

function setRunning(running: boolean): void {
  // The label says what a tap does; the colour follows it.
  button.textContent = running ? 'Stop' : 'Start';
  button.dataset.running = String(running);
}

function stop(stateText: string, problem?: string): void {
  const ending = session;
  session = undefined;
  if (ending) {
    ending.connection?.close();
    ending.sender?.close();
    ending.capture?.close();
    if (!ending.capture) void ending.context.close().catch(() => {});
    ending.wake.release();
  }
  setRunning(false);
  clearLevel();
  stateLine.textContent = stateText;
  formatLine.textContent = '';
  showProblem(problem);
  if (ScreenWake.available) wakeLine.textContent = WAKE_HELD;
}

function connect(current: Session, sender: Sender): void {
  const connection = new Connection(sendUrl(location, sender.format), (state: LinkState) => {
    if (session !== current) return;
    if (state === 'busy') stop(LINK_TEXT.busy);
    else stateLine.textContent = LINK_TEXT[state];
  });
  current.connection = connection;
  sender.link = connection;
  formatLine.textContent = sender.format === 'opus' ? 'Audio: Opus' : 'Audio: PCM (uncompressed)';
}

async function start(key: Promise<CryptoKey>, format: ReturnType<typeof chooseFormat>): Promise<void> {
  showProblem(undefined);
  let context: AudioContext;
  try {
    // Made during the tap itself: browsers let audio start only from a gesture.
    context = new AudioContext({ sampleRate: SAMPLE_RATE, latencyHint: 'interactive' });
    void context.resume().catch(() => {});
  } catch (error) {
    stop('Stopped', microphoneProblem(error));
    return;
  }
  const current: Session = { context, wake: new ScreenWake() };
  session = current;
  setRunning(true);
  stateLine.textContent = 'Opening the microphone…';
  try {
    const sender = new Sender(
      await key,
      await format,
      (level) => session === current && showLevel(level),
      () => {
        // The encoder failed mid-run: the host decodes by the socket's
        // format, so PCM needs a socket of its own.
        if (session !== current) return;
        current.connection?.close();
        connect(current, sender);
      },
    );
    current.sender = sender;
    const capture = await Capture.open(
      context,
      (frame) => sender.frame(frame),
      () => session === current && stop('Stopped', TRACK_ENDED),
    );
    if (session !== current) {
      capture.close();
      return;
    }
    current.capture = capture;
  } catch (error) {
    if (session === current) stop('Stopped', microphoneProblem(error));
    return;
  }
  connect(current, current.sender);
  const held = await current.wake.hold();
  if (session === current) wakeLine.textContent = held ? WAKE_HELD : WAKE_MISSING;
}

function setUp(): void {
  wakeLine.textContent = ScreenWake.available ? WAKE_HELD : WAKE_MISSING;
  if (!window.isSecureContext || !navigator.mediaDevices?.getUserMedia || !globalThis.crypto?.subtle) {
    showProblem(NOT_SECURE);
    return;
  }
  const link = parseLink(location.hash);
  if (!link) {
    showProblem(NO_KEY);
    return;
  }
  const key = importKey(link.key);
  const format = chooseFormat(link.forcePcm, globalThis.AudioEncoder);
  button.disabled = false;
  button.addEventListener('click', () => {
    if (session) stop('Stopped');
    else void start(key, format);
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') session?.capture?.resume();
  });
}

setUp();
