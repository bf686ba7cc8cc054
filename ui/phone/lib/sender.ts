// From captured frames to sealed packets on the socket. The sequence number
// lives here, not in the connection, so it keeps counting across
// reconnects; a frame skipped because of a backlog still takes its number,
// which the host then conceals as one lost frame rather than closing the
// gap in time.

import { OpusFrames, type Format } from './codec';
import { buildFrame, nextSequence, pcm16le, peak } from './frames';
import { seal } from './seal';

export interface PacketLink {
  readonly open: boolean;
  readonly backlogged: boolean;
  send(packet: Uint8Array<ArrayBuffer>): boolean;
}

export class Sender {
  private sequence = 0;
  // Sealing is asynchronous; one chain keeps the packets in frame order.
  private tail: Promise<unknown> = Promise.resolve();
  private opus: OpusFrames | undefined;
  link: PacketLink | undefined;

  constructor(
    private readonly key: CryptoKey,
    format: Format,
    private readonly onLevel: (level: number) => void,
    private readonly onEncoderError: (text: string) => void = () => {},
  ) {
    if (format === 'opus') {
      try {
        this.useOpus();
      } catch {
        // An encoder that said yes to the configuration and then refused it.
        this.opus = undefined;
      }
    }
  }

  get format(): Format {
    return this.opus ? 'opus' : 'pcm';
  }

  /** One 960-sample frame of the microphone. */
  frame(samples: Float32Array<ArrayBuffer>): void {
    this.onLevel(peak(samples));
    if (!this.link?.open) return;
    if (this.opus) this.opus.encode(samples);
    else this.offer(pcm16le(samples));
  }

  /** Sends PCM from now on (after an encoder failure). */
  usePcm(): void {
    this.opus?.close();
    this.opus = undefined;
  }

  close(): void {
    this.usePcm();
    this.link = undefined;
  }

  /** Seals and sends one payload, unless the socket is closed. */
  offer(payload: Uint8Array): Promise<unknown> {
    const link = this.link;
    if (!link?.open) return this.tail;
    const sequence = this.sequence;
    this.sequence = nextSequence(sequence);
    if (link.backlogged) return this.tail;
    const frame = buildFrame(sequence, performance.now(), payload);
    this.tail = this.tail
      .then(() => seal(this.key, frame))
      .then((packet) => link.send(packet))
      .catch(() => {});
    return this.tail;
  }

  /** A frame that was never sent still takes its number. */
  skip(): void {
    if (this.link?.open) this.sequence = nextSequence(this.sequence);
  }

  private useOpus(): void {
    this.opus = new OpusFrames(
      (packet) => void this.offer(packet),
      (text) => {
        this.usePcm();
        this.onEncoderError(text);
      },
      () => this.skip(),
    );
  }
}
