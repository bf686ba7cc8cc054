import { cleanup, render, screen, within } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import App from './App.svelte';
import { installFakeBridge } from './testing/fake-bridge.js';

const KEY = 'quorvel-settings';
const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Edg/120';

type Options = { stored?: string; devices?: string[]; answers?: Record<string, unknown>; userAgent?: string };

async function settle() {
  for (let i = 0; i < 3; i++) {
    await new Promise((resolve) => setTimeout(resolve, 0));
    await tick();
  }
}

async function open({ stored, devices = [], answers, userAgent = WINDOWS_UA }: Options = {}) {
  if (stored !== undefined) localStorage.setItem(KEY, stored);
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(userAgent);
  const fake = installFakeBridge(window, { devices, answers });
  render(App);
  await settle();
  return { fake, user: userEvent.setup() };
}

const saved = () => JSON.parse(localStorage.getItem(KEY) ?? 'null');
const DEFAULTS = {
  device: '', port: '47801', latency: '40', pcm: false, usb: false, secure: false, denoise: false, agc: false,
  browserPhone: false, deviceChosen: false,
};
const deviceList = () => screen.getByLabelText('Output device') as HTMLSelectElement;
const setupPanel = () => screen.queryByRole('heading', { name: 'Set up your virtual microphone' });
const statusLine = () => screen.getByRole('status');
const pill = () => document.querySelector('header .pill') as HTMLElement;
const fill = () => screen.getByRole('meter', { name: 'Input level' }).firstElementChild as HTMLElement;
const startButton = () => screen.getByRole('button', { name: 'Start listening' });
const pairingHeading = () => screen.queryByText('Scan to pair your phone');
const optionControls = () => [
  deviceList(),
  screen.getByLabelText('Port'),
  screen.getByLabelText('Latency (ms)'),
  ...screen.getAllByRole('switch'),
];

