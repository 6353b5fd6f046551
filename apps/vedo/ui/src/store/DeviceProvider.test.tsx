import { act, cleanup, render, waitFor } from '@testing-library/react';
import { StrictMode, type ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeShell, uninstallFakeShell } from '../test/fakeShell';
import type { ConnectionInfo, FirmwareInfo, RawFrameRecord } from '../types';
import { DeviceProvider, useDevice, type DeviceContextValue } from './DeviceProvider';
import { AUTO_PORT } from './reducer';
import { sendStartupCalls } from './startup';

const INFO: ConnectionInfo = { port: 'COM5', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: 'SN1' };
const fwInfo = (update_available: boolean, can_self_update: boolean): FirmwareInfo => ({
  bundled: { major: 1, minor: 3, patch: 7 },
  current: { major: 1, minor: 2, patch: 0 },
  update_available,
  can_self_update,
});
const frame = (n: number): RawFrameRecord => ({ dir: 'rx', ts: n, bytes: [], hex: `${n}`, decoded: '' });

// What the store asks of the backend when it starts, in order.
const START_UP_CALLS = [
  'listen:device-event',
  'listen:raw-frame',
  'listen:connection-state',
  'listen:device-error',
  'listen:fw-update',
  'invoke:get_connection',
  'invoke:list_ports',
];

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
// Lets answers resolve and the arrival queue flush (it waits for an animation frame).
const settle = () => act(() => sleep(130));
// Waits for the check to pass, however long a busy machine takes.
const until = (check: () => void) => waitFor(check, { timeout: 30_000 });

let shell: FakeShell;
let store: DeviceContextValue;

function Probe() {
  store = useDevice();
  return null;
}

async function mount(wrap: (n: ReactNode) => ReactNode = (n) => n) {
  const view = render(wrap(<DeviceProvider><Probe /></DeviceProvider>));
  await settle();
  return view;
}

beforeEach(() => {
  shell = new FakeShell().install();
});
afterEach(() => uninstallFakeShell());

describe('start-up', () => {
  it('subscribes to the five events, then asks for the connection, then for the ports', async () => {
    shell.answer('list_ports', () => [{ path: 'COM5', is_kx71r: true }]);
    await mount();
    expect(shell.log).toEqual(START_UP_CALLS);
    expect(store.state.ports).toEqual([{ path: 'COM5', is_kx71r: true }]);
  });

  it('takes the calls the entry sent before the first render, and keeps what arrived before it', async () => {
    shell.answer('list_ports', () => [{ path: 'COM5', is_kx71r: true }]);
    shell.answer('update_check_policy', () => 'none');
    sendStartupCalls();
    const early = [...shell.log];
    // The backend speaks before React has drawn anything.
    shell.emit('raw-frame', frame(1));
    shell.emit('device-event', { kind: 'insert' });
    shell.emit('raw-frame', frame(2));
    await mount();
    expect(early).toEqual([...START_UP_CALLS, 'invoke:update_check_policy']);
    // Nothing asked twice: the provider took the early calls.
    expect(shell.log).toEqual(early);
    expect(shell.listeners('raw-frame')).toBe(1);
    await until(() => expect(store.state.ports).toEqual([{ path: 'COM5', is_kx71r: true }]));
    await until(() => expect(store.state.log.map((f) => f.hex)).toEqual(['1', '2']));
    expect(store.state.events).toHaveLength(1);
    act(() => shell.emit('raw-frame', frame(3)));
    await until(() => expect(store.state.log.map((f) => f.hex)).toEqual(['1', '2', '3']));
    // A later start (a remount) asks again.
    shell.log.length = 0;
    cleanup();
    await mount();
    await until(() =>
      expect(shell.log.filter((l) => l.startsWith('invoke:'))).toEqual(['invoke:get_connection', 'invoke:list_ports']),
    );
    await until(() => expect(shell.listeners('raw-frame')).toBe(1));
  });

  it('a connection at start-up marks the store connected without asking for firmware', async () => {
    shell.answer('get_connection', () => INFO);
    await mount();
    expect(store.connected).toBe(true);
    expect(store.state.connection).toEqual({ state: 'connected', info: INFO });
    expect(store.state.firmware).toBeNull();
    expect(store.state.snackbar).toBeNull();
    expect(shell.argsOf('firmware_info')).toHaveLength(0);
  });

  it('a failed start-up call is ignored; a failed port listing says so and keeps the list', async () => {
    shell.answer('get_connection', () => Promise.reject('boom'));
    shell.answer('list_ports', () => Promise.reject('no sysfs'));
    await mount();
    expect(store.state.connection).toEqual({ state: 'disconnected' });
    expect(store.state.snackbar).toMatchObject({ message: 'Cannot list ports: no sysfs', severity: 'error' });
    expect(store.state.ports).toEqual([]);
  });

  it('unsubscribes every event on unmount', async () => {
    const view = await mount();
    expect(shell.listeners('raw-frame')).toBe(1);
    view.unmount();
    await settle();
    for (const e of ['device-event', 'raw-frame', 'connection-state', 'device-error', 'fw-update']) {
      expect(shell.listeners(e), e).toBe(0);
    }
  });

  it('useDevice outside a provider throws', () => {
    const quiet = console.error;
    console.error = () => {};
    try {
      expect(() => render(<Probe />)).toThrow('useDevice must be used within a DeviceProvider');
    } finally {
      console.error = quiet;
    }
  });
});

