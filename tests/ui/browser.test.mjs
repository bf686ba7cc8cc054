// The built control screen in Debian's Chromium, with the stand-in bridge in
// place of the native shell. Pages are served from a loopback HTTP server;
// nothing here talks to any other address.
//
// QUORVEL_UI_DIST: the built page (built into a temporary dir when unset).
// QUORVEL_UI_SCREENSHOTS: where the screenshots for review go.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, '../../ui');
const { chromium } = createRequire(join(uiDir, 'package.json'))('playwright-core');
const { installFakeBridge } = await import(join(uiDir, 'src/testing/fake-bridge.js'));

const KEY = 'quorvel-settings';
const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36 Edg/120';
const SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" shape-rendering="crispEdges"><path fill="#fff" d="M0 0h21v21H0z"/><path d="M0 0h7v7H0zM14 0h7v7h-7zM0 14h7v7H0zM9 9h3v3H9zM15 15h2v2h-2z"/></svg>';
const LINK = 'quorvel://pair?h=192.168.1.23&p=47801&k=Zm9vYmFyYmF6cXV4cXV1eGZvb2JhcmJhenF1eHF1dXg';
// What a browser-phone run adds to the "pairing" event.
const BROWSER = {
  browserLink: 'https://192.168.1.23:47801/#k=Zm9vYmFyYmF6cXV4cXV1eGZvb2JhcmJhenF1eHF1dXg',
  browserSvg: SVG,
  fingerprint: '3F:A0:91:7C:2B:E4:58:D6:0C:19:AF:73:B2:4E:88:05:C1:6D:F0:2A:97:3B:E8:54:1D:C6:7F:A2:09:B3:5E:84',
};

let dist;
let builtHere = false;
let server;
let origin;
let shots;
const profiles = [];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

before(async () => {
  dist = process.env.QUORVEL_UI_DIST;
  if (!dist) {
    dist = mkdtempSync(join(tmpdir(), 'quorvel-ui-dist-'));
    builtHere = true;
    execFileSync('npm', ['run', 'build', '--', '--outDir', dist, '--emptyOutDir'], { cwd: uiDir, stdio: 'ignore' });
  }
  assert.ok(existsSync(join(dist, 'index.html')), `no built page in ${dist}`);
  shots = process.env.QUORVEL_UI_SCREENSHOTS ?? join(tmpdir(), 'quorvel-ui-screenshots');
  mkdirSync(shots, { recursive: true });

  server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname)).replace(/^\/+/, '');
    const file = join(dist, path || 'index.html');
    if (!file.startsWith(dist) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  origin = `http://127.0.0.1:${server.address().port}`;
});

after(async () => {
  await new Promise((done) => server?.close(done));
  for (const profile of profiles) rmSync(profile, { recursive: true, force: true });
  if (builtHere) rmSync(dist, { recursive: true, force: true });
});

/** A fresh browser profile; every page of it shares one local storage. */
async function browser({ userAgent, viewport = { width: 900, height: 640 } } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'quorvel-ui-profile-'));
  profiles.push(profile);
  return chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport,
    userAgent,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/** Opens the screen with the stand-in bridge answering as given. */
async function open(context, options = {}) {
  await context.addInitScript(`(${installFakeBridge.toString()})(window, ${JSON.stringify(options)});`);
  await context.addInitScript(`window.__drawn = ${DRAWN};`);
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  page.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
  await page.goto(`${origin}/index.html`);
  await page.getByRole('button', { name: /Start listening|Stop/ }).waitFor();
  await page.evaluate(() => document.fonts.ready);
  return { page, errors };
}

const saved = (page) => page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? 'null'), KEY);
const calls = (page, name) => page.evaluate((n) => window.__fakeBridge.callsOf(n).map((c) => c.args), name);
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fakeBridge.emit(n, p), [name, payload]);
const pill = (page) => page.locator('header .pill');

/** A colour as drawn: its 8-bit sRGB pixel. The minifier may write an oklch
 *  colour that sRGB holds as its hex twin, so texts are not compared. */