describe('first start and the saved record', () => {
  it('starts from the defaults with empty storage, saves them and picks the cable', async () => {
    await open({ devices: ['Speakers', 'CABLE Input'] });
    expect(screen.getByLabelText('Port')).toHaveValue('47801');
    expect(screen.getByLabelText('Latency (ms)')).toHaveValue('40');
    for (const s of screen.getAllByRole('switch')) expect(s).toHaveAttribute('aria-checked', 'false');
    expect(deviceList().value).toBe('CABLE Input');
    expect(setupPanel()).toBeNull();
    expect(saved()).toEqual({
      device: 'CABLE Input', port: '47801', latency: '40', pcm: false, usb: false, secure: false, denoise: false,
      agc: false, browserPhone: false, deviceChosen: false,
    });
  });

  it.each([
    ['a lone opening brace', '{'],
    ['JSON that is not an object', '[true]'],
    ['a JSON string', '"hello"'],
    ['every field null', '{"device":null,"port":null,"latency":null,"pcm":null,"usb":null,"secure":null}'],
  ])('overwrites %s with the defaults at once', async (_, stored) => {
    await open({ stored, devices: ['Speakers'] });
    expect(screen.getByLabelText('Port')).toHaveValue('47801');
    expect(saved()).toEqual(DEFAULTS);
  });

  it.each([
    ['a "false" text for a switch', { pcm: 'false' }, {}],
    ['a number for the device', { device: 5, latency: '80' }, { latency: '80' }],
    ['a number for the port', { port: 9000, usb: true }, { usb: true }],
    ['a number and an array for switches', { secure: 1, usb: [true], pcm: true }, { pcm: true }],
    ['an object for the latency', { latency: { ms: 40 }, device: 'Speakers' }, { device: 'Speakers' }],
    ['a text for the device choice', { deviceChosen: 'yes' }, {}],
    ['a number and a text for the clean-up', { denoise: 1, agc: 'on' }, {}],
    ['a text for the browser phone', { browserPhone: 'true' }, {}],
  ])('repairs %s: the default in its place, saved at once, and Start works', async (_, stored, kept) => {
    const { fake, user } = await open({ stored: JSON.stringify(stored), devices: ['Speakers'] });
    const expected = { ...DEFAULTS, ...kept };
    expect(saved()).toEqual(expected);
    expect(screen.getByRole('switch', { name: 'Raw PCM' })).toHaveAttribute('aria-checked', String(expected.pcm));
    expect(screen.getByRole('switch', { name: 'USB cable' })).toHaveAttribute('aria-checked', String(expected.usb));
    await user.click(startButton());
    await settle();
    expect(fake.callsOf('start_receiver')[0].args).toEqual({
      device: expected.device === '' ? null : expected.device,
      port: Number(expected.port),
      latencyMs: Number(expected.latency),
      pcm: expected.pcm,
      usb: expected.usb,
      secure: expected.secure,
      denoise: expected.denoise,
      agc: expected.agc,
      browserPhone: expected.browserPhone,
    });
    expect(pill()).toHaveTextContent('Listening');
  });

  it('restores stored choices, keeping a device that is no longer listed and sending it unchanged', async () => {
    const stored = { device: 'USB Headset', port: '5000', latency: '80', pcm: true, usb: false, secure: true };
    const { fake, user } = await open({
      stored: JSON.stringify(stored),
      devices: ['Speakers', 'CABLE Input'],
      answers: { start_receiver: { reject: 'no output device named "USB Headset"' } },
    });
    expect(deviceList().value).toBe('USB Headset');
    expect(screen.getByRole('switch', { name: 'Raw PCM' })).toHaveAttribute('aria-checked', 'true');
    expect(screen.getByRole('switch', { name: 'Require pairing' })).toHaveAttribute('aria-checked', 'true');
    await user.click(startButton());
    await settle();
    expect(fake.callsOf('start_receiver')[0].args).toEqual({
      device: 'USB Headset', port: 5000, latencyMs: 80, pcm: true, usb: false, secure: true, denoise: false, agc: false,
      browserPhone: false,
    });
    expect(statusLine()).toHaveTextContent('Error: no output device named "USB Headset"');
    // A record saved before the later switches were has them off.
    expect(saved()).toEqual({ ...stored, denoise: false, agc: false, browserPhone: false, deviceChosen: false });
  });

  it('sends the two clean-up switches with the start and keeps them', async () => {
    const { fake, user } = await open({ stored: '{"agc":true}', devices: ['Speakers'] });
    const denoise = screen.getByRole('switch', { name: 'Noise suppression' });
    expect(denoise).toHaveAttribute('aria-checked', 'false');
    expect(screen.getByRole('switch', { name: 'Auto gain' })).toHaveAttribute('aria-checked', 'true');
    await user.click(denoise);
    await user.click(startButton());
    await settle();
    expect(fake.callsOf('start_receiver')[0].args).toMatchObject({ denoise: true, agc: true });
    expect(saved()).toMatchObject({ denoise: true, agc: true });
    expect(denoise).toBeDisabled();
  });

  it('saves the whole record after every change', async () => {
    const { user } = await open({ devices: ['Speakers', 'CABLE Input'] });
    const steps: [string, () => Promise<void>, Record<string, unknown>][] = [
      ['port', () => user.type(screen.getByLabelText('Port'), '9'), { port: '478019' }],
      ['latency', async () => { await user.clear(screen.getByLabelText('Latency (ms)')); await user.type(screen.getByLabelText('Latency (ms)'), '120'); }, { latency: '120' }],
      ['pcm', () => user.click(screen.getByRole('switch', { name: 'Raw PCM' })), { pcm: true }],
      ['browserPhone', () => user.click(screen.getByRole('switch', { name: 'Browser phone' })), { browserPhone: true }],
      ['usb', () => user.click(screen.getByRole('switch', { name: 'USB cable' })), { usb: true }],
      ['secure', () => user.click(screen.getByRole('switch', { name: 'Require pairing' })), { secure: true }],
      ['device', () => user.selectOptions(deviceList(), 'Speakers'), { device: 'Speakers', deviceChosen: true }],
      ['secure off', () => user.click(screen.getByRole('switch', { name: 'Require pairing' })), { secure: false }],
      ['denoise', () => user.click(screen.getByRole('switch', { name: 'Noise suppression' })), { denoise: true }],
      ['agc', () => user.click(screen.getByRole('switch', { name: 'Auto gain' })), { agc: true }],
    ];
    let expected: Record<string, unknown> = saved();
    for (const [, step, change] of steps) {
      await step();
      await settle();
      expected = { ...expected, ...change };
      expect(saved()).toEqual(expected);
    }
  });
});

