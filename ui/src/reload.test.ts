// A page loaded again while a receiver runs (a reload, or the window's
// reload after a crash) shows the run as the native side holds it.
import { render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { describe, expect, it } from 'vitest';
import App from './App.svelte';
import { installFakeBridge } from './testing/fake-bridge.js';

async function settle() {
  for (let i = 0; i < 3; i++) {
    await new Promise((resolve) => setTimeout(resolve, 0));
    await tick();
  }
}

async function openWith(state: unknown) {
  const fake = installFakeBridge(window, { devices: ['CABLE Input'], answers: { receiver_state: state } });
  render(App);
  await settle();
  return fake;
}

const pill = () => document.querySelector('header .pill') as HTMLElement;
const statusLine = () => screen.getByRole('status');
const port = () => screen.getByLabelText('Port');
const PAIRING = { svg: '<svg></svg>', link: 'quorvel://pair?h=10.0.0.2&p=47801&k=abc' };

describe('a reloaded screen', () => {
  it('shows a running receiver as listening, with its status and pairing code', async () => {
    const fake = await openWith({ running: true, status: 'WiFi · Opus · sealed', error: null, pairing: PAIRING });
    expect(fake.callsOf('receiver_state')).toHaveLength(1);
    expect(pill()).toHaveTextContent('Listening');
    expect(statusLine()).toHaveTextContent('WiFi · Opus · sealed');
    expect(screen.getByText(PAIRING.link)).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Stop' })).toBeInTheDocument();
    expect(port()).toBeDisabled();
  });

  it('shows a run that ended on an error as that error, its code kept, options free', async () => {
    await openWith({ running: true, status: 'WiFi · Opus', error: 'device gone', pairing: PAIRING });
    expect(pill()).toHaveTextContent('Error');
    expect(statusLine()).toHaveTextContent('Error: device gone');
    expect(screen.getByText(PAIRING.link)).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Start listening' })).toBeInTheDocument();
    expect(port()).not.toBeDisabled();
  });

  it.each([
    ['nothing runs', { running: false, status: null, error: null, pairing: null }],
    ['the host cannot say', { reject: 'command `receiver_state` not found' }],
  ])('starts idle when %s', async (_, state) => {
    await openWith(state);
    expect(pill()).toHaveTextContent('Idle');
    expect(statusLine()).toHaveTextContent(/^Idle$/);
    expect(screen.queryByText('Scan to pair your phone')).toBeNull();
  });

  it.each([
    ['receiver-error', 'device gone', 'Error: device gone', 'Start listening'],
    ['receiver-status', 'USB · Opus · connected', 'USB · Opus · connected', 'Stop'],
  ])('keeps a %s that comes while the record is on its way, as the newer', async (event, payload, shown, button) => {
    const fake = await openWith({ hold: true });
    fake.emit(event, payload);
    fake.held[0].resolve({ running: true, status: 'USB · Opus · waiting', error: null, pairing: PAIRING });
    await settle();
    expect(statusLine()).toHaveTextContent(shown);
    expect(screen.getByText(PAIRING.link)).toBeInTheDocument();
    expect(screen.getByRole('button', { name: button })).toBeInTheDocument();
  });

  it('lets events that come after the answer build on it', async () => {
    const fake = await openWith({ running: true, status: 'WiFi · Opus', error: null, pairing: null });
    fake.emit('receiver-error', 'device gone');
    await settle();
    expect(statusLine()).toHaveTextContent('Error: device gone');
    expect(screen.getByRole('button', { name: 'Start listening' })).toBeInTheDocument();
  });
});
