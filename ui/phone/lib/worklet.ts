// The audio thread's part: the microphone's render blocks gathered into
// 960-sample frames, each handed to the page (transferred, not copied), so
// the page wakes 50 times a second rather than 375.

import { FrameCutter } from './frames';

// The worklet scope's few names, which the DOM library does not declare.
declare const registerProcessor: (name: string, processor: new () => object) => void;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}

class FrameTap extends AudioWorkletProcessor {
  private readonly cutter = new FrameCutter((frame) => this.port.postMessage(frame, [frame.buffer]));

  process(inputs: Float32Array[][]): boolean {
    const channel = inputs[0]?.[0];
    if (channel) this.cutter.push(channel);
    return true;
  }
}

registerProcessor('quorvel-frames', FrameTap);