describe('the cable device and the set-up panel', () => {
  it.each([
    [['Speakers', 'CABLE In 16ch', 'CABLE Input'], 'CABLE Input'],
    [['Speakers', 'Cable Line'], 'Cable Line'],
    [['Speakers'], null],
  ])('with %j the cable is %j', async (devices, cable) => {
    await open({ devices });
    if (cable === null) {
      expect(setupPanel()).toBeInTheDocument();
      expect(deviceList().value).toBe('');
    } else {
      expect(setupPanel()).toBeNull();
      expect(deviceList().value).toBe(cable);
    }
    const options = within(deviceList()).getAllByRole('option').map((o) => o.textContent);
    expect(options).toEqual(['Default output', ...devices]);
  });

  it('shows the set-up panel until the first device list arrives', async () => {
    const { fake } = await open({ answers: { list_output_devices: { hold: true } } });
    expect(setupPanel()).toBeInTheDocument();
    fake.held[0].resolve(['Speakers', 'CABLE Input']);
    await settle();
    expect(setupPanel()).toBeNull();
  });

  it('moves a first choice of "Default output" to the cable, and keeps a second one', async () => {
    const { user } = await open({ stored: '{"device":"Speakers"}', devices: ['Speakers', 'CABLE Input'] });
    expect(deviceList().value).toBe('Speakers');
    await user.selectOptions(deviceList(), 'Default output');
    await settle();
    expect(deviceList().value).toBe('CABLE Input');
    expect(saved().device).toBe('CABLE Input');
    await user.selectOptions(deviceList(), 'Default output');
    await settle();
    expect(deviceList().value).toBe('');
    expect(saved().device).toBe('');
  });

  // Each case launches the screen twice on the same storage: what the first
  // launch leaves behind decides the second.
  it.each([
    ['never chosen: the cable is picked, and kept at the next launch', '{"device":""}', [], 'CABLE Input', 'CABLE Input'],
    ['never chosen, saved so: the cable is picked', '{"device":"","deviceChosen":false}', [], 'CABLE Input', 'CABLE Input'],
    ['"Default output" picked after the cable was picked stays, also at the next launch', undefined, [''], '', ''],
    ['"Default output" picked a second time stays, also at the next launch', '{"device":"Speakers"}', ['', ''], '', ''],
    ['a saved deliberate "Default output" stays', '{"device":"","deviceChosen":true}', [], '', ''],
    ['a saved deliberate "Default output" picked again after a named device stays', '{"device":"","deviceChosen":true}', ['Speakers', ''], '', ''],
    ['a named device picked stays', undefined, ['Speakers'], 'Speakers', 'Speakers'],
  ])('%s', async (_, stored, picks, shown, relaunched) => {
    const devices = ['Speakers', 'CABLE Input'];
    const { user } = await open({ stored, devices });
    for (const pick of picks) {
      await user.selectOptions(deviceList(), pick);
      await settle();
    }
    expect(deviceList().value).toBe(shown);
    expect(saved().device).toBe(shown);
    cleanup();
    await open({ devices });
    expect(deviceList().value).toBe(relaunched);
    expect(saved().device).toBe(relaunched);
  });

  it('Recheck lists the devices again; a failed listing keeps the list and says nothing', async () => {
    const { fake, user } = await open({ devices: ['Speakers'] });
    fake.answers.list_output_devices = { reject: 'audio server gone' };
    await user.click(screen.getByRole('button', { name: 'Recheck' }));
    await settle();
    expect(within(deviceList()).getAllByRole('option').map((o) => o.textContent)).toEqual(['Default output', 'Speakers']);
    expect(statusLine()).toHaveTextContent(/^Idle$/);
    fake.answers.list_output_devices = ['Speakers', 'CABLE Input'];
    await user.click(screen.getByRole('button', { name: 'Recheck' }));
    await settle();
    expect(fake.callsOf('list_output_devices')).toHaveLength(3);
    expect(setupPanel()).toBeNull();
    expect(deviceList().value).toBe('CABLE Input');
  });
});

describe('installing the virtual cable', () => {
  it.each([
    ['Windows', WINDOWS_UA, 'approve the prompt, click “Install Driver” in the installer, then reboot.',
      'Approve the prompt, click “Install Driver”, then reboot and press “Recheck”.', 1],
    ['Linux', LINUX_UA, 'created in your sound server at once, with no driver and no restart.',
      'Virtual microphone installed — choose “CABLE Output” as your microphone.', 2],
  ])('on %s says what happens and lists the devices again only there', async (_, userAgent, sentence, status, listCalls) => {
    const { fake, user } = await open({ devices: ['Speakers'], userAgent });
    expect(screen.getByText(/quorvel needs a free virtual audio device/)).toHaveTextContent(sentence);
    fake.answers.list_output_devices = ['Speakers', 'CABLE Input'];
    await user.click(screen.getByRole('button', { name: 'Install virtual microphone' }));
    await settle();
    expect(statusLine()).toHaveTextContent(status);
    expect(fake.callsOf('list_output_devices')).toHaveLength(listCalls);
    expect(setupPanel() === null).toBe(listCalls === 2);
  });

  it.each([
    ['succeeded', { ok: true }, 'The virtual microphone’s installer finished — reboot', 2],
    ['was declined', { ok: false, error: 'The operation was canceled by the user. (os error 1223)' },
      'Error: The operation was canceled by the user. (os error 1223)', 1],
    ['failed in the setup', { ok: false, error: 'The virtual cable was not installed: the setup program exited with code 5' },
      'Error: The virtual cable was not installed: the setup program exited with code 5', 1],
  ])('shows when the elevated install %s, and lists the devices again after a success', async (_, outcome, status, listCalls) => {
    const { fake, user } = await open({ devices: ['Speakers'] });
    await user.click(screen.getByRole('button', { name: 'Install virtual microphone' }));
    await settle();
    fake.answers.list_output_devices = ['Speakers', 'CABLE Input'];
    fake.emit('cable-install', outcome);
    await settle();
    expect(statusLine()).toHaveTextContent(status);
    expect(pill()).toHaveTextContent(outcome.ok ? 'Idle' : 'Error');
    expect(fake.callsOf('list_output_devices')).toHaveLength(listCalls);
    expect(setupPanel() === null).toBe(outcome.ok);
  });

  it.each([
    ['a failure', { ok: false, error: 'The system cannot find the file specified. (os error 2)' },
      'Error: The system cannot find the file specified. (os error 2)'],
    ['a success', { ok: true }, 'The virtual microphone’s installer finished — reboot'],
  ])('keeps %s that is told before the launch’s own reply', async (_, outcome, status) => {
    const { fake, user } = await open({ devices: ['Speakers'], answers: { install_vbcable: { hold: true } } });
    await user.click(screen.getByRole('button', { name: 'Install virtual microphone' }));
    await settle();
    fake.emit('cable-install', outcome);
    await settle();
    fake.held.find((c) => c.name === 'install_vbcable')?.resolve(null);
    await settle();
    expect(statusLine()).toHaveTextContent(status);
    expect(pill()).toHaveTextContent(outcome.ok ? 'Idle' : 'Error');
  });

  it('shows a failed install as an error', async () => {
    const { user } = await open({ answers: { install_vbcable: { reject: 'download failed: timed out' } } });
    await user.click(screen.getByRole('button', { name: 'Install virtual microphone' }));
    await settle();
    expect(statusLine()).toHaveTextContent('Error: download failed: timed out');
    expect(pill()).toHaveTextContent('Error');
  });
});

