// The firmware dialog driven through the store by fake backend answers and
// events, and the serial-access dialog by its props.
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { createTheme, ThemeProvider as MuiThemeProvider } from '@mui/material/styles';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CONTACT_URL } from '../constants';
import { DeviceProvider, useDevice, type DeviceContextValue } from '../store/DeviceProvider';
import { FakeShell, uninstallFakeShell } from '../test/fakeShell';
import type { FirmwareInfo, FwUpdateProgress } from '../types';
import { FirmwareDialog, progressPercent } from './FirmwareDialog';
import { SerialAccessDialog, type SerialAccessDialogProps } from './SerialAccessDialog';

const v = (major: number, minor: number, patch: number) => ({ major, minor, patch });
const info = (current: [number, number, number] | null, update_available: boolean, can_self_update: boolean): FirmwareInfo => ({
  bundled: v(1, 2, 0),
  ...(current ? { current: v(...current) } : {}),
  update_available,
  can_self_update,
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const settle = () => act(() => sleep(50));

let shell: FakeShell;
let store: DeviceContextValue;

function Probe() {
  store = useDevice();
  return null;
}

beforeEach(() => {
  shell = new FakeShell().install();
});
afterEach(() => uninstallFakeShell());

/** Mounts the dialog under the store and opens it with `firmware_info` answering `answer`. */
async function openWith(answer: FirmwareInfo | 'fails') {
  shell.answer('firmware_info', () => (answer === 'fails' ? Promise.reject('no device') : answer));
  render(
    <MuiThemeProvider theme={createTheme({ palette: { mode: 'dark' } })}>
      <DeviceProvider>
        <Probe />
        <FirmwareDialog />
      </DeviceProvider>
    </MuiThemeProvider>,
  );
  await settle();
  act(() => store.actions.openFirmwareUpdate());
  await settle();
  return screen.getByRole('dialog', { name: 'Firmware update' });
}

const content = (dialog: HTMLElement) => dialog.querySelector('.MuiDialogContent-root') as HTMLElement;
const buttons = (dialog: HTMLElement) =>
  within(dialog)
    .queryAllByRole('button')
    .map((b) => `${b.textContent}${(b as HTMLButtonElement).disabled ? ' (disabled)' : ''}`);
const progressBar = (dialog: HTMLElement) => within(dialog).queryByRole('progressbar');

describe('FirmwareDialog body', () => {
  it.each<[string, FirmwareInfo | 'fails', string, string]>([
    ['no firmware information yet', 'fails', 'Checking firmware version…', 'text'],
    ['no tester connected', info(null, false, true), 'Connect a device to check its firmware.', 'text'],
    [
      'an update on offer',
      info([1, 1, 9], true, true),
      'A new firmware is available: V1.1.9 → V1.2.0. The update takes a few seconds over USB; the device restarts automatically.',
      'text',
    ],
    [
      'a tester too old for USB updates',
      info([1, 1, 3], true, false),
      'This device (firmware V1.1.3) predates USB firmware updates and cannot be updated in the field. Please contact Tessolux for a free update.',
      'warning',
    ],
    ['a tester up to date', info([1, 2, 0], false, true), 'Firmware is up to date (V1.2.0).', 'success'],
  ])('%s', async (_name, answer, text, look) => {
    const dialog = await openWith(answer);
    expect(content(dialog).textContent).toBe(text);
    if (look === 'text') {
      expect(content(dialog).querySelector('.MuiDialogContentText-root')?.textContent).toBe(text);
    } else {
      expect(within(dialog).getByRole('alert').className).toContain(`MuiAlert-color${look[0].toUpperCase()}${look.slice(1)}`);
    }
  });

  it('the offer names both versions in bold', async () => {
    const dialog = await openWith(info([1, 1, 9], true, true));
    expect(Array.from(content(dialog).querySelectorAll('strong')).map((e) => e.textContent)).toEqual(['V1.1.9', 'V1.2.0']);
  });

  it.each<[string, FwUpdateProgress, string, number | null]>([
    ['the store’s own start', { phase: 'entering' }, 'Updating… Do not unplug the device.', null],
    ['entering', { phase: 'entering', message: 'Rebooting into update mode…' }, 'Rebooting into update mode… Do not unplug the device.', null],
    ['the first flashing event', { phase: 'flashing', progress: 0, message: 'Writing firmware…' }, 'Writing firmware… Do not unplug the device.', 0],
    ['a packet written', { phase: 'flashing', progress: 0.5 }, 'Updating… Do not unplug the device.', 50],
    ['flashing without progress', { phase: 'flashing', message: 'Writing firmware…' }, 'Writing firmware… Do not unplug the device.', null],
    ['verifying', { phase: 'verifying', message: 'Waiting for the device to restart…' }, 'Waiting for the device to restart… Do not unplug the device.', null],
    ['a progress outside flashing is not shown', { phase: 'verifying', progress: 0.7 }, 'Updating… Do not unplug the device.', null],
  ])('updating: %s', async (_name, progress, text, percent) => {
    const dialog = await openWith(info([1, 1, 9], true, true));
    act(() => shell.emit('fw-update', progress));
    expect(content(dialog).querySelector('p')?.textContent).toBe(text);
    const bar = progressBar(dialog)!;
    expect(bar).toBeTruthy();
    const caption = content(dialog).querySelector('.MuiTypography-caption');
    if (percent === null) {
      expect(bar.className).toContain('MuiLinearProgress-indeterminate');
      expect(bar.getAttribute('aria-valuenow')).toBeNull();
      expect(caption).toBeNull();
    } else {
      expect(bar.className).toContain('MuiLinearProgress-determinate');
      expect(bar.getAttribute('aria-valuenow')).toBe(String(percent));
      expect(caption?.textContent).toBe(`${percent}%`);
    }
  });

  it.each<[string, FwUpdateProgress, string, string]>([
    ['done', { phase: 'done', message: 'Updated to firmware V1.2.0.' }, 'Updated to firmware V1.2.0.', 'Success'],
    ['done without a message', { phase: 'done' }, 'Firmware updated.', 'Success'],
    [
      'an error',
      { phase: 'error', message: 'device is not connected' },
      'device is not connected The device stays in update mode and can be retried.',
      'Error',
    ],
    ['an error without a message', { phase: 'error' }, 'The update failed. The device stays in update mode and can be retried.', 'Error'],
    [
      'written, but the tester did not come back: it is not in update mode',
      { phase: 'error', message: 'Flashed, but the device did not come back: no KX71R device found (x)' },
      'Flashed, but the device did not come back: no KX71R device found (x)',
      'Error',
    ],
  ])('ended: %s', async (_name, progress, text, color) => {
    const dialog = await openWith(info([1, 1, 9], true, true));
    act(() => shell.emit('fw-update', progress));
    const alert = within(dialog).getByRole('alert');
    expect(alert.textContent).toBe(text);
    expect(alert.className).toContain(`MuiAlert-color${color}`);
    expect(progressBar(dialog)).toBeNull();
  });
});

describe('FirmwareDialog percent', () => {
  it.each<[number, string]>([
    [0, '0%'],
    [0.004, '0%'],
    [0.005, '1%'],
    [0.004999999888241291, '0%'],
    [0.0004206099, '0%'],
    [0.145, '15%'],
    [0.575, '58%'],
    [0.994, '99%'],
    [0.995, '100%'],
    [1, '100%'],
  ])('progress %s shows %s', async (progress, shown) => {
    const dialog = await openWith(info([1, 1, 9], true, true));
    act(() => shell.emit('fw-update', { phase: 'flashing', progress }));
    expect(content(dialog).querySelector('.MuiTypography-caption')?.textContent).toBe(shown);
  });

  it('exists only for a flashing record with a progress', () => {
    expect(progressPercent(null)).toBeNull();
    expect(progressPercent({ phase: 'flashing' })).toBeNull();
    expect(progressPercent({ phase: 'done', progress: 1 })).toBeNull();
    expect(progressPercent({ phase: 'flashing', progress: 0.285 })).toBe(29);
  });
});

describe('FirmwareDialog buttons', () => {
  it.each<[string, FirmwareInfo | 'fails', FwUpdateProgress | null, string[]]>([
    ['up to date', info([1, 2, 0], false, true), null, ['Cancel']],
    ['too old', info([1, 1, 3], true, false), null, ['Contact Tessolux', 'Cancel']],
    ['on offer', info([1, 1, 9], true, true), null, ['Cancel', 'Update firmware']],
    ['no information', 'fails', null, ['Cancel']],
    ['updating', info([1, 1, 9], true, true), { phase: 'flashing', progress: 0.3 }, ['Cancel (disabled)']],
    ['updating a too-old tester shows no contact', info([1, 1, 3], true, false), { phase: 'entering' }, ['Cancel (disabled)']],
    ['done', info([1, 1, 9], true, true), { phase: 'done' }, ['Close']],
    ['failed with the offer standing', info([1, 1, 9], true, true), { phase: 'error' }, ['Close', 'Retry']],
    ['failed for a too-old tester', info([1, 1, 3], true, false), { phase: 'error', message: 'x' }, ['Contact Tessolux', 'Close']],
  ])('%s', async (_name, answer, progress, expected) => {
    const dialog = await openWith(answer);
    if (progress) act(() => shell.emit('fw-update', progress));
    expect(buttons(dialog)).toEqual(expected);
    const last = within(dialog).queryByRole('button', { name: /^(Update firmware|Retry)$/ });
    if (last) expect(last.className).toContain('MuiButton-contained');
  });

  it('a failed update that ended the connection offers no retry', async () => {
    const dialog = await openWith(info([1, 1, 9], true, true));
    act(() => shell.emit('fw-update', { phase: 'error', message: 'erase failed' }));
    act(() => shell.emit('connection-state', { state: 'disconnected' }));
    expect(buttons(dialog)).toEqual(['Close']);
    expect(within(dialog).getByRole('alert').textContent).toBe(
      'erase failed The device stays in update mode and can be retried.',
    );
  });

  it('Update firmware starts the update at once, and the dialog cannot be closed until it ends', async () => {
    let finish: (value: unknown) => void = () => {};
    shell.answer('update_firmware', () => new Promise((resolve) => (finish = resolve)));
    const dialog = await openWith(info([1, 1, 9], true, true));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Update firmware' }));
    expect(shell.argsOf('update_firmware')).toEqual([{}]);
    expect(content(dialog).querySelector('p')?.textContent).toBe('Updating… Do not unplug the device.');
    expect(buttons(dialog)).toEqual(['Cancel (disabled)']);

    fireEvent.keyDown(dialog, { key: 'Escape' });
    fireEvent.click(document.querySelector('.MuiBackdrop-root')!);
    await settle();
    expect(store.state.fwDialogOpen).toBe(true);

    shell.answer('firmware_info', () => info([1, 2, 0], false, true));
    await act(async () => {
      shell.emit('fw-update', { phase: 'done', message: 'Updated to firmware V1.2.0.' });
      finish(v(1, 2, 0));
      await sleep(20);
    });
    // The done text stays after the refresh.
    expect(within(dialog).getByRole('alert').textContent).toBe('Updated to firmware V1.2.0.');
    fireEvent.keyDown(dialog, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(store.state.fwProgress).toBeNull();
  });

  it('the backend’s last word stands: a reconnect failure is not overwritten by the answer', async () => {
    const flashed = 'Flashed, but the device did not come back: no KX71R device found (no serial port with USB id 1FC9:82A3)';
    shell.answer('update_firmware', () => {
      shell.emit('fw-update', { phase: 'verifying', message: 'Waiting for the device to restart…' });
      shell.emit('fw-update', { phase: 'error', message: flashed });
      shell.emit('connection-state', { state: 'disconnected' });
      return Promise.reject('no KX71R device found (no serial port with USB id 1FC9:82A3)');
    });
    const dialog = await openWith(info([1, 1, 9], true, true));
    await act(() => store.actions.updateFirmware());
    expect(within(dialog).getByRole('alert').textContent).toBe(flashed);
    expect(buttons(dialog)).toEqual(['Close']);
  });

  it('a successful answer without a "done" event still ends the update', async () => {
    shell.answer('update_firmware', () => {
      shell.emit('fw-update', { phase: 'verifying', message: 'Waiting for the device to restart…' });
      return v(1, 2, 0);
    });
    const dialog = await openWith(info([1, 1, 9], true, true));
    await act(() => store.actions.updateFirmware());
    expect(within(dialog).getByRole('alert').textContent).toBe('Updated to firmware V1.2.0.');
    expect(buttons(dialog)).toEqual(['Close']);
  });

  it('a refusal before flashing shows its text and keeps the retry', async () => {
    shell.answer('update_firmware', () => Promise.reject('device is not connected'));
    const dialog = await openWith(info([1, 1, 9], true, true));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Update firmware' }));
    await settle();
    expect(within(dialog).getByRole('alert').textContent).toBe(
      'device is not connected The device stays in update mode and can be retried.',
    );
    expect(buttons(dialog)).toEqual(['Close', 'Retry']);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Retry' }));
    expect(shell.argsOf('update_firmware')).toHaveLength(2);
    await settle();
    expect(buttons(dialog)).toEqual(['Close', 'Retry']);
  });

  it('Contact Tessolux opens the contact page and leaves the dialog open, also when the opener fails', async () => {
    shell.answer('opener|open_url', () => Promise.reject('no browser'));
    const dialog = await openWith(info([1, 1, 3], true, false));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Contact Tessolux' }));
    await settle();
    expect(shell.argsOf('opener|open_url')).toEqual([{ url: CONTACT_URL }]);
    expect(CONTACT_URL).toBe('https://www.tessolux.com/contact/');
    expect(store.state.snackbar).toMatchObject({ message: `Could not open ${CONTACT_URL}: no browser`, severity: 'error' });
    expect(store.state.fwDialogOpen).toBe(true);
  });

  it('Cancel closes the dialog', async () => {
    const dialog = await openWith(info([1, 2, 0], false, true));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(store.state.fwDialogOpen).toBe(false);
  });
});

describe('SerialAccessDialog', () => {
  function show(props: Partial<SerialAccessDialogProps> = {}) {
    const onFix = vi.fn();
    const onClose = vi.fn();
    render(
      <MuiThemeProvider theme={createTheme({ palette: { mode: 'light' } })}>
        <SerialAccessDialog open path={null} canFix={false} busy={false} error={null} onFix={onFix} onClose={onClose} {...props} />
      </MuiThemeProvider>,
    );
    const dialog = screen.getByRole('dialog', { name: 'Serial port access needed' });
    const texts = Array.from(dialog.querySelectorAll('.MuiDialogContent-root p, .MuiDialogContent-root pre')).map(
      (e) => `${e.tagName === 'PRE' ? '$ ' : ''}${e.textContent}`,
    );
    return { dialog, texts, onFix, onClose };
  }

  const COPY =
    '$ sudo cp 70-kx71r.rules /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger';
  const GROUP = '$ sudo usermod -aG dialout $USER';
  const RULE_FOR_UPDATES = 'Firmware updates need the udev rule; the dialout group covers only the serial port.';

  it.each<[string, string | null, boolean, string[], string[]]>([
    [
      'no path, manual commands',
      null,
      false,
      [
        'The KX71R was found, but the system refused to open the port for your user account.',
        'On Linux, either install the udev rule shipped with the app (docs/udev/70-kx71r.rules in the sources, /usr/lib/udev/rules.d/ from the .deb package):',
        COPY,
        'Or add your user to the dialout group and log out and back in:',
        GROUP,
        RULE_FOR_UPDATES,
      ],
      ['Close'],
    ],
    [
      'COM7, manual commands',
      'COM7',
      false,
      [
        'The KX71R was found on COM7, but the system refused to open the port for your user account.',
        'On Linux, either install the udev rule shipped with the app (docs/udev/70-kx71r.rules in the sources, /usr/lib/udev/rules.d/ from the .deb package):',
        COPY,
        'Or add your user to the dialout group and log out and back in:',
        GROUP,
        RULE_FOR_UPDATES,
      ],
      ['Close'],
    ],
    [
      'no path, installable',
      null,
      true,
      [
        'The KX71R was found, but the system refused to open the port for your user account.',
        'Install the KX71R udev rule to grant access permanently. An administrator password prompt will appear; the device becomes usable right away, no replug needed.',
        'Alternatively, add your user to the dialout group and log out and back in:',
        GROUP,
        RULE_FOR_UPDATES,
      ],
      ['Close', 'Install udev rule'],
    ],
    [
      'COM7, installable',
      'COM7',
      true,
      [
        'The KX71R was found on COM7, but the system refused to open the port for your user account.',
        'Install the KX71R udev rule to grant access permanently. An administrator password prompt will appear; the device becomes usable right away, no replug needed.',
        'Alternatively, add your user to the dialout group and log out and back in:',
        GROUP,
        RULE_FOR_UPDATES,
      ],
      ['Close', 'Install udev rule'],
    ],
  ])('%s', (_name, path, canFix, expectedTexts, expectedButtons) => {
    const { dialog, texts } = show({ path, canFix });
    expect(texts).toEqual(expectedTexts);
    expect(buttons(dialog)).toEqual(expectedButtons);
    // The paths and the group name are set as code.
    const codes = Array.from(dialog.querySelectorAll('code')).map((e) => e.textContent);
    expect(codes).toEqual(canFix ? ['dialout'] : ['docs/udev/70-kx71r.rules', '/usr/lib/udev/rules.d/', 'dialout']);
    expect(within(dialog).queryByRole('alert')).toBeNull();
  });

  it('the title carries the open padlock; the install button too', () => {
    const { dialog } = show({ canFix: true });
    expect(dialog.querySelector('.MuiDialogTitle-root [data-testid="LockOpenIcon"]')).toBeTruthy();
    expect(within(dialog).getByRole('button', { name: 'Install udev rule' }).querySelector('[data-testid="LockOpenIcon"]')).toBeTruthy();
  });

  it('the buttons call their actions; Escape closes', () => {
    const { dialog, onFix, onClose } = show({ canFix: true });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Install udev rule' }));
    expect(onFix).toHaveBeenCalledTimes(1);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('while installing nothing can be pressed and Escape does nothing', () => {
    const { dialog, onClose } = show({ canFix: true, busy: true });
    expect(buttons(dialog)).toEqual(['Close (disabled)', 'Installing… (disabled)']);
    fireEvent.keyDown(dialog, { key: 'Escape' });
    fireEvent.click(document.querySelector('.MuiBackdrop-root')!);
    expect(onClose).not.toHaveBeenCalled();
  });

  it('an install failure shows its text in an error alert under the commands', () => {
    const { dialog } = show({ canFix: true, error: 'installing a udev rule only makes sense on Linux' });
    const alert = within(dialog).getByRole('alert');
    expect(alert.textContent).toBe('installing a udev rule only makes sense on Linux');
    expect(alert.className).toContain('MuiAlert-colorError');
    expect(buttons(dialog)).toEqual(['Close', 'Install udev rule']);
  });

  it('a command block is selected whole by one click', () => {
    const { dialog } = show();
    for (const pre of Array.from(dialog.querySelectorAll('pre'))) {
      expect(getComputedStyle(pre).userSelect).toBe('all');
      expect(getComputedStyle(pre).margin).toBe('0px');
    }
  });
});
