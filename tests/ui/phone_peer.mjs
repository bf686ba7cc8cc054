// A stand-in for the host's side of the browser phone, on loopback only:
// the built sender page served over HTTP (loopback is a secure context, as
// the host's HTTPS is), and a WebSocket endpoint at /send that keeps every
// message with its arrival time and opens it with the run's key. Written
// against RFC 6455 directly, so that no WebSocket package is needed.

import { createHash, webcrypto } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { performance } from 'node:perf_hooks';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};
const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
// The policy the host serves the page with (src/receiver/browser_phone_server.cpp),
// so that the page is tried under the same limits.
const PAGE_POLICY =
  "default-src 'self'; connect-src 'self' wss:; img-src 'self' data:; " +
  "style-src 'self' 'unsafe-inline'; base-uri 'none'; form-action 'none'; " +
  "frame-ancestors 'none'";

export const KEY = Uint8Array.from({ length: 32 }, (_, i) => (i * 37 + 11) & 0xff);
export const KEY_TEXT = Buffer.from(KEY).toString('base64url');

/** One frame of a server: unmasked, FIN set. */
function serverFrame(opcode, payload) {
  const head = payload.length < 126 ? Buffer.from([0x80 | opcode, payload.length]) : null;
  if (!head) throw new Error('only short server frames are needed here');
  return Buffer.concat([head, payload]);
}

function closeFrame(code, reason) {
  const payload = Buffer.alloc(2 + Buffer.byteLength(reason));
  payload.writeUInt16BE(code, 0);
  payload.write(reason, 2);
  return serverFrame(8, payload);
}

/**
 * A connection of the page: its query, Origin and messages ({at, opcode,
 * data}); `drop()` cuts it as a lost network would, `closedBy` says who
 * closed it and how.
 */
class PageConnection {
  constructor(socket, request) {
    const url = new URL(request.url, 'http://peer');
    this.socket = socket;
    this.format = url.searchParams.get('format');
    this.origin = request.headers.origin;
    this.host = request.headers.host;
    this.messages = [];
    this.closedBy = undefined;
    this.pending = Buffer.alloc(0);
    this.fragments = [];
    socket.on('data', (chunk) => this.read(chunk));
    socket.on('close', () => (this.closedBy ??= { by: 'network' }));
    socket.on('error', () => {});
  }

  drop() {
    this.closedBy = { by: 'peer', code: 1006 };
    this.socket.destroy();
  }

  close(code, reason) {
    this.closedBy = { by: 'peer', code };
    this.socket.end(closeFrame(code, reason));
  }

  read(chunk) {
    this.pending = Buffer.concat([this.pending, chunk]);
    for (;;) {
      const b = this.pending;
      if (b.length < 2) return;
      let length = b[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (b.length < 4) return;
        length = b.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (b.length < 10) return;
        length = Number(b.readBigUInt64BE(2));
        offset = 10;
      }
      const masked = (b[1] & 0x80) !== 0;
      const mask = masked ? b.subarray(offset, offset + 4) : null;
      if (masked) offset += 4;
      if (b.length < offset + length) return;
      const data = Buffer.from(b.subarray(offset, offset + length));
      if (mask) for (let i = 0; i < data.length; i++) data[i] ^= mask[i & 3];
      this.pending = b.subarray(offset + length);
      this.frame(b[0] & 0x80, b[0] & 0x0f, data);
    }
  }

  frame(fin, opcode, data) {
    if (opcode === 8) {
      this.closedBy ??= { by: 'page', code: data.length >= 2 ? data.readUInt16BE(0) : 1005 };
      this.socket.end(serverFrame(8, data.subarray(0, 2)));
      return;
    }
    if (opcode === 9) {
      this.socket.write(serverFrame(10, data));
      return;
    }
    if (opcode === 10) return;
    if (opcode !== 0) this.fragments = [{ opcode, data }];
    else this.fragments.push({ opcode, data });
    if (!fin) return;
    const whole = Buffer.concat(this.fragments.map((f) => f.data));
    this.messages.push({ at: performance.now(), opcode: this.fragments[0].opcode, data: whole });
    this.fragments = [];
  }
}

/**
 * Serves `dist` on 127.0.0.1 and takes the page's sockets. `onConnection`
 * (settable) sees each new connection first, e.g. to refuse it as busy.
 */
export async function startPhonePeer(dist) {
  const connections = [];
  const peer = { connections, onConnection: undefined };
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://peer').pathname)).replace(/^\/+/, '');
    const file = join(dist, path || 'index.html');
    if (!file.startsWith(dist) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
      'content-security-policy': PAGE_POLICY,
    });
    response.end(readFileSync(file));
  });
  server.on('upgrade', (request, socket) => {
    const url = new URL(request.url, 'http://peer');
    const key = request.headers['sec-websocket-key'];
    if (url.pathname !== '/send' || !key) {
      socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
      return;
    }
    const accept = createHash('sha1').update(key + GUID).digest('base64');
    socket.write(
      `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    const connection = new PageConnection(socket, request);
    connections.push(connection);
    peer.onConnection?.(connection);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  peer.origin = `http://127.0.0.1:${server.address().port}`;
  peer.close = () =>
    new Promise((done) => {
      for (const c of connections) c.socket.destroy();
      server.close(done);
    });
  return peer;
}

/** Opens one sealed packet with KEY: the frame, or undefined when it does not open. */
export async function openPacket(packet) {
  const key = await webcrypto.subtle.importKey('raw', KEY, 'AES-GCM', false, ['decrypt']);
  try {
    const frame = await webcrypto.subtle.decrypt({ name: 'AES-GCM', iv: packet.subarray(0, 12) }, key, packet.subarray(12));
    return Buffer.from(frame);
  } catch {
    return undefined;
  }
}

/** The duration in ms of one Opus packet, from its TOC byte (RFC 6716, 3.1). */
export function opusPacketMs(packet) {
  const toc = packet[0];
  const config = toc >> 3;
  const frameMs =
    config < 12 ? [10, 20, 40, 60][config % 4] : config < 16 ? [10, 20][config % 2] : [2.5, 5, 10, 20][config % 4];
  const code = toc & 3;
  if (code === 0) return frameMs;
  if (code === 1 || code === 2) return 2 * frameMs;
  return (packet[1] & 0x3f) * frameMs;
}

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
  '--use-fake-device-for-media-stream',
];
