// The microphone, untouched by the browser's voice processing (echo
// cancellation, noise suppression and gain control are the host's business
// or nobody's), through a 48 kHz audio graph whose worklet cuts it into
// 960-sample frames.

import workletUrl from './worklet.ts?worker&url';
import { SAMPLE_RATE } from './frames';

export const MICROPHONE: MediaStreamConstraints = {
  audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 1 },
  video: false,
};

/** What to tell the person when the microphone does not open. */
export function microphoneProblem(error: unknown): string {
  const name = error instanceof Error || error instanceof DOMException ? error.name : '';
  switch (name) {
    case 'NotAllowedError':
    case 'SecurityError':
      return 'The microphone was not allowed. Allow it for this page in the browser’s site settings, then tap Start again.';
    case 'NotFoundError':
    case 'OverconstrainedError':
      return 'This phone has no microphone the browser can use.';
    case 'NotReadableError':
    case 'AbortError':
      return 'The microphone is busy: another app may be using it. Close that app, then tap Start again.';
    default:
      return `The microphone could not be opened: ${error instanceof Error ? error.message : String(error)}`;
  }
}

export class Capture {
  private constructor(
    private readonly context: AudioContext,
    private readonly stream: MediaStream,
  ) {}

  /**
   * Opens the microphone into `context`, which the caller made during the
   * tap (browsers start audio only from a user gesture). Throws what
   * getUserMedia or the audio graph threw.
   */
  static async open(
    context: AudioContext,
    onFrame: (frame: Float32Array<ArrayBuffer>) => void,
    onEnded: () => void,
  ): Promise<Capture> {
    const stream = await navigator.mediaDevices.getUserMedia(MICROPHONE);
    try {
      if (context.sampleRate !== SAMPLE_RATE) throw new Error(`the audio runs at ${context.sampleRate} Hz, not 48000`);
      await context.audioWorklet.addModule(workletUrl);
      const source = context.createMediaStreamSource(stream);
      // No outputs: the browser pulls such a node by itself, and nothing
      // is played back on the phone.
      const tap = new AudioWorkletNode(context, 'quorvel-frames', {
        numberOfInputs: 1,
        numberOfOutputs: 0,
        channelCount: 1,
        channelCountMode: 'explicit',
      });
      tap.port.onmessage = (event: MessageEvent<Float32Array<ArrayBuffer>>) => onFrame(event.data);
      source.connect(tap);
      for (const track of stream.getAudioTracks()) track.addEventListener('ended', onEnded);
      await context.resume();
      return new Capture(context, stream);
    } catch (error) {
      for (const track of stream.getTracks()) track.stop();
      throw error;
    }
  }

  /** Resumes audio a phone call or a hidden page suspended. */
  resume(): void {
    if (this.context.state !== 'running') void this.context.resume().catch(() => {});
  }

  close(): void {
    for (const track of this.stream.getTracks()) track.stop();
    void this.context.close().catch(() => {});
  }
}
