// The built sender page of the browser phone in Debian's Chromium, with
// Chromium's fake microphone, against the loopback stand-in of the host's
// side (phone_peer.mjs): what the page sends (sealed frames of the right
// size, numbered, 50 a second, Opus or PCM as its socket says) and what it
// tells the person holding the phone.
//
// QUORVEL_PHONE_DIST: the built page (built into a temporary dir when unset).
// QUORVEL_UI_SCREENSHOTS: where the screenshots for review go.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { CHROMIUM_ARGS, KEY_TEXT, openPacket, opusPacketMs, startPhonePeer } from './phone_peer.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, '../../ui');
const { chromium } = createRequire(join(uiDir, 'package.json'))('playwright-core');

let dist;
let builtHere = false;
let peer;
let browser;
let shots;

before(async () => {
  dist = process.env.QUORVEL_PHONE_DIST;
  if (!dist) {
    dist = mkdtempSync(join(tmpdir(), 'quorvel-phone-dist-'));
    builtHere = true;
    execFileSync('npm', ['run', 'build:phone', '--', '--outDir', dist, '--emptyOutDir'], { cwd: uiDir, stdio: 'ignore' });
  }
  assert.ok(existsSync(join(dist, 'index.html')), `no built page in ${dist}`);
  shots = process.env.QUORVEL_UI_SCREENSHOTS ?? join(tmpdir(), 'quorvel-ui-screenshots');
  mkdirSync(shots, { recursive: true });
  peer = await startPhonePeer(dist);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // phone.test is the peer under a name that is not loopback's: a page
    // that is not a secure context.
    args: [...CHROMIUM_ARGS, '--host-resolver-rules=MAP phone.test 127.0.0.1'],
  });
});

after(async () => {
  await browser?.close();
  await peer?.close();
  if (builtHere) rmSync(dist, { recursive: true, force: true });
});

const PHONE = { viewport: { width: 360, height: 640 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

/** The page in a fresh context; the microphone allowed unless `refuse`. */
async function phonePage(hash, { origin = peer.origin, refuse = false, ...options } = {}) {
  const context = await browser.newContext({ ...PHONE, ...options });
  if (!refuse) await context.grantPermissions(['microphone'], { origin });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('console', (message) => message.type() === 'error' && problems.push(message.text()));
  await page.goto(`${origin}/${hash}`);
  return { context, page, problems };
}

const stateText = (page) => page.locator('#state').textContent();
const waitFor = async (what, test, ms = 10000) => {
  const end = Date.now() + ms;
  while (!(await test())) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 50));
  }
};
const nextConnection = async (count) => {
  await waitFor(`connection ${count}`, () => peer.connections.length >= count);
  return peer.connections[count - 1];
};

/** Every message opened; the frames' numbers and payloads. */
async function frames(connection) {
  const opened = [];
  for (const message of connection.messages) {
    assert.equal(message.opcode, 2, 'binary messages only');
    assert.ok(message.data.length <= 4096, `a message of ${message.data.length} bytes`);
    const frame = await openPacket(message.data);
    assert.ok(frame, 'every packet opens with the link key');
    opened.push({ at: message.at, sequence: frame.readUInt32BE(0), payload: frame.subarray(8) });
  }
  return opened;
}

function assertConsecutive(list, first = list[0].sequence) {
  list.forEach((f, i) => assert.equal(f.sequence, (first + i) >>> 0, `frame ${i} numbered in order`));
}

/** Frames per second between the first and the last, as measured by the peer. */
const rate = (list) => ((list.length - 1) * 1000) / (list.at(-1).at - list[0].at);