describe('events', () => {
  it.each<[string, unknown, { message: string; severity: string } | null]>([
    ['a disconnect with a reason warns', { state: 'disconnected', reason: 'read failed: EIO' }, { message: 'Disconnected: read failed: EIO', severity: 'warning' }],
    ['a disconnect with an empty reason is silent', { state: 'disconnected', reason: '' }, null],
    ['a disconnect without a reason is silent', { state: 'disconnected' }, null],
    ['connecting is silent', { state: 'connecting', port: 'COM5' }, null],
  ])('%s', async (_name, payload, notice) => {
    await mount();
    shell.answer('firmware_info', () => fwInfo(false, false));
    act(() => shell.emit('connection-state', { state: 'connected', info: INFO }));
    await settle();
    expect(store.state.firmware).not.toBeNull();
    act(() => shell.emit('connection-state', payload));
    await settle();
    expect(store.state.connection).toEqual(payload);
    expect(store.state.firmware).toBeNull();
    expect(store.state.snackbar === null ? null : { message: store.state.snackbar.message, severity: store.state.snackbar.severity }).toEqual(notice);
  });

  it.each<[string, () => unknown, { message: string; severity: string } | null]>([
    ['an update the tester can take', () => fwInfo(true, true), { message: 'A firmware update (V1.3.7) is available. Open Help ▸ Update device firmware…', severity: 'info' }],
    ['an outdated tester', () => fwInfo(true, false), { message: 'This device is outdated and cannot be updated over USB. Contact Tessolux for a free update.', severity: 'warning' }],
    ['an up-to-date tester', () => fwInfo(false, true), null],
    ['a failed firmware query', () => Promise.reject('nope'), null],
  ])('connected: %s', async (_name, answer, notice) => {
    shell.answer('firmware_info', answer);
    await mount();
    act(() => shell.emit('connection-state', { state: 'connected', info: INFO }));
    await settle();
    expect(store.connected).toBe(true);
    const sb = store.state.snackbar;
    expect(sb === null ? null : { message: sb.message, severity: sb.severity }).toEqual(notice);
  });

  it('a device error is a warning with its text as it came; fw-update replaces the progress', async () => {
    await mount();
    act(() => shell.emit('device-error', { message: 'CRC mismatch <x>' }));
    act(() => shell.emit('fw-update', { phase: 'flashing', progress: 0.25 }));
    await settle();
    expect(store.state.snackbar).toMatchObject({ message: 'CRC mismatch <x>', severity: 'warning' });
    expect(store.state.fwProgress).toEqual({ phase: 'flashing', progress: 0.25 });
  });

  it('keeps every frame in arrival order and the last 2000 of a burst', async () => {
    await mount();
    act(() => {
      for (let i = 0; i < 4321; i++) shell.emit('raw-frame', frame(i));
    });
    await settle();
    expect(store.state.log).toHaveLength(2000);
    expect(store.state.log.map((f) => f.ts)).toEqual(Array.from({ length: 2000 }, (_, i) => 2321 + i));
  });

  it('an action taken while frames wait for the screen applies after them', async () => {
    await mount();
    act(() => {
      for (let i = 0; i < 10; i++) shell.emit('raw-frame', frame(i));
      shell.emit('device-event', { kind: 'insert' });
      store.actions.clearLog();
      store.actions.clearResults();
      shell.emit('raw-frame', frame(99));
      shell.emit('device-event', { kind: 'remove' });
    });
    await settle();
    expect(store.state.log.map((f) => f.ts)).toEqual([99]);
    expect(store.state.events.map((e) => e.event.kind)).toEqual(['remove']);
  });

  it('ids are one sequence for events and notices', async () => {
    await mount();
    act(() => {
      shell.emit('device-event', { kind: 'insert' });
      store.actions.notify('same');
      store.actions.notify('same');
      shell.emit('device-event', { kind: 'remove' });
    });
    await settle();
    const [a, b] = store.state.events.map((e) => e.id);
    expect(b - a).toBe(3);
    expect(store.state.snackbar).toEqual({ id: a + 2, message: 'same', severity: 'info' });
    const t = store.state.events[0].ts;
    expect(Math.abs(t - Date.now())).toBeLessThan(60_000);
  });
});

