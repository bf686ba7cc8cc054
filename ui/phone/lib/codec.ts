// Which payload the page sends, and the Opus encoder when it is Opus. The
// socket's ?format= names the choice, and the host decodes by it.

import { FRAME_SAMPLES, SAMPLE_RATE } from './frames';

export type Format = 'opus' | 'pcm';

// 20 ms packets, one per frame; DTX stays off (its default) so that a
// quiet room still sends 50 packets a second.
export const OPUS_CONFIG: AudioEncoderConfig = {
  codec: 'opus',
  sampleRate: SAMPLE_RATE,
  numberOfChannels: 1,
  bitrate: 64000,
  opus: { frameDuration: 20000 },
};

type EncoderClass = Pick<typeof AudioEncoder, 'isConfigSupported'>;

/**
 * Opus where WebCodecs' AudioEncoder says it can encode it, else PCM; a
 * missing encoder, a "not supported" and a check that throws or rejects all
 * give PCM, as does the link's codec=pcm.
 */
export async function chooseFormat(
  forcePcm: boolean,
  encoder: EncoderClass | undefined,
): Promise<Format> {
  if (forcePcm || typeof encoder?.isConfigSupported !== 'function') return 'pcm';
  try {
    const support = await encoder.isConfigSupported(OPUS_CONFIG);
    return support.supported === true ? 'opus' : 'pcm';
  } catch {
    return 'pcm';
  }
}

/**
 * One Opus packet out for every 960-sample frame in. `onPacket` gets each
 * packet's bytes; `onSkip` stands for a frame dropped because the encoder
 * had fallen behind, in its place among the packets (after those of the
 * frames before it), so that it still takes a sequence number and the host
 * conceals it instead of closing the gap; `onError` once, with a text, if
 * the encoder fails.
 */
export class OpusFrames {
  private readonly encoder: AudioEncoder;
  private timestamp = 0;
  // Frames given to the encoder whose packet has not come out yet.
  private pending = 0;
  // For each dropped frame, how many packets are still to come before it.
  private readonly skips: number[] = [];

  constructor(
    onPacket: (packet: Uint8Array) => void,
    onError: (text: string) => void,
    private readonly onSkip: () => void = () => {},
  ) {
    this.encoder = new AudioEncoder({
      output: (chunk) => {
        const packet = new Uint8Array(chunk.byteLength);
        chunk.copyTo(packet);
        this.pending = Math.max(0, this.pending - 1);
        onPacket(packet);
        for (let i = 0; i < this.skips.length; i++) this.skips[i]--;
        this.flushSkips();
      },
      error: (error) => onError(error.message),
    });
    this.encoder.configure(OPUS_CONFIG);
  }

  private flushSkips(): void {
    while (this.skips.length > 0 && this.skips[0] <= 0) {
      this.skips.shift();
      this.onSkip();
    }
  }

  /** Encodes one frame, or drops it when the encoder has fallen behind. */
  encode(frame: Float32Array<ArrayBuffer>): void {
    if (this.encoder.state !== 'configured') return;
    if (this.encoder.encodeQueueSize > 2) {
      this.skips.push(this.pending);
      this.flushSkips();
      return;
    }
    this.pending++;
    const data = new AudioData({
      format: 'f32',
      sampleRate: SAMPLE_RATE,
      numberOfFrames: FRAME_SAMPLES,
      numberOfChannels: 1,
      timestamp: this.timestamp,
      data: frame,
    });
    this.timestamp += (FRAME_SAMPLES * 1e6) / SAMPLE_RATE;
    try {
      this.encoder.encode(data);
    } finally {
      data.close();
    }
  }

  close(): void {
    if (this.encoder.state !== 'closed') this.encoder.close();
  }
}
