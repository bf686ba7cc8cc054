// The socket to the host, kept open for as long as the person has not
// pressed Stop: a dropped connection is opened again by itself, a little
// later each time (up to 4 s), so a phone that walked out of WiFi range
// comes back on its own. The host's one answer is close code 1013 when
// another phone is sending already; retrying would only take over from that
// phone when it stops, so the page gives up and says why.

import type { Format } from './codec';

export type LinkState = 'connecting' | 'connected' | 'sending' | 'retrying' | 'busy';

export const LINK_TEXT: Record<LinkState, string> = {
  connecting: 'Connecting…',
  connected: 'Connected',
  sending: 'Sending',
  retrying: 'Connection lost — retrying',
  busy: 'Another phone is already sending to this computer',
};

export const BUSY_CODE = 1013;
// About 0.2 s of Opus or 80 ms of PCM: beyond it the network is not keeping
// up, and a frame sent late is worth less than one skipped now.
export const BACKLOG_LIMIT = 32 * 1024;
const RETRY_DELAYS_MS = [500, 1000, 2000, 4000];

export function sendUrl(location: { protocol: string; host: string }, format: Format): string {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/send?format=${format}`;
}

export class Connection {
  private socket: WebSocket | undefined;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private failures = 0;
  private state: LinkState | undefined;
  private stopped = false;

  constructor(
    private readonly url: string,
    private readonly onState: (state: LinkState) => void,
  ) {
    this.setState('connecting');
    this.connect();
  }

  get open(): boolean {
    return this.socket?.readyState === WebSocket.OPEN;
  }

  /** More unsent than the limit: the next frame is to be skipped. */
  get backlogged(): boolean {
    return (this.socket?.bufferedAmount ?? 0) > BACKLOG_LIMIT;
  }

  /** Sends one packet if the socket is open; false when it was not sent. */
  send(packet: Uint8Array): boolean {
    if (!this.open || this.backlogged) return false;
    this.socket!.send(packet);
    if (this.state !== 'sending') this.setState('sending');
    return true;
  }

  close(): void {
    this.stopped = true;
    clearTimeout(this.retryTimer);
    const socket = this.socket;
    this.socket = undefined;
    if (socket) {
      socket.onopen = socket.onclose = socket.onerror = null;
      socket.close(1000);
    }
  }

  private connect(): void {
    let socket: WebSocket;
    try {
      socket = new WebSocket(this.url);
    } catch {
      this.retry();
      return;
    }
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    socket.onopen = () => {
      this.failures = 0;
      this.setState('connected');
    };
    socket.onclose = (event) => {
      if (this.socket !== socket) return;
      this.socket = undefined;
      if (event.code === BUSY_CODE) {
        this.stopped = true;
        this.setState('busy');
      } else {
        this.retry();
      }
    };
  }

  private retry(): void {
    if (this.stopped) return;
    this.setState('retrying');
    const delay = RETRY_DELAYS_MS[Math.min(this.failures, RETRY_DELAYS_MS.length - 1)];
    this.failures++;
    this.retryTimer = setTimeout(() => this.connect(), delay);
  }

  // Each state is told once: the line that shows it is read out by screen
  // readers at every change, and a retry every few seconds is not news.
  private setState(state: LinkState): void {
    if (state === this.state) return;
    this.state = state;
    this.onState(state);
  }
}