describe('actions', () => {
  it.each([
    ['auto-detection sends a null port', AUTO_PORT, null],
    ['a chosen port is sent as it is', '/dev/ttyACM3', '/dev/ttyACM3'],
  ])('connect: %s', async (_name, selected, sent) => {
    let answer: (info: ConnectionInfo) => void = () => {};
    shell.answer('connect', () => new Promise((resolve) => (answer = resolve)));
    await mount();
    act(() => store.actions.selectPort(selected));
    let done: Promise<void> = Promise.resolve();
    act(() => {
      done = store.actions.connect();
    });
    expect(store.state.busy).toBe(true);
    await act(async () => {
      answer(INFO);
      await done;
    });
    expect(shell.argsOf('connect')).toEqual([{ port: sent }]);
    expect(store.state.busy).toBe(false);
    expect(store.state.snackbar).toMatchObject({ message: 'Connected to COM5 (firmware V1.2.0)', severity: 'success' });
  });

  it.each<[string, unknown, string]>([
    ['a plain string', 'port busy', 'Connect: port busy'],
    ['a not-found record', { can_fix: false, kind: 'not_found', message: 'no KX71R tester found' }, 'Connect: no KX71R tester found'],
    ['an Error', new Error('bad'), 'Connect: Error: bad'],
  ])('connect rejected with %s: error notice, busy cleared', async (_name, rejection, text) => {
    shell.answer('connect', () => Promise.reject(rejection));
    await mount();
    await act(() => store.actions.connect());
    expect(store.state.snackbar).toMatchObject({ message: text, severity: 'error' });
    expect(store.state.busy).toBe(false);
    expect(store.state.serialAccess).toBeNull();
  });

  it('a permission refusal opens the serial-access record without a notice', async () => {
    shell.answer('connect', () =>
      Promise.reject({ can_fix: true, kind: 'permission', message: 'Permission denied', path: '/dev/ttyACM0' }),
    );
    await mount();
    await act(() => store.actions.connect());
    expect(store.state.serialAccess).toEqual({ path: '/dev/ttyACM0', canFix: true, busy: false, error: null });
    expect(store.state.snackbar).toBeNull();
    expect(store.state.busy).toBe(false);
  });

  it('fixSerialAccess: nothing without a record; a failure keeps the record with its text; success reconnects', async () => {
    await mount();
    await act(() => store.actions.fixSerialAccess());
    expect(shell.argsOf('install_udev_rule')).toHaveLength(0);

    shell.answer('connect', () => Promise.reject({ can_fix: true, kind: 'permission', message: 'denied', path: 'P' }));
    await act(() => store.actions.connect());
    shell.answer('install_udev_rule', () => Promise.reject('pkexec: cancelled'));
    await act(() => store.actions.fixSerialAccess());
    expect(store.state.serialAccess).toEqual({ path: 'P', canFix: true, busy: false, error: 'pkexec: cancelled' });

    shell.answer('install_udev_rule', () => null);
    shell.answer('connect', () => INFO);
    const before = shell.calls.length;
    await act(() => store.actions.fixSerialAccess());
    expect(shell.calls.slice(before).map((c) => c.cmd)).toEqual(['install_udev_rule', 'connect']);
    expect(store.state.serialAccess).toBeNull();
    expect(store.state.snackbar).toMatchObject({ message: 'Connected to COM5 (firmware V1.2.0)' });
  });

  it('run reports a rejection with its label and always clears busy', async () => {
    await mount();
    await act(() => store.actions.run('MES_STATIC', () => Promise.reject('device is not connected')));
    expect(store.state.snackbar).toMatchObject({ message: 'MES_STATIC: device is not connected', severity: 'error' });
    expect(store.state.busy).toBe(false);
  });

  it('disconnect failure is reported under its label', async () => {
    shell.answer('disconnect', () => Promise.reject('io error'));
    await mount();
    await act(() => store.actions.disconnect());
    expect(store.state.snackbar).toMatchObject({ message: 'Disconnect: io error', severity: 'error' });
  });

  it('updateFirmware: a refusal becomes the error progress, success refreshes the firmware', async () => {
    shell.answer('update_firmware', () => Promise.reject('device is not connected'));
    await mount();
    await act(() => store.actions.updateFirmware());
    expect(store.state.fwProgress).toEqual({ phase: 'error', message: 'device is not connected' });
    expect(store.state.snackbar).toBeNull();

    shell.answer('update_firmware', () => {
      shell.emit('fw-update', { phase: 'done', message: 'Updated to firmware V1.3.7.' });
      return { major: 1, minor: 3, patch: 7 };
    });
    shell.answer('firmware_info', () => fwInfo(false, true));
    await act(() => store.actions.updateFirmware());
    expect(store.state.fwProgress).toEqual({ phase: 'done', message: 'Updated to firmware V1.3.7.' });
    expect(store.state.firmware).toEqual(fwInfo(false, true));
  });

  it('updateFirmware: the answer never overwrites the backend’s error, and ends the progress when no "done" came', async () => {
    const flashedText = 'Flashed, but the device did not come back: no KX71R device found (no serial port with USB id 1FC9:82A3)';
    await mount();
    shell.answer('update_firmware', () => {
      shell.emit('fw-update', { phase: 'verifying', message: 'Waiting for the device to restart…' });
      shell.emit('fw-update', { phase: 'error', message: flashedText });
      shell.emit('connection-state', { state: 'disconnected' });
      return Promise.reject('no KX71R device found (no serial port with USB id 1FC9:82A3)');
    });
    await act(() => store.actions.updateFirmware());
    expect(store.state.fwProgress).toEqual({ phase: 'error', message: flashedText });

    // The "done" event was lost: the answer's version ends the update.
    shell.answer('update_firmware', () => {
      shell.emit('fw-update', { phase: 'verifying', message: 'Waiting for the device to restart…' });
      return { major: 1, minor: 3, patch: 7 };
    });
    shell.answer('firmware_info', () => fwInfo(false, true));
    await act(() => store.actions.updateFirmware());
    expect(store.state.fwProgress).toEqual({ phase: 'done', message: 'Updated to firmware V1.3.7.' });
    expect(store.state.firmware).toEqual(fwInfo(false, true));
  });

  it('updateFirmware: events the answer overtook do not reopen the progress; the backend’s end still counts', async () => {
    await mount();
    shell.answer('update_firmware', () => ({ major: 1, minor: 2, patch: 0 }));
    await act(() => store.actions.updateFirmware());
    act(() => shell.emit('fw-update', { phase: 'flashing', progress: 1 }));
    act(() => shell.emit('fw-update', { phase: 'verifying', message: 'Waiting for the device to restart…' }));
    expect(store.state.fwProgress).toEqual({ phase: 'done', message: 'Updated to firmware V1.2.0.' });

    const flashedText = 'Flashed, but the device did not come back: no KX71R device found (x)';
    shell.answer('update_firmware', () => Promise.reject('no KX71R device found (x)'));
    await act(() => store.actions.updateFirmware());
    act(() => shell.emit('fw-update', { phase: 'verifying', message: 'Waiting for the device to restart…' }));
    expect(store.state.fwProgress).toEqual({ phase: 'error', message: 'no KX71R device found (x)' });
    act(() => shell.emit('fw-update', { phase: 'error', message: flashedText }));
    expect(store.state.fwProgress).toEqual({ phase: 'error', message: flashedText });

    // A new update takes every event again.
    shell.answer('update_firmware', () => new Promise(() => {}));
    act(() => void store.actions.updateFirmware());
    act(() => shell.emit('fw-update', { phase: 'flashing', progress: 0.5 }));
    expect(store.state.fwProgress).toEqual({ phase: 'flashing', progress: 0.5 });
  });

  it('opening the firmware dialog clears the progress and refreshes the firmware; closing clears it again', async () => {
    shell.answer('firmware_info', () => fwInfo(true, true));
    await mount();
    act(() => shell.emit('fw-update', { phase: 'verifying' }));
    act(() => store.actions.openFirmwareUpdate());
    await settle();
    expect(store.state.fwDialogOpen).toBe(true);
    expect(store.state.fwProgress).toBeNull();
    expect(store.state.firmware).toEqual(fwInfo(true, true));
    act(() => shell.emit('fw-update', { phase: 'error' }));
    act(() => store.actions.closeFirmwareUpdate());
    expect(store.state.fwDialogOpen).toBe(false);
    expect(store.state.fwProgress).toBeNull();
  });

  it('the actions keep their identity across renders', async () => {
    await mount();
    const first = store.actions;
    act(() => store.actions.setConfig({ buzzer: 10 }));
    expect(store.actions).toBe(first);
    expect(store.state.config).toEqual({ sensitivity: 64, buzzer: 10 });
  });
});

it('under strict mode every event and notice appears once', async () => {
  await mount((n) => <StrictMode>{n}</StrictMode>);
  act(() => {
    shell.emit('device-event', { kind: 'insert' });
    shell.emit('raw-frame', frame(1));
    shell.emit('connection-state', { state: 'disconnected', reason: 'gone' });
  });
  await settle();
  expect(store.state.events).toHaveLength(1);
  expect(store.state.log).toHaveLength(1);
  expect(store.state.snackbar).toMatchObject({ message: 'Disconnected: gone' });
  act(() => store.actions.toggleCapPin(4));
  expect(store.state.capPins[4]).toBe(true);
});