describe('starting', () => {
  it.each([
    ['47801abc', 47801, null],
    ['abc', null, 'Error: invalid args `port` for command `start_receiver`: expected an integer from 1 to 65535, got null'],
    ['', null, 'Error: invalid args `port` for command `start_receiver`: expected an integer from 1 to 65535, got null'],
    ['70000', 70000, 'Error: invalid args `port` for command `start_receiver`: expected an integer from 1 to 65535, got 70000'],
  ])('port text %j sends %j', async (text, port, error) => {
    const { fake, user } = await open({ devices: ['Speakers'] });
    await user.clear(screen.getByLabelText('Port'));
    if (text) await user.type(screen.getByLabelText('Port'), text);
    await user.click(startButton());
    await settle();
    expect(fake.callsOf('start_receiver')[0].args).toEqual({
      device: null, port, latencyMs: 40, pcm: false, usb: false, secure: false, denoise: false, agc: false,
      browserPhone: false,
    });
    if (error) {
      expect(statusLine()).toHaveTextContent(error);
      expect(pill()).toHaveTextContent('Error');
      expect(startButton()).toBeInTheDocument();
    } else {
      expect(pill()).toHaveTextContent('Listening');
      expect(statusLine()).toHaveTextContent(/^Idle$/);
      expect(screen.getByRole('button', { name: 'Stop' })).toBeInTheDocument();
    }
  });

  it.each([
    [1.7, '100%'],
    [0.004, '0%'],
    [0.005, '1%'],
  ])('a level of %d fills %s of the bar', async (level, width) => {
    const { fake } = await open();
    fake.emit('receiver-level', level);
    await settle();
    expect(fill().style.width).toBe(width);
  });

  it('disables the options while listening but never the buttons', async () => {
    const { fake, user } = await open({ devices: ['Speakers'] });
    await user.click(startButton());
    await settle();
    for (const control of optionControls()) expect(control).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Stop' })).toBeEnabled();
    expect(screen.getByRole('button', { name: 'Install virtual microphone' })).toBeEnabled();
    expect(screen.getByRole('button', { name: 'Recheck' })).toBeEnabled();
    fake.emit('receiver-status', 'WiFi · Opus · out Speakers @ 48000 Hz');
    await settle();
    expect(statusLine()).toHaveTextContent('WiFi · Opus · out Speakers @ 48000 Hz');
  });

  it('shows the pairing code only when its event comes: the image as markup, the link as text', async () => {
    const { fake, user } = await open({ devices: ['CABLE Input'] });
    await user.click(startButton());
    await settle();
    expect(pairingHeading()).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Stop' }));
    await settle();
    await user.click(screen.getByRole('switch', { name: 'Require pairing' }));
    await user.click(startButton());
    await settle();
    expect(fake.callsOf('start_receiver')[1].args.secure).toBe(true);
    const link = 'quorvel://pair?h=192.168.1.5&p=47801&k=<b>abc</b>';
    fake.emit('pairing', { svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="4" height="4"/></svg>', link });
    await settle();
    expect(pairingHeading()).toBeInTheDocument();
    const code = screen.getByRole('img', { name: 'Pairing code' });
    expect(code.querySelector('svg rect')).not.toBeNull();
    expect(screen.getByText(link)).toBeInTheDocument();
    expect(document.querySelector('b')).toBeNull();
  });

  it('keeps the pairing code after a receiver error and lets the user change options again', async () => {
    const { fake, user } = await open({ stored: '{"secure":true}', devices: ['CABLE Input'] });
    await user.click(startButton());
    await settle();
    fake.emit('pairing', { svg: '<svg></svg>', link: 'quorvel://pair?h=a&p=1&k=b' });
    fake.emit('receiver-level', 0.5);
    await settle();
    fake.emit('receiver-error', 'output device lost');
    await settle();
    expect(pairingHeading()).toBeInTheDocument();
    expect(pill()).toHaveTextContent('Error');
    expect(statusLine()).toHaveTextContent('Error: output device lost');
    expect(startButton()).toBeInTheDocument();
    expect(fill().style.width).toBe('0%');
    for (const control of optionControls()) expect(control).toBeEnabled();
    // The pill stays red while the options change, until a new status comes.
    await user.click(screen.getByRole('switch', { name: 'USB cable' }));
    expect(pill()).toHaveTextContent('Error');
  });

  it('a start that fails after its pairing event keeps the code next to the error', async () => {
    const { fake, user } = await open({ stored: '{"secure":true}', devices: ['CABLE Input'], answers: { start_receiver: { hold: true } } });
    await user.click(startButton());
    fake.emit('pairing', { svg: '<svg></svg>', link: 'quorvel://pair?h=a&p=1&k=b' });
    fake.held[0].reject('address already in use (os error 98)');
    await settle();
    expect(pairingHeading()).toBeInTheDocument();
    expect(statusLine()).toHaveTextContent('Error: address already in use (os error 98)');
    expect(startButton()).toBeInTheDocument();
  });

  it('two quick starts send two calls and end up listening', async () => {
    const { fake, user } = await open({ devices: ['CABLE Input'], answers: { start_receiver: { hold: true } } });
    await user.click(startButton());
    await user.click(startButton());
    expect(fake.callsOf('start_receiver')).toHaveLength(2);
    fake.held[0].resolve(null);
    fake.held[1].resolve(null);
    await settle();
    expect(pill()).toHaveTextContent('Listening');
    expect(screen.getByRole('button', { name: 'Stop' })).toBeInTheDocument();
  });

  it('a run that ends without an error stays "Listening" with the bar at 0 until Stop', async () => {
    const { fake, user } = await open({ stored: '{"usb":true}', devices: ['CABLE Input'] });
    await user.click(startButton());
    await settle();
    fake.emit('receiver-status', 'USB · Opus · out CABLE Input @ 48000 Hz');
    fake.emit('receiver-level', 0.6);
    await settle();
    expect(fill().style.width).toBe('60%');
    fake.emit('receiver-level', 0);
    await settle();
    expect(fill().style.width).toBe('0%');
    expect(pill()).toHaveTextContent('Listening');
    await user.click(screen.getByRole('button', { name: 'Stop' }));
    await settle();
    expect(fake.callsOf('stop_receiver')).toHaveLength(1);
    expect(pill()).toHaveTextContent('Idle');
    expect(statusLine()).toHaveTextContent(/^Idle$/);
  });

  it('Stop clears the pairing code, the level and the status', async () => {
    const { fake, user } = await open({ stored: '{"secure":true}', devices: ['CABLE Input'] });
    await user.click(startButton());
    await settle();
    fake.emit('pairing', { svg: '<svg></svg>', link: 'quorvel://pair?h=a&p=1&k=b' });
    fake.emit('receiver-level', 0.3);
    fake.emit('receiver-status', 'WiFi · Opus · sealed');
    await settle();
    await user.click(screen.getByRole('button', { name: 'Stop' }));
    await settle();
    expect(pairingHeading()).toBeNull();
    expect(fill().style.width).toBe('0%');
    expect(statusLine()).toHaveTextContent(/^Idle$/);
    for (const control of optionControls()) expect(control).toBeEnabled();
  });

  it.each([
    ['ended on its error', { running: true, status: null, error: 'no output device matching \'Nope\'', pairing: null }, 'Error', 'Start listening'],
    ['still plays', { running: true, status: null, error: null, pairing: null }, 'Error', 'Stop'],
  ])('an error before the start is answered counts only when the held run %s', async (_, state, shown, button) => {
    // The native side sends a run's events ahead of the answer that follows
    // them: an early error may be the new run's or the one it replaced.
    const { fake, user } = await open({ devices: ['CABLE Input'], answers: { start_receiver: { hold: true }, receiver_state: { hold: true } } });
    fake.held[0].resolve({ running: false, status: null, error: null, pairing: null }); // on load
    await settle();
    await user.click(startButton());
    fake.emit('receiver-error', "no output device matching 'Nope'");
    fake.held[1].resolve(null);
    await settle();
    expect(fake.held.map((call) => call.name)).toEqual(['receiver_state', 'start_receiver', 'receiver_state']);
    fake.held[2].resolve(state);
    await settle();
    expect(pill()).toHaveTextContent(shown);
    expect(statusLine()).toHaveTextContent("Error: no output device matching 'Nope'");
    expect(screen.getByRole('button', { name: button })).toBeInTheDocument();
  });

  it('an error that comes after the start is answered ends the run, though the record sent next predates it', async () => {
    const { fake, user } = await open({ devices: ['CABLE Input'], answers: { start_receiver: { hold: true }, receiver_state: { hold: true } } });
    fake.held[0].resolve({ running: false, status: null, error: null, pairing: null }); // on load
    await settle();
    await user.click(startButton());
    fake.held[1].resolve(null);
    await settle();
    fake.emit('receiver-error', 'device gone');
    fake.held[2].resolve({ running: true, status: null, error: null, pairing: null });
    await settle();
    expect(pill()).toHaveTextContent('Error');
    expect(statusLine()).toHaveTextContent('Error: device gone');
    expect(startButton()).toBeInTheDocument();
  });

  it('a failed second start leaves the screen not listening, as nothing runs then', async () => {
    const { fake, user } = await open({ devices: ['CABLE Input'], answers: { start_receiver: { hold: true } } });
    await user.click(startButton());
    await user.click(startButton());
    fake.held[0].resolve(null);
    await settle();
    expect(pill()).toHaveTextContent('Listening');
    fake.held[1].reject('address already in use (os error 98)');
    await settle();
    expect(pill()).toHaveTextContent('Error');
    expect(startButton()).toBeInTheDocument();
  });
});

describe('the browser phone', () => {
  const browserSwitch = () => screen.getByRole('switch', { name: 'Browser phone' });
  const BROWSER = {
    browserLink: 'https://192.168.1.5:47801/#k=<b>Zm9vYmFyYmF6cXV4cXV1eGZvb2JhcmJhenF1eHF1dXg</b>',
    browserSvg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><circle r="1"/></svg>',
    fingerprint: Array.from({ length: 32 }, (_, i) => (i * 7 + 16).toString(16).toUpperCase().padStart(2, '0')).join(':'),
  };
  const APP = { svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="4" height="4"/></svg>', link: 'quorvel://pair?h=192.168.1.5&p=47801&k=abc' };
  const browserHeading = () => screen.queryByText("Open in the phone's browser");

  it('is sent with the start, disabled while listening, and kept at the next launch', async () => {
    const { fake, user } = await open({ devices: ['CABLE Input'] });
    expect(browserSwitch()).toHaveAttribute('aria-checked', 'false');
    expect(browserSwitch()).toHaveAccessibleDescription(/open in its browser/);
    await user.click(browserSwitch());
    await user.click(startButton());
    await settle();
    expect(fake.callsOf('start_receiver')[0].args).toMatchObject({ usb: false, browserPhone: true });
    expect(browserSwitch()).toBeDisabled();
    expect(saved().browserPhone).toBe(true);
    cleanup();
    await open({ devices: ['CABLE Input'] });
    expect(browserSwitch()).toHaveAttribute('aria-checked', 'true');
    expect(browserSwitch()).toBeEnabled();
  });

  it('is off and locked while "USB cable" is on, saying why, and comes back with WiFi', async () => {
    const { fake, user } = await open({ stored: '{"browserPhone":true,"usb":true}', devices: ['CABLE Input'] });
    expect(browserSwitch()).toBeDisabled();
    expect(browserSwitch()).toHaveAttribute('aria-checked', 'false');
    expect(browserSwitch()).toHaveAccessibleDescription(/WiFi only.*“USB cable”/);
    await user.click(startButton());
    await settle();
    expect(fake.callsOf('start_receiver')[0].args).toMatchObject({ usb: true, browserPhone: false });
    expect(saved().browserPhone).toBe(true);
    await user.click(screen.getByRole('button', { name: 'Stop' }));
    await user.click(screen.getByRole('switch', { name: 'USB cable' }));
    await settle();
    expect(browserSwitch()).toBeEnabled();
    expect(browserSwitch()).toHaveAttribute('aria-checked', 'true');
    await user.click(startButton());
    await settle();
    expect(fake.callsOf('start_receiver')[1].args).toMatchObject({ usb: false, browserPhone: true });
  });

  it.each([
    ['pairing off: the browser card alone', { svg: '', link: '', ...BROWSER }, false, true],
    ['pairing on: both cards', { ...APP, ...BROWSER }, true, true],
    ['no browser phone: the app code alone', APP, true, false],
    ['neither code: no panel', { svg: '', link: '', browserLink: '', browserSvg: '', fingerprint: '' }, false, false],
  ])('%s', async (_, payload, appShown, browserShown) => {
    const { fake, user } = await open({ stored: '{"browserPhone":true}', devices: ['CABLE Input'] });
    await user.click(startButton());
    fake.emit('pairing', payload);
    await settle();
    expect(pairingHeading() !== null).toBe(appShown);
    expect(screen.queryByRole('img', { name: 'Pairing code' }) !== null).toBe(appShown);
    expect(browserHeading() !== null).toBe(browserShown);
    expect(document.querySelector('section.pairing') !== null).toBe(appShown || browserShown);
    if (browserShown) {
      expect(screen.getByRole('img', { name: 'Browser page code' }).querySelector('svg circle')).not.toBeNull();
      expect(screen.getByText(BROWSER.browserLink)).toBeInTheDocument();
      expect(document.querySelector('b')).toBeNull();
      expect(screen.getByText('Certificate fingerprint (SHA-256)')).toBeInTheDocument();
      const hex = screen.getByText(BROWSER.fingerprint);
      expect(hex.querySelectorAll('wbr')).toHaveLength(31);
      expect(screen.getByText(/warns about the certificate the first time/)).toBeInTheDocument();
    }
  });

  it('is shown again by a reloaded screen, and cleared by Stop', async () => {
    const { user } = await open({
      devices: ['CABLE Input'],
      answers: { receiver_state: { running: true, status: 'WiFi · Opus', error: null, pairing: { svg: '', link: '', ...BROWSER } } },
    });
    expect(browserHeading()).toBeInTheDocument();
    expect(pairingHeading()).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Stop' }));
    await settle();
    expect(browserHeading()).toBeNull();
  });
});

describe('the number fields and their ranges', () => {
  it.each([
    ['Port', '0', 'port', true],
    ['Port', '1', 'port', false],
    ['Port', '65535', 'port', false],
    ['Port', '65536', 'port', true],
    ['Port', 'abc', 'port', true],
    ['Latency (ms)', '0', 'latencyMs', true],
    ['Latency (ms)', '9', 'latencyMs', true],
    ['Latency (ms)', '10', 'latencyMs', false],
    ['Latency (ms)', '2000ms', 'latencyMs', false],
    ['Latency (ms)', '2001', 'latencyMs', true],
    ['Latency (ms)', '4294967295', 'latencyMs', true],
  ])('%s %j: marked out of range %s, and the start agrees', async (label, text, argument, off) => {
    const { user } = await open({ devices: ['Speakers'] });
    const field = screen.getByLabelText(label);
    await user.clear(field);
    await user.type(field, text);
    expect(field).toHaveAttribute('aria-invalid', String(off));
    expect(field).toHaveAccessibleDescription(label === 'Port' ? '1 to 65535' : '10 to 2000');
    await user.click(startButton());
    await settle();
    if (off) {
      expect(statusLine()).toHaveTextContent(`Error: invalid args \`${argument}\` for command \`start_receiver\``);
      expect(startButton()).toBeInTheDocument();
    } else {
      expect(pill()).toHaveTextContent('Listening');
    }
  });
});

describe('the figures line', () => {
  const stats = { depth_ms: 41.2, target_ms: 40, drift_ppm: -38.1, correction_ppm: -37.5, packets: 1234, concealed: 5, late: 0, dropped: 1, underruns: 0, cutbacks: 0 };
  const LINE = 'latency 41 ms · drift \u221238 ppm · lost 0.4 %';
  const figures = () => document.querySelector('.stats');

  type Ends = (user: ReturnType<typeof userEvent.setup>, fake: ReturnType<typeof installFakeBridge>) => Promise<void>;
  it.each<[string, Ends]>([
    ['Stop', (user) => user.click(screen.getByRole('button', { name: 'Stop' }))],
    ['a receiver error', async (_, fake) => fake.emit('receiver-error', 'output device lost')],
  ])('waits for the run\'s first figures, keeps out of the live region and goes with %s', async (_, end) => {
    const { fake, user } = await open({ devices: ['CABLE Input'] });
    fake.emit('receiver-stats', stats);
    await settle();
    expect(figures()).toBeNull();
    await user.click(startButton());
    fake.emit('receiver-status', 'WiFi · Opus · out CABLE Input @ 44100 Hz');
    await settle();
    expect(figures()).toBeNull();
    fake.emit('receiver-stats', stats);
    await settle();
    expect(figures()).toHaveTextContent(LINE);
    expect(figures()?.closest('[aria-live], [role=status]')).toBeNull();
    expect(statusLine()).toHaveTextContent(/^WiFi · Opus · out CABLE Input @ 44100 Hz$/);
    fake.emit('receiver-stats', { depth_ms: 'soon' });
    await settle();
    expect(figures()).toBeNull();
    fake.emit('receiver-stats', stats);
    await settle();
    expect(figures()).toHaveTextContent(LINE);
    await end(user, fake);
    await settle();
    expect(figures()).toBeNull();
    fake.emit('receiver-stats', stats);
    await user.click(startButton());
    await settle();
    expect(figures()).toBeNull();
  });
});

describe('a USB phone that goes and comes back', () => {
  const stats = { depth_ms: 41.2, target_ms: 40, drift_ppm: -38.1, correction_ppm: -37.5, packets: 1234, concealed: 5, late: 0, dropped: 1, underruns: 0, cutbacks: 0 };
  const figures = () => document.querySelector('.stats');
  const GONE = 'USB · phone gone · waiting for phone on tcp 47801 (adb reverse) ...';

  it('shows the waiting on the status line without the old figures, still listening', async () => {
    const { fake, user } = await open({ stored: '{"usb":true}', devices: ['CABLE Input'] });
    await user.click(startButton());
    await settle();
    fake.emit('receiver-status', 'USB · Opus · out CABLE Input @ 48000 Hz');
    fake.emit('receiver-status', 'USB · phone connected');
    fake.emit('receiver-level', 0.6);
    fake.emit('receiver-stats', stats);
    await settle();
    expect(figures()).not.toBeNull();
    expect(fill().style.width).toBe('60%');

    fake.emit('receiver-level', 0);
    fake.emit('receiver-status', GONE);
    await settle();
    expect(statusLine()).toHaveTextContent(GONE);
    expect(figures()).toBeNull();
    expect(fill().style.width).toBe('0%');
    expect(pill()).toHaveTextContent('Listening');
    expect(screen.getByRole('button', { name: 'Stop' })).toBeInTheDocument();

    fake.emit('receiver-status', 'USB · phone connected');
    fake.emit('receiver-stats', stats);
    await settle();
    expect(statusLine()).toHaveTextContent(/^USB · phone connected$/);
    expect(figures()).not.toBeNull();
  });
});

describe('the hint line', () => {
  const WAITING = { code: 'waiting', text: 'Waiting for the phone — send to 192.168.1.20 or 10.0.0.5 port 47801', addresses: ['192.168.1.20', '10.0.0.5'], port: 47801 };
  const hintLine = () => document.querySelector('.hint-line') as HTMLElement;
  const addresses = () => [...hintLine().querySelectorAll('.address')].map((node) => node.textContent);

  it.each([
    ['a "clear" hint', async (_: unknown, fake: { emit: (name: string, payload: unknown) => void }) => fake.emit('receiver-hint', { code: 'clear', text: '' })],
    ['Stop', async (user: { click: (element: Element) => Promise<void> }) => user.click(screen.getByRole('button', { name: 'Stop' }))],
    ['a receiver error', async (_: unknown, fake: { emit: (name: string, payload: unknown) => void }) => fake.emit('receiver-error', 'output device lost')],
  ])('shows the waiting under the status, its addresses to copy, and goes with %s', async (_, end) => {
    const { fake, user } = await open({ devices: ['CABLE Input'] });
    fake.emit('receiver-hint', WAITING);
    await settle();
    expect(hintLine()).toHaveTextContent(/^$/);
    await user.click(startButton());
    fake.emit('receiver-status', 'WiFi · Opus · out CABLE Input @ 48000 Hz');
    fake.emit('receiver-hint', WAITING);
    await settle();
    expect(hintLine()).toHaveTextContent(WAITING.text);
    expect(hintLine()).toHaveAttribute('aria-live', 'polite');
    expect(addresses()).toEqual(['192.168.1.20', '10.0.0.5']);
    expect(statusLine()).toHaveTextContent(/^WiFi · Opus · out CABLE Input @ 48000 Hz$/);
    // The same words again are not written again (the live region would
    // read them out again).
    const first = hintLine().querySelector('.address');
    fake.emit('receiver-hint', { ...WAITING });
    await settle();
    expect(hintLine().querySelector('.address')).toBe(first);
    await end(user as never, fake as never);
    await settle();
    expect(hintLine()).toHaveTextContent(/^$/);
    expect(hintLine()).toBeInTheDocument();
  });

  it('a reloaded screen shows the running run\'s hint', async () => {
    await open({ devices: ['CABLE Input'], answers: { receiver_state: { running: true, status: 'WiFi · Opus · out CABLE Input @ 48000 Hz', error: null, pairing: null, hint: WAITING } } });
    expect(hintLine()).toHaveTextContent(WAITING.text);
  });
});

describe('events while idle', () => {
  it('a status that arrives while not listening still replaces the line, and a level still moves the bar', async () => {
    const { fake } = await open();
    fake.emit('receiver-status', 'USB · waiting for the phone');
    fake.emit('receiver-level', 0.25);
    await settle();
    expect(statusLine()).toHaveTextContent('USB · waiting for the phone');
    expect(pill()).toHaveTextContent('Idle');
    expect(fill().style.width).toBe('25%');
  });
});

describe('accessibility', () => {
  it('labels every control and makes the status line a polite live region', async () => {
    await open({ devices: ['Speakers'] });
    expect(statusLine()).toHaveAttribute('aria-live', 'polite');
    for (const name of ['Require pairing', 'USB cable', 'Raw PCM', 'Browser phone', 'Noise suppression', 'Auto gain']) {
      expect(screen.getByRole('switch', { name })).toHaveAccessibleDescription();
    }
    for (const control of screen.getAllByRole('button')) expect(control).toHaveAccessibleName();
    expect(deviceList()).toHaveAccessibleDescription(/CABLE Output/);
  });

  it('turns a switch over from the keyboard', async () => {
    const { user } = await open();
    const usb = screen.getByRole('switch', { name: 'USB cable' });
    usb.focus();
    await user.keyboard(' ');
    expect(usb).toHaveAttribute('aria-checked', 'true');
    await user.keyboard('{Enter}');
    expect(usb).toHaveAttribute('aria-checked', 'false');
  });

  it('ends listening to the events when the screen goes away', async () => {
    const { fake } = await open();
    expect(fake.listenerCount('receiver-level')).toBe(1);
    const { cleanup } = await import('@testing-library/svelte');
    cleanup();
    await settle();
    expect(['receiver-status', 'receiver-level', 'receiver-error', 'pairing', 'receiver-stats'].map((n) => fake.listenerCount(n))).toEqual([0, 0, 0, 0, 0]);
  });
});