const DRAWN = `(colour) => {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const pen = canvas.getContext('2d', { willReadFrequently: true });
  pen.fillStyle = colour;
  pen.fillRect(0, 0, 1, 1);
  return [...pen.getImageData(0, 0, 1, 1).data].join(',');
}`;

const drawn = (page, colour) => page.evaluate((c) => window.__drawn(c), colour);

async function pillColours(page) {
  return pill(page).evaluate((element) => {
    const draw = window.__drawn;
    const dot = element.querySelector('.dot');
    return {
      word: element.textContent.trim(),
      background: draw(getComputedStyle(element).backgroundColor),
      text: draw(getComputedStyle(element).color),
      dot: draw(getComputedStyle(dot).backgroundColor),
      animation: getComputedStyle(dot).animationName,
      duration: getComputedStyle(dot).animationDuration,
    };
  });
}

/** Everything that lies outside the window's width, spills out of its own
 *  box, or overlaps a sibling section. */
async function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width) faults.push(`page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);
    for (const element of document.querySelectorAll('main *')) {
      const box = element.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      const label = `${element.tagName.toLowerCase()}.${element.className}`;
      if (box.left < 0 || box.right > width + 0.5) faults.push(`${label} leaves the window: ${box.left}..${box.right}`);
      if (element.scrollWidth > element.clientWidth + 1 && getComputedStyle(element).overflowX !== 'visible' && element.tagName !== 'SELECT')
        faults.push(`${label} cuts its content: ${element.scrollWidth} > ${element.clientWidth}`);
    }
    const sections = [...document.querySelectorAll('main > *')].map((e) => e.getBoundingClientRect());
    for (let i = 1; i < sections.length; i++)
      if (sections[i].top < sections[i - 1].bottom) faults.push(`section ${i} overlaps section ${i - 1}`);
    for (const row of document.querySelectorAll('.row, .numbers, .actions, .header, .pairing')) {
      const kids = [...row.children].map((e) => e.getBoundingClientRect());
      for (let i = 1; i < kids.length; i++) {
        const a = kids[i - 1];
        const b = kids[i];
        const apart = b.left >= a.right - 0.5 || b.top >= a.bottom - 0.5;
        if (!apart) faults.push(`${row.className}: children ${i - 1} and ${i} overlap`);
      }
    }
    return faults;
  });
}

describe('the control screen in Chromium', () => {
  it('first start: defaults, the cable chosen, the fonts embedded, the record saved', async () => {
    const context = await browser();
    try {
      const { page, errors } = await open(context, { devices: ['Speakers', 'CABLE In 16ch', 'CABLE Input'] });
      assert.equal(await page.title(), 'quorvel');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
      assert.equal(await page.getByLabel('Output device').inputValue(), 'CABLE Input');
      assert.equal(await page.getByText('Set up your virtual microphone').count(), 0);
      assert.deepEqual(await saved(page), {
        device: 'CABLE Input', port: '47801', latency: '40', pcm: false, usb: false, secure: false, denoise: false,
        agc: false, browserPhone: false, deviceChosen: false,
      });

      const fonts = await page.evaluate(async () => {
        await document.fonts.load('14px "Inter Variable"');
        const faces = [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Inter Variable');
        return { faces: faces.length, weight: faces[0]?.weight, loaded: faces.some((f) => f.status === 'loaded') };
      });
      assert.deepEqual(fonts, { faces: 7, weight: '100 900', loaded: true });
      const family = (selector) => page.locator(selector).evaluate((e) => getComputedStyle(e).fontFamily);
      assert.match(await family('h1'), /^"Inter Variable",.*sans-serif$/);
      assert.match(await family('[role=status]'), /monospace$/);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it('by keyboard: options, start, events, stop; the pill in its colours; the record after each change', async () => {
    const context = await browser();
    try {
      const { page, errors } = await open(context, { devices: ['Speakers', 'CABLE Input'] });
      const idle = await pillColours(page);
      assert.deepEqual(idle, {
        word: 'Idle',
        background: await drawn(page, 'oklch(96.8% .007 247.896)'),
        text: await drawn(page, 'oklch(55.4% .046 257.417)'),
        dot: await drawn(page, 'oklch(70.4% .04 256.788)'),
        animation: 'none',
        duration: '0s',
      });

      // Tab order: device list, Start, Port, Latency, the switches, the two of
      // the clean-up; "Browser phone" is skipped once "USB cable" is on.
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'device');
      const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
      assert.equal(ring, 'solid');
      await page.keyboard.press('ArrowUp');
      assert.equal((await saved(page)).device, 'Speakers');

      await page.getByLabel('Port').focus();
      await page.keyboard.press('End');
      await page.keyboard.press('Backspace');
      await page.keyboard.type('2');
      assert.equal((await saved(page)).port, '47802');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Control+A');
      await page.keyboard.type('60');
      assert.equal((await saved(page)).latency, '60');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'switch');
      await page.keyboard.press('Space');
      assert.equal((await saved(page)).secure, true);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      assert.equal((await saved(page)).usb, true);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Space');
      await page.keyboard.press('Space');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'denoise');
      await page.keyboard.press('Space');
      assert.deepEqual(await saved(page), {
        device: 'Speakers', port: '47802', latency: '60', pcm: false, usb: true, secure: true, denoise: true,
        agc: false, browserPhone: false, deviceChosen: true,
      });

      await page.getByRole('button', { name: 'Start listening' }).focus();
      await page.keyboard.press('Enter');
      await page.getByRole('button', { name: 'Stop' }).waitFor();
      assert.deepEqual(await calls(page, 'start_receiver'), [
        { device: 'Speakers', port: 47802, latencyMs: 60, pcm: false, usb: true, secure: true, denoise: true, agc: false, browserPhone: false },
      ]);
      for (const label of ['Output device', 'Port', 'Latency (ms)']) assert.ok(await page.getByLabel(label).isDisabled(), label);
      for (const name of ['Require pairing', 'USB cable', 'Raw PCM', 'Browser phone', 'Noise suppression', 'Auto gain']) {
        const control = page.getByRole('switch', { name });
        assert.ok(await control.isDisabled(), name);
        assert.equal(await control.evaluate((e) => getComputedStyle(e).opacity), '0.5');
      }

      await emit(page, 'pairing', { svg: SVG, link: LINK });
      await emit(page, 'receiver-status', 'USB · Opus · sealed · out Speakers @ 48000 Hz');
      await emit(page, 'receiver-level', 0.42);
      await page.getByText('Scan to pair your phone').waitFor();
      const listening = await pillColours(page);
      assert.deepEqual(listening, {
        word: 'Listening',
        background: await drawn(page, 'oklch(97% .014 254.604)'),
        text: await drawn(page, 'oklch(54.6% .245 262.881)'),
        dot: await drawn(page, 'oklch(62.3% .214 259.815)'),
        animation: listening.animation,
        duration: '2s',
      });
      assert.notEqual(listening.animation, 'none');
      assert.equal(await page.getByRole('status').textContent(), 'USB · Opus · sealed · out Speakers @ 48000 Hz');
      const meter = page.getByRole('meter', { name: 'Input level' });
      assert.equal(await meter.getAttribute('aria-valuenow'), '42');
      const bar = await meter.evaluate((track) => {
        const fill = track.firstElementChild;
        const style = getComputedStyle(fill);
        return { property: style.transitionProperty, duration: style.transitionDuration, left: fill.getBoundingClientRect().left - track.getBoundingClientRect().left };
      });
      assert.deepEqual(bar, { property: 'width', duration: '0.075s', left: 0 });
      await page.waitForTimeout(150);
      const ratio = await meter.evaluate((track) => track.firstElementChild.getBoundingClientRect().width / track.getBoundingClientRect().width);
      assert.ok(Math.abs(ratio - 0.42) < 0.01, `the fill covers ${ratio} of the track`);
      // On: blue with the knob on the right; off: light grey with it on the left.
      const knobs = await page.getByRole('switch').evaluateAll((switches) =>
        switches.map((s) => {
          const box = s.getBoundingClientRect();
          const knob = s.firstElementChild.getBoundingClientRect();
          return [s.getAttribute('aria-checked'), knob.left + knob.width / 2 > box.left + box.width / 2 ? 'right' : 'left', window.__drawn(getComputedStyle(s).backgroundColor)];
        }),
      );
      const blue = await drawn(page, 'oklch(54.6% .245 262.881)');
      const grey = await drawn(page, 'oklch(92.9% .013 255.508)');
      assert.deepEqual(knobs, [
        ['true', 'right', blue], ['true', 'right', blue], ['false', 'left', grey], ['false', 'left', grey], ['true', 'right', blue],
        ['false', 'left', grey],
      ]);
      const code = await page.getByRole('img', { name: 'Pairing code' }).locator('svg').boundingBox();
      assert.ok(code && code.width > 100 && code.height > 100, 'the pairing code is drawn');
      assert.equal(await page.getByText(LINK).count(), 1);
      await page.screenshot({ path: join(shots, 'listening-900x640.png'), fullPage: true });

      await page.getByRole('button', { name: 'Stop' }).focus();
      await page.keyboard.press('Space');
      await page.getByRole('button', { name: 'Start listening' }).waitFor();
      assert.equal(await page.getByRole('status').textContent(), 'Idle');
      assert.equal(await page.getByText('Scan to pair your phone').count(), 0);
      assert.equal(await meter.getAttribute('aria-valuenow'), '0');

      await page.getByLabel('Port').fill('abc');
      await page.getByRole('button', { name: 'Start listening' }).click();
      await page.getByText(/^Error: invalid args `port`/).waitFor();
      const error = await pillColours(page);
      assert.deepEqual(error, {
        word: 'Error',
        background: await drawn(page, 'oklch(97.1% .013 17.38)'),
        text: await drawn(page, 'oklch(57.7% .245 27.325)'),
        dot: await drawn(page, 'oklch(63.7% .237 25.331)'),
        animation: 'none',
        duration: '0s',
      });
      assert.equal((await calls(page, 'start_receiver'))[1].port, null);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it('shows the figures line under the status while listening, unannounced, and drops it on Stop', async () => {
    const context = await browser();
    try {
      const { page, errors } = await open(context, { devices: ['CABLE Input'] });
      await page.getByRole('button', { name: 'Start listening' }).click();
      await page.getByRole('button', { name: 'Stop' }).waitFor();
      await emit(page, 'receiver-status', 'WiFi · Opus · out CABLE Input @ 44100 Hz');
      const line = page.locator('p.stats');
      assert.equal(await line.count(), 0);
      await emit(page, 'receiver-stats', { depth_ms: 41.2, target_ms: 40, drift_ppm: 38.1, correction_ppm: 37.5, packets: 1234, concealed: 5, late: 0, dropped: 1, underruns: 0, cutbacks: 0 });
      await line.waitFor();
      assert.equal(await line.textContent(), 'latency 41 ms · drift +38 ppm · lost 0.4 %');
      assert.equal(await page.getByRole('status').textContent(), 'WiFi · Opus · out CABLE Input @ 44100 Hz');
      const placed = await line.evaluate((element) => {
        const status = document.querySelector('[role=status]').getBoundingClientRect();
        const own = element.getBoundingClientRect();
        return {
          gap: Math.round(own.top - status.bottom),
          centred: Math.abs(own.left + own.width / 2 - (status.left + status.width / 2)) < 1,
          announced: element.closest('[aria-live], [role=status], [role=log], [role=alert]') !== null,
        };
      });
      assert.deepEqual(placed, { gap: 4, centred: true, announced: false });
      assert.deepEqual(await layoutFaults(page), []);
      await page.screenshot({ path: join(shots, 'figures-900x640.png'), fullPage: true });
      await page.getByRole('button', { name: 'Stop' }).click();
      await line.waitFor({ state: 'detached' });
      assert.equal(await page.getByRole('status').textContent(), 'Idle');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it('finds the choices again after a restart, and a damaged record is replaced', async () => {
    const context = await browser();
    try {
      const { page } = await open(context, { devices: ['Speakers'] });
      await page.evaluate((key) => localStorage.setItem(key, '{'), KEY);
      await page.reload();
      await page.getByRole('button', { name: 'Start listening' }).waitFor();
      assert.deepEqual(await saved(page), {
        device: '', port: '47801', latency: '40', pcm: false, usb: false, secure: false, denoise: false, agc: false,
        browserPhone: false, deviceChosen: false,
      });

      await page.getByLabel('Output device').selectOption('Speakers');
      await page.getByLabel('Latency (ms)').fill('25');
      await page.getByRole('switch', { name: 'Raw PCM' }).click();
      await page.reload();
      await page.getByRole('button', { name: 'Start listening' }).waitFor();
      assert.equal(await page.getByLabel('Output device').inputValue(), 'Speakers');
      assert.equal(await page.getByLabel('Latency (ms)').inputValue(), '25');
      assert.equal(await page.getByRole('switch', { name: 'Raw PCM' }).getAttribute('aria-checked'), 'true');
      assert.equal(await page.getByRole('switch', { name: 'USB cable' }).getAttribute('aria-checked'), 'false');
    } finally {
      await context.close();
    }
  });

  it('the cable is picked once: a second "Default output" stays, also after a reload', async () => {
    const context = await browser();
    try {
      await context.addInitScript((key) => {
        // Only the first load starts from this record; a reload keeps what the page saved.
        if (sessionStorage.getItem('seeded') === null) {
          sessionStorage.setItem('seeded', '1');
          localStorage.setItem(key, '{"device":"Speakers"}');
        }
      }, KEY);
      const { page } = await open(context, { devices: ['Speakers', 'CABLE Input'] });
      const list = page.getByLabel('Output device');
      assert.equal(await list.inputValue(), 'Speakers');
      await list.selectOption('');
      assert.equal(await list.inputValue(), 'CABLE Input');
      assert.equal((await saved(page)).device, 'CABLE Input');
      await list.selectOption('');
      assert.equal(await list.inputValue(), '');
      assert.equal((await saved(page)).device, '');
      await page.reload();
      await page.getByRole('button', { name: 'Start listening' }).waitFor();
      await page.locator('section.setup').waitFor({ state: 'detached' });
      assert.equal(await list.inputValue(), '');
      assert.deepEqual(await saved(page), {
        device: '', port: '47801', latency: '40', pcm: false, usb: false, secure: false, denoise: false, agc: false,
        browserPhone: false, deviceChosen: true,
      });
    } finally {
      await context.close();
    }
  });

  for (const [platform, userAgent, sentence, status, refreshes] of [
    ['Linux', undefined, /created in your sound server at once/, 'Virtual microphone installed — choose “CABLE Output” as your microphone.', true],
    ['Windows', WINDOWS_UA, /approve the prompt, click “Install Driver” in the installer, then reboot\.$/,
      'Approve the prompt, click “Install Driver”, then reboot and press “Recheck”.', false],
  ]) {
    it(`installs the cable from the set-up panel on ${platform}`, async () => {
      const context = await browser({ userAgent });
      try {
        const { page } = await open(context, { devices: ['Speakers'] });
        const panel = page.locator('section.setup');
        assert.match(await panel.locator('p').textContent(), sentence);
        await page.evaluate(() => (window.__fakeBridge.answers.list_output_devices = ['Speakers', 'CABLE Input']));
        await page.getByRole('button', { name: 'Install virtual microphone' }).click();
        await page.getByText(status).waitFor();
        assert.equal(await panel.count(), refreshes ? 0 : 1);
        if (!refreshes) {
          await page.getByRole('button', { name: 'Recheck' }).click();
          await panel.waitFor({ state: 'detached' });
        }
        assert.equal(await page.getByLabel('Output device').inputValue(), 'CABLE Input');
      } finally {
        await context.close();
      }
    });
  }

  for (const viewport of [{ width: 900, height: 640 }, { width: 720, height: 520 }]) {
    const size = `${viewport.width}x${viewport.height}`;
    it(`lays everything out without overflow at ${size}`, async () => {
      const context = await browser({ viewport, userAgent: WINDOWS_UA });
      try {
        const long = 'Headphones (Realtek High Definition Audio with a very long device name that goes on)';
        await context.addInitScript((key) => localStorage.setItem(key, '{"secure":true,"browserPhone":true}'), KEY);
        const { page } = await open(context, { devices: ['Speakers', long] });
        await page.screenshot({ path: join(shots, `setup-${size}.png`), fullPage: true });
        assert.deepEqual(await layoutFaults(page), []);

        await page.getByLabel('Output device').selectOption(long);
        await page.getByRole('button', { name: 'Start listening' }).click();
        await emit(page, 'pairing', { svg: SVG, link: LINK });
        await emit(page, 'receiver-level', 0.63);
        await emit(page, 'receiver-error', 'the output device “' + long + '” went away; its stream reported: device unplugged (os error 19)');
        await page.getByText('Scan to pair your phone').waitFor();
        await page.waitForTimeout(200);
        await page.screenshot({ path: join(shots, `error-pairing-${size}.png`), fullPage: true });
        assert.deepEqual(await layoutFaults(page), []);
        const scrolls = await page.evaluate(() => document.documentElement.scrollHeight > innerHeight);
        if (scrolls) {
          await page.getByRole('switch', { name: 'Raw PCM' }).focus();
          assert.ok(await page.getByRole('switch', { name: 'Raw PCM' }).isVisible());
          const inView = await page.getByRole('switch', { name: 'Raw PCM' }).evaluate((e) => e.getBoundingClientRect().bottom <= innerHeight);
          assert.ok(inView, 'the page scrolls to a focused control');
        }

        // A browser-phone run: with pairing on both cards, with it off the
        // browser's alone.
        for (const [name, payload, cards] of [
          ['both', { svg: SVG, link: LINK, ...BROWSER }, 2],
          ['browser', { svg: '', link: '', ...BROWSER }, 1],
        ]) {
          await emit(page, 'pairing', payload);
          await page.getByText("Open in the phone's browser").waitFor();
          await page.locator('.pairing').scrollIntoViewIfNeeded();
          await page.screenshot({ path: join(shots, `pairing-${name}-${size}.png`), fullPage: true });
          assert.deepEqual(await layoutFaults(page), [], name);
          assert.equal(await page.locator('.pairing .card').count(), cards, name);
          const codes = await page.locator('.pairing .code svg').evaluateAll((svgs) =>
            svgs.map((svg) => svg.getBoundingClientRect().width > 100));
          assert.deepEqual(codes, Array(cards).fill(true), name);
          // The fingerprint keeps its pairs whole, eight to a line, inside its card.
          const hex = await page.locator('.pairing .hex').evaluate((element) => {
            const card = element.closest('.card').getBoundingClientRect();
            const box = element.getBoundingClientRect();
            const broken = [...element.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim() !== '').some((node) => {
              const range = document.createRange();
              range.selectNodeContents(node);
              return range.getClientRects().length > 1;
            });
            const lines = Math.round(box.height / parseFloat(getComputedStyle(element).lineHeight));
            return { text: element.textContent.trim(), inside: box.left >= card.left && box.right <= card.right, broken, lines };
          });
          assert.deepEqual(hex, { text: BROWSER.fingerprint, inside: true, broken: false, lines: 4 }, name);
        }
      } finally {
        await context.close();
      }
    });
  }
});
