// The browser phone's sender page: how much processor time Chromium spends
// while it sends, Opus and PCM, against an idle page (the same page open,
// not started). Chromium's fake microphone, the loopback stand-in of the
// host (tests/ui/phone_peer.mjs); run inside a network namespace:
//
//   tests/netns-run node bench/measure_phone_page.mjs [SECONDS] [BUILT_PAGE_DIR]
//
// Prints CPU milliseconds per second of every Chromium process (renderer,
// audio service, browser...) and of the page's renderer alone.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM_ARGS, KEY_TEXT, startPhonePeer } from '../tests/ui/phone_peer.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, '../ui');
const { chromium } = createRequire(join(uiDir, 'package.json'))('playwright-core');
const seconds = Number(process.argv[2] ?? 10);
let dist = process.argv[3];
let builtHere = false;
if (!dist) {
  dist = mkdtempSync(join(tmpdir(), 'quorvel-phone-dist-'));
  builtHere = true;
  execFileSync('npm', ['run', 'build:phone', '--', '--outDir', dist, '--emptyOutDir'], { cwd: uiDir, stdio: 'ignore' });
}

const TICKS_PER_MS = 100 / 1000; // USER_HZ is 100 on Linux

/** Every process below `root`, with its command line. */
function tree(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {}
  }
  const all = [];
  const walk = (pid) => {
    all.push(pid);
    for (const child of children.get(pid) ?? []) walk(child);
  };
  walk(root);
  return all.map((pid) => {
    let command = '';
    try {
      command = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' ');
    } catch {}
    return { pid, command };
  });
}

function cpuMs(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_MS;
  } catch {
    return 0;
  }
}

async function measure(browser, peer, hash, start) {
  const context = await browser.newContext({ viewport: { width: 360, height: 640 } });
  await context.grantPermissions(['microphone'], { origin: peer.origin });
  const page = await context.newPage();
  await page.goto(`${peer.origin}/${hash}`);
  const before = peer.connections.length;
  if (start) {
    await page.click('#toggle');
    while (peer.connections.length === before || peer.connections.at(-1).messages.length < 50)
      await new Promise((done) => setTimeout(done, 50));
  } else {
    await new Promise((done) => setTimeout(done, 1000));
  }
  // Everything this script started but itself: the browser and its helpers.
  const processes = tree(process.pid).filter((p) => p.pid !== process.pid);
  const renderers = processes.filter((p) => p.command.includes('--type=renderer'));
  const sample = () => ({
    all: processes.reduce((sum, p) => sum + cpuMs(p.pid), 0),
    renderer: renderers.reduce((sum, p) => sum + cpuMs(p.pid), 0),
    at: performance.now(),
  });
  const first = sample();
  const sentBefore = start ? peer.connections.at(-1).messages.length : 0;
  await new Promise((done) => setTimeout(done, seconds * 1000));
  const last = sample();
  const sent = start ? peer.connections.at(-1).messages.length - sentBefore : 0;
  await context.close();
  const wall = (last.at - first.at) / 1000;
  return {
    all: (last.all - first.all) / wall,
    renderer: (last.renderer - first.renderer) / wall,
    frames: sent / wall,
  };
}

const peer = await startPhonePeer(dist);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
try {
  const idle = await measure(browser, peer, `#k=${KEY_TEXT}`, false);
  const opus = await measure(browser, peer, `#k=${KEY_TEXT}`, true);
  const pcm = await measure(browser, peer, `#k=${KEY_TEXT}&codec=pcm`, true);
  console.log(`CPU ms per second over ${seconds} s (Chromium, all processes / the page's renderer):`);
  for (const [name, m] of [['idle page', idle], ['sending Opus', opus], ['sending PCM', pcm]]) {
    console.log(
      `  ${name.padEnd(13)} ${m.all.toFixed(1).padStart(6)} / ${m.renderer.toFixed(1).padStart(6)}` +
        (m.frames ? `   ${m.frames.toFixed(1)} frames/s` : ''),
    );
  }
} finally {
  await browser.close();
  await peer.close();
  if (builtHere) rmSync(dist, { recursive: true, force: true });
}