describe('the sender page in Chromium', () => {
  it('sends sealed 20 ms Opus frames, 50 a second, and says so', async () => {
    const before = peer.connections.length;
    const { context, page, problems } = await phonePage(`#k=${KEY_TEXT}`);
    const button = page.getByRole('button', { name: 'Start' });
    await button.click();
    const connection = await nextConnection(before + 1);
    assert.equal(connection.format, 'opus');
    assert.equal(connection.origin, peer.origin);
    await waitFor('three seconds of frames', () => connection.messages.length >= 150);
    assert.equal(await stateText(page), 'Sending');
    assert.equal(await page.locator('#toggle').textContent(), 'Stop');
    const opened = await frames(connection);
    assertConsecutive(opened);
    for (const f of opened) assert.equal(opusPacketMs(f.payload), 20, 'one 20 ms Opus packet per frame');
    const perSecond = rate(opened);
    console.log(`# Opus: ${perSecond.toFixed(1)} frames/s, packets of ${Math.min(...opened.map((f) => f.payload.length))}` +
      `..${Math.max(...opened.map((f) => f.payload.length))} bytes`);
    assert.ok(perSecond > 40 && perSecond < 60, `${perSecond} frames a second`);
    const fill = await page.locator('#meter').getAttribute('aria-valuenow');
    assert.ok(Number(fill) >= 0);

    await page.screenshot({ path: join(shots, 'phone-sending.png') });
    await page.getByRole('button', { name: 'Stop' }).click();
    await waitFor('the socket closed by the page', () => connection.closedBy?.by === 'page');
    assert.equal(connection.closedBy.code, 1000);
    assert.equal(await page.locator('#toggle').textContent(), 'Start');
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('sends 960 PCM samples a frame with codec=pcm, not silence', async () => {
    const before = peer.connections.length;
    const { context, page, problems } = await phonePage(`#k=${KEY_TEXT}&codec=pcm`);
    await page.getByRole('button', { name: 'Start' }).click();
    const connection = await nextConnection(before + 1);
    assert.equal(connection.format, 'pcm');
    // Chromium's fake microphone beeps once a second.
    await waitFor('two seconds of frames', () => connection.messages.length >= 100);
    const opened = await frames(connection);
    assertConsecutive(opened);
    for (const f of opened) assert.equal(f.payload.length, 1920);
    let loudest = 0;
    for (const f of opened)
      for (let i = 0; i < 960; i++) loudest = Math.max(loudest, Math.abs(f.payload.readInt16LE(2 * i)));
    assert.ok(loudest > 1000, `the beep reaches ${loudest}`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('reconnects by itself after a lost connection, numbering on', async () => {
    const before = peer.connections.length;
    const { context, page } = await phonePage(`#k=${KEY_TEXT}&codec=pcm`);
    await page.getByRole('button', { name: 'Start' }).click();
    const first = await nextConnection(before + 1);
    await waitFor('some frames', () => first.messages.length >= 20);
    first.drop();
    await waitFor('the retry text', async () => (await stateText(page)) === 'Connection lost — retrying', 3000);
    const second = await nextConnection(before + 2);
    await waitFor('frames on the new socket', () => second.messages.length >= 20);
    assert.equal(await stateText(page), 'Sending');
    const [a, b] = [await frames(first), await frames(second)];
    assertConsecutive(b);
    assert.ok(b[0].sequence > a.at(-1).sequence, 'the numbers go on from the lost socket');
    await context.close();
  });

  it('stops and says so when another phone is already sending', async () => {
    const before = peer.connections.length;
    peer.onConnection = (connection) => connection.close(1013, 'busy');
    try {
      const { context, page } = await phonePage(`#k=${KEY_TEXT}`);
      await page.getByRole('button', { name: 'Start' }).click();
      await waitFor('the busy text', async () => (await stateText(page)) === 'Another phone is already sending to this computer');
      assert.equal(await page.locator('#toggle').textContent(), 'Start');
      await new Promise((done) => setTimeout(done, 1500));
      assert.equal(peer.connections.length, before + 1, 'no retry after busy');
      await context.close();
    } finally {
      peer.onConnection = undefined;
    }
  });

  it('says when the microphone is refused', async () => {
    // Not allowed, Chromium answers the page's request with a refusal, as
    // when the person taps "Block".
    const { context, page } = await phonePage(`#k=${KEY_TEXT}`, { refuse: true });
    await page.getByRole('button', { name: 'Start' }).click();
    await page.locator('#problem').waitFor({ state: 'visible' });
    assert.match(await page.locator('#problem').textContent(), /microphone was not allowed/);
    assert.equal(await page.locator('#toggle').textContent(), 'Start');
    await context.close();
  });

  it('says when the link has no valid key, or the page is not secure', async () => {
    for (const [origin, hash, text] of [
      [peer.origin, '', /no valid key/],
      [peer.origin, `#k=${KEY_TEXT.slice(1)}`, /no valid key/],
      [peer.origin.replace('127.0.0.1', 'phone.test'), `#k=${KEY_TEXT}`, /not secure/],
    ]) {
      const { context, page } = await phonePage(hash, { origin, refuse: true });
      assert.match(await page.locator('#problem').textContent(), text, `${origin}/${hash}`);
      assert.ok(await page.locator('#toggle').isDisabled());
      await context.close();
    }
  });

  it('fits a 360×640 phone in light and dark, with a large button', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const { context, page } = await phonePage(`#k=${KEY_TEXT}`, { colorScheme });
      const fits = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
      assert.ok(fits, `no horizontal scroll (${colorScheme})`);
      const box = await page.locator('#toggle').boundingBox();
      assert.ok(box.height >= 96 && box.width >= 300, `button ${box.width}×${box.height}`);
      const { text, page: background } = await page.evaluate(() => ({
        text: getComputedStyle(document.body).color,
        page: getComputedStyle(document.documentElement).backgroundColor,
      }));
      assert.notEqual(text, background);
      await page.screenshot({ path: join(shots, `phone-${colorScheme}.png`) });
      await context.close();
    }
  });
});
