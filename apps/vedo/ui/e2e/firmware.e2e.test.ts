// The firmware and serial-access dialogs in Chromium against the real backend
// behind the test host, with the simulated tester. What the backend cannot
// produce here is scripted: command answers through Playwright's routing
// (an offered update, an update's answer, a refused port), and fw-update
// events through the host's /test/emit route, which hands its body to the
// event streams exactly as written. Whole updates also run in the backend
// itself, with the host's simulated bootloader.
import type { Locator, Route } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { BrowserFixture, emitEvent, pageFaults, screenshot, settled } from './harness';

const fx = new BrowserFixture();

const v = (major: number, minor: number, patch: number) => ({ major, minor, patch });
const BUNDLED = v(1, 2, 0);
/** firmware_info's answer for a tester whose V1.1.9 can update itself to the carried firmware. */
const OFFER = { ok: true, value: { bundled: BUNDLED, current: v(1, 1, 9), update_available: true, can_self_update: true } };
const OFFER_TEXT =
  'A new firmware is available: V1.1.9 → V1.2.0. The update takes a few seconds over USB; the device restarts automatically.';

/** Answers every later call of `command` with `answer` ({ok, value|error}) instead of the backend. */
async function script(command: string, answer: (route: Route) => Promise<void> | void) {
  await fx.page.unroute(`**/invoke/${command}`);
  await fx.page.route(`**/invoke/${command}`, answer);
}

const fulfil = (route: Route, body: unknown) =>
  route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });

function firmwareInfo(answer: unknown) {
  return script('firmware_info', (route) => fulfil(route, answer));
}

/** Sends one event to the page through the host, the body exactly as given. */
const emit = (event: string, bodyText: string) => emitEvent(fx.host.url, event, bodyText);

const firmwareDialog = () => fx.page.getByRole('dialog', { name: 'Firmware update' });
const serialDialog = () => fx.page.getByRole('dialog', { name: 'Serial port access needed' });
const body = (dialog: Locator) => dialog.locator('.MuiDialogContent-root');

async function buttons(dialog: Locator): Promise<string[]> {
  const list = dialog.locator('.MuiDialogActions-root button');
  const out: string[] = [];
  for (let i = 0; i < (await list.count()); i++) {
    const b = list.nth(i);
    out.push(`${await b.textContent()}${(await b.isDisabled()) ? ' (disabled)' : ''}`);
  }
  return out;
}

async function openFirmwareDialog() {
  await fx.page.getByRole('button', { name: 'Help' }).click();
  await fx.page.getByRole('menuitem', { name: 'Update device firmware…' }).click();
  await firmwareDialog().waitFor();
}

async function closeFirmwareDialog() {
  await firmwareDialog().getByRole('button', { name: /^(Cancel|Close)$/ }).click();
  await firmwareDialog().waitFor({ state: 'detached' });
}

/** The text of the updating row, the bar's value (null when indeterminate) and the caption. */
async function progressShown() {
  const dialog = firmwareDialog();
  const bar = dialog.getByRole('progressbar');
  const caption = body(dialog).locator('.MuiTypography-caption');
  return {
    text: await body(dialog).locator('p').first().textContent(),
    value: await bar.getAttribute('aria-valuenow'),
    caption: (await caption.count()) > 0 ? await caption.textContent() : null,
  };
}

describe('firmware dialog', () => {
  fx.use();

  it('is offered only while connected and shows every status row with its buttons', async () => {
    await fx.openPage();
    await fx.page.getByRole('button', { name: 'Help' }).click();
    expect(await fx.page.getByRole('menuitem', { name: 'Update device firmware…' }).getAttribute('aria-disabled')).toBe('true');
    await fx.page.keyboard.press('Escape');
    await fx.connect();

    // The backend's own answer for the simulated tester: carried 1.2.0, tester 1.2.0.
    await openFirmwareDialog();
    await body(firmwareDialog()).getByText('Firmware is up to date (V1.2.0).').waitFor();
    expect(await body(firmwareDialog()).textContent()).toBe('Firmware is up to date (V1.2.0).');
    expect(await buttons(firmwareDialog())).toEqual(['Cancel']);
    await closeFirmwareDialog();

    const rows: [string, unknown, string, string[]][] = [
      [
        'too old',
        { ok: true, value: { bundled: BUNDLED, current: v(1, 1, 3), update_available: true, can_self_update: false } },
        'This device (firmware V1.1.3) predates USB firmware updates and cannot be updated in the field. Please contact Tessolux for a free update.',
        ['Contact Tessolux', 'Cancel'],
      ],
      [
        'offer',
        OFFER,
        OFFER_TEXT,
        ['Cancel', 'Update firmware'],
      ],
      [
        'no current',
        { ok: true, value: { bundled: BUNDLED, update_available: false, can_self_update: true } },
        'Connect a device to check its firmware.',
        ['Cancel'],
      ],
    ];
    for (const [name, answer, text, expected] of rows) {
      await firmwareInfo(answer);
      await openFirmwareDialog();
      await body(firmwareDialog()).getByText(text).waitFor();
      expect(await body(firmwareDialog()).textContent(), name).toBe(text);
      expect(await buttons(firmwareDialog()), name).toEqual(expected);
      if (name === 'offer') {
        expect(await body(firmwareDialog()).locator('strong').allTextContents()).toEqual(['V1.1.9', 'V1.2.0']);
      }
      if (name === 'too old') {
        await firmwareDialog().getByRole('button', { name: 'Contact Tessolux' }).click();
        await expect.poll(() => fx.consoleLines.some((l) => l.includes('[shell opener] https://www.tessolux.com/contact/'))).toBe(true);
      }
      await closeFirmwareDialog();
    }

    // A failed firmware_info leaves the store's null: the checking text.
    // The connection ends first, so that no earlier answer stands.
    await fx.page.getByRole('button', { name: 'Disconnect' }).click();
    await fx.page.getByTestId('connection-chips').getByText('Disconnected', { exact: true }).waitFor();
    await firmwareInfo({ ok: false, error: 'device is not connected' });
    await fx.connect();
    await openFirmwareDialog();
    expect(await body(firmwareDialog()).textContent()).toBe('Checking firmware version…');
    expect(await buttons(firmwareDialog())).toEqual(['Cancel']);
    expect(pageFaults(fx.consoleLines)).toEqual([]);
  });

  it('shows an update from the click to done, with the percent rounded halves upward', async () => {
    await fx.openConnected();
    await firmwareInfo(OFFER);
    // The command waits until the test answers it, as the real one waits for the bootloader.
    let answerUpdate: (body: unknown) => void = () => {};
    await script('update_firmware', (route) => new Promise<void>((done) => {
      answerUpdate = (b) => void fulfil(route, b).then(done);
    }));
    // The raw stream, to see the progress texts arrive as they were written.
    const raw = await fetch(`${fx.host.url}/events`);
    const rawReader = raw.body!.getReader();
    let rawText = '';
    void (async () => {
      const decoder = new TextDecoder();
      for (;;) {
        const { value, done } = await rawReader.read().catch(() => ({ value: undefined, done: true }));
        if (done) return;
        rawText += decoder.decode(value, { stream: true });
      }
    })();

    await openFirmwareDialog();
    await firmwareDialog().getByRole('button', { name: 'Update firmware' }).click();
    await body(firmwareDialog()).getByText('Updating… Do not unplug the device.').waitFor();
    expect(await progressShown()).toEqual({ text: 'Updating… Do not unplug the device.', value: null, caption: null });
    expect(await buttons(firmwareDialog())).toEqual(['Cancel (disabled)']);
    // Escape and a click outside do nothing while updating.
    await fx.page.keyboard.press('Escape');
    await fx.page.mouse.click(5, 5);
    await fx.page.waitForTimeout(300);
    expect(await firmwareDialog().isVisible()).toBe(true);

    await emit('fw-update', '{"phase":"entering","message":"Rebooting into update mode…"}');
    await body(firmwareDialog()).getByText('Rebooting into update mode… Do not unplug the device.').waitFor();
    expect((await progressShown()).value).toBeNull();

    await emit('fw-update', '{"phase":"flashing","progress":0.0,"message":"Writing firmware…"}');
    await body(firmwareDialog()).getByText('Writing firmware… Do not unplug the device.').waitFor();
    expect(await progressShown()).toEqual({ text: 'Writing firmware… Do not unplug the device.', value: '0', caption: '0%' });

    const steps: [string, string][] = [
      ['0.0004206099', '0%'],
      ['0.004', '0%'],
      ['0.004999999888241291', '0%'],
      ['0.005', '1%'],
      ['0.145', '15%'],
      ['0.5', '50%'],
      ['0.995', '100%'],
      ['0.994', '99%'],
    ];
    for (const [progress, shown] of steps) {
      await emit('fw-update', `{"phase":"flashing","progress":${progress}}`);
      await expect.poll(async () => (await progressShown()).caption, { message: progress }).toBe(shown);
      expect(await progressShown(), progress).toEqual({
        text: 'Updating… Do not unplug the device.',
        value: shown.slice(0, -1),
        caption: shown,
      });
      // The bar's fill is the percent.
      const fill = firmwareDialog().locator('.MuiLinearProgress-bar').first();
      expect(await fill.evaluate((e) => e.style.transform), progress).toBe(`translateX(${Number(shown.slice(0, -1)) - 100}%)`);
      if (progress === '0.5') {
        await settled(fx.page, 600);
        await screenshot(fx.page, 'dark-fw-1-flashing');
      }
    }
    expect(rawText).toContain('"payload":{"phase":"flashing","progress":0.004999999888241291}}');
    expect(rawText).toContain('"payload":{"phase":"flashing","progress":0.0,"message":"Writing firmware…"}}');

    await emit('fw-update', '{"phase":"verifying","message":"Waiting for the device to restart…"}');
    await body(firmwareDialog()).getByText('Waiting for the device to restart… Do not unplug the device.').waitFor();
    expect((await progressShown()).caption).toBeNull();
    expect((await progressShown()).value).toBeNull();

    await emit('fw-update', '{"phase":"done","message":"Updated to firmware V1.2.0."}');
    answerUpdate({ ok: true, value: BUNDLED });
    const alert = firmwareDialog().getByRole('alert');
    await alert.getByText('Updated to firmware V1.2.0.').waitFor();
    expect(await alert.getAttribute('class')).toContain('MuiAlert-colorSuccess');
    expect(await buttons(firmwareDialog())).toEqual(['Close']);
    await settled(fx.page, 600);
    await screenshot(fx.page, 'dark-fw-2-done');
    await closeFirmwareDialog();
    void rawReader.cancel();
    expect(pageFaults(fx.consoleLines)).toEqual([]);
  });

  it('shows failures: a refusal keeps the retry, a failed flash that ends the connection does not', async () => {
    await fx.openConnected();
    await firmwareInfo(OFFER);
    await script('update_firmware', (route) => fulfil(route, { ok: false, error: 'device is not connected' }));
    await openFirmwareDialog();
    await firmwareDialog().getByRole('button', { name: 'Update firmware' }).click();
    const alert = firmwareDialog().getByRole('alert');
    await alert.getByText('device is not connected The device stays in update mode and can be retried.').waitFor();
    expect(await alert.getAttribute('class')).toContain('MuiAlert-colorError');
    expect(await buttons(firmwareDialog())).toEqual(['Close', 'Retry']);

    // Records without a message use the dialog's own words.
    await emit('fw-update', '{"phase":"done"}');
    await alert.getByText('Firmware updated.', { exact: true }).waitFor();
    expect(await buttons(firmwareDialog())).toEqual(['Close']);
    await emit('fw-update', '{"phase":"verifying"}');
    await body(firmwareDialog()).getByText('Updating… Do not unplug the device.').waitFor();
    await emit('fw-update', '{"phase":"error"}');
    await alert.getByText('The update failed. The device stays in update mode and can be retried.').waitFor();
    expect(await buttons(firmwareDialog())).toEqual(['Close', 'Retry']);
    await settled(fx.page, 600);
    await screenshot(fx.page, 'dark-fw-3-failed');

    // Flashing fails: the error event, then the end of the connection.
    await emit('fw-update', '{"phase":"error","message":"flash erase failed: status 5"}');
    await emit('connection-state', '{"state":"disconnected"}');
    await alert.getByText('flash erase failed: status 5 The device stays in update mode and can be retried.').waitFor();
    await expect.poll(() => buttons(firmwareDialog())).toEqual(['Close']);
    expect(pageFaults(fx.consoleLines)).toEqual([]);
  });

  it('in light and dark: the offer, the flashing and the failure with their texts and buttons, and their screenshots', async () => {
    const ispTimeout = 'timed out waiting for the ISP bootloader (1FC9:0021): cannot open ISP device: No such device';
    for (const mode of ['light', 'dark'] as const) {
      await fx.openConnected({ theme: mode });
      // The theme switch offers the other theme: the pictures are taken in this one.
      await fx.page.getByRole('button', { name: `Switch to ${mode === 'light' ? 'dark' : 'light'} mode` }).waitFor();
      await firmwareInfo(OFFER);
      await openFirmwareDialog();
      await firmwareDialog().getByRole('heading', { name: 'Firmware update' }).waitFor();
      await body(firmwareDialog()).getByText(OFFER_TEXT).waitFor();
      expect(await body(firmwareDialog()).textContent(), mode).toBe(OFFER_TEXT);
      expect(await buttons(firmwareDialog()), mode).toEqual(['Cancel', 'Update firmware']);
      await settled(fx.page, 600);
      await screenshot(fx.page, `${mode}-fw-offer`);

      await script('update_firmware', () => new Promise<void>(() => {}));
      await firmwareDialog().getByRole('button', { name: 'Update firmware' }).click();
      await emit('fw-update', '{"phase":"flashing","progress":0.42}');
      await body(firmwareDialog()).locator('.MuiTypography-caption').getByText('42%').waitFor();
      await firmwareDialog().getByRole('progressbar').waitFor();
      expect(await progressShown(), mode).toEqual({ text: 'Updating… Do not unplug the device.', value: '42', caption: '42%' });
      expect(await buttons(firmwareDialog()), mode).toEqual(['Cancel (disabled)']);
      await settled(fx.page, 600);
      await screenshot(fx.page, `${mode}-fw-flashing`);

      await emit('fw-update', JSON.stringify({ phase: 'error', message: ispTimeout }));
      const alert = firmwareDialog().getByRole('alert');
      await alert.getByText(`${ispTimeout} The device stays in update mode and can be retried.`).waitFor();
      expect(await alert.getAttribute('class'), mode).toContain('MuiAlert-colorError');
      expect(await buttons(firmwareDialog()), mode).toEqual(['Close', 'Retry']);
      await settled(fx.page, 600);
      await screenshot(fx.page, `${mode}-fw-failed`);

      await closeFirmwareDialog();
      await fx.page.getByRole('button', { name: 'Disconnect' }).click();
      await fx.page.getByTestId('connection-chips').getByText('Disconnected', { exact: true }).waitFor();
      await fx.page.unrouteAll({ behavior: 'ignoreErrors' });
    }
    expect(pageFaults(fx.consoleLines)).toEqual([]);
  });
});

describe('firmware update with the backend’s own events', () => {
  // The real update runs: the simulated tester confirms the reboot request,
  // the test makes its bootloader appear, the backend writes the image and
  // waits for the tester. Only firmware_info is scripted (the backend offers
  // no update for the simulated tester's firmware).
  fx.use({ host: { args: ['--simulated-bootloader'] } });

  async function startUpdate() {
    await fx.openConnected();
    await firmwareInfo(OFFER);
    await openFirmwareDialog();
    const answered = fx.page.waitForResponse((r) => r.url().endsWith('/invoke/update_firmware'), { timeout: 110000 });
    await firmwareDialog().getByRole('button', { name: 'Update firmware' }).click();
    // From here on the backend waits for the bootloader.
    await body(firmwareDialog()).getByText('Writing firmware… Do not unplug the device.').waitFor();
    // Wrapped: an async function's promise would take on this one's outcome.
    return { answered };
  }

  async function bootloaderAppears() {
    const response = await fetch(`${fx.host.url}/test/bootloader`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: '/dev/hidraw-e2e' }),
    });
    expect(response.status).toBe(200);
  }

  it('a lost "done" event: the answer ends the update', async () => {
    // The page's event stream loses the "done" event on its way.
    await fx.page.addInitScript(() => {
      const realFetch = window.fetch.bind(window);
      const w = window as unknown as { droppedDone: number };
      w.droppedDone = 0;
      window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
        const response = await realFetch(input, init);
        const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
        if (!url.endsWith('/events') || response.body === null) return response;
        const decoder = new TextDecoder();
        const encoder = new TextEncoder();
        let pending = '';
        const filtered = response.body.pipeThrough(
          new TransformStream<Uint8Array, Uint8Array>({
            transform(chunk, controller) {
              pending += decoder.decode(chunk, { stream: true });
              const messages = pending.split('\n\n');
              pending = messages.pop() ?? '';
              for (const m of messages) {
                if (m.includes('"event":"fw-update"') && m.includes('"phase":"done"')) {
                  w.droppedDone += 1;
                  continue;
                }
                controller.enqueue(encoder.encode(`${m}\n\n`));
              }
            },
          }),
        );
        return new Response(filtered, { status: response.status, statusText: response.statusText, headers: response.headers });
      };
    });
    const { answered } = await startUpdate();
    await bootloaderAppears();
    const response = await answered;
    expect(await response.json()).toEqual({ ok: true, value: BUNDLED });

    const alert = firmwareDialog().getByRole('alert');
    await alert.getByText('Updated to firmware V1.2.0.', { exact: true }).waitFor({ timeout: 60000 });
    expect(await alert.getAttribute('class')).toContain('MuiAlert-colorSuccess');
    expect(await buttons(firmwareDialog())).toEqual(['Close']);
    await expect.poll(() => fx.page.evaluate(() => (window as unknown as { droppedDone: number }).droppedDone)).toBe(1);
    await fx.page.getByTestId('connection-chips').getByText('KX71R V1.2.0').waitFor();
    expect(pageFaults(fx.consoleLines)).toEqual([]);
  });

  it('the image written but the tester gone: the backend’s last word stays', async () => {
    const { answered } = await startUpdate();
    // The tester never answers on its serial port again. (It keeps the port:
    // a freed pseudo-terminal may go to another program's tester.)
    expect(await fx.tester.send('silent on')).toBe('ok');
    await bootloaderAppears();
    const response = await answered;
    const answer = (await response.json()) as { ok: boolean; error: string };
    expect(answer.ok).toBe(false);
    expect(answer.error).toMatch(/^no KX71R device found \(/);

    const alert = firmwareDialog().getByRole('alert');
    const lastWord = `Flashed, but the device did not come back: ${answer.error}`;
    await expect.poll(() => alert.textContent(), { timeout: 60000 }).toBe(lastWord);
    expect(await alert.getAttribute('class')).toContain('MuiAlert-colorError');
    await expect.poll(() => buttons(firmwareDialog())).toEqual(['Close']);
    expect(await alert.textContent()).toBe(lastWord);
    expect(pageFaults(fx.consoleLines)).toEqual([]);
  });
});

describe('serial-access dialog', () => {
  fx.use();

  const COPY = 'sudo cp 70-kx71r.rules /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger';
  const GROUP = 'sudo usermod -aG dialout $USER';
  const RULE_FOR_UPDATES = 'Firmware updates need the udev rule; the dialout group covers only the serial port.';

  async function refuse(error: Record<string, unknown>) {
    await script('connect', (route) => fulfil(route, { ok: false, error }));
    await fx.page.getByRole('button', { name: 'Connect', exact: true }).click();
    await serialDialog().waitFor();
  }

  async function texts(): Promise<string[]> {
    return serialDialog()
      .locator('.MuiDialogContent-root p, .MuiDialogContent-root pre')
      .evaluateAll((els) => els.map((e) => `${e.tagName === 'PRE' ? '$ ' : ''}${e.textContent}`));
  }

  it('a refused port with and without a path, with the manual commands', async () => {
    await fx.openPage();
    await refuse({ can_fix: false, kind: 'permission', message: 'Permission denied', path: 'COM7' });
    expect(await texts()).toEqual([
      'The KX71R was found on COM7, but the system refused to open the port for your user account.',
      'On Linux, either install the udev rule shipped with the app (docs/udev/70-kx71r.rules in the sources, /usr/lib/udev/rules.d/ from the .deb package):',
      `$ ${COPY}`,
      'Or add your user to the dialout group and log out and back in:',
      `$ ${GROUP}`,
      RULE_FOR_UPDATES,
    ]);
    expect(await buttons(serialDialog())).toEqual(['Close']);
    // No notice: the dialog says it all.
    expect(await fx.page.getByTestId('notice').count()).toBe(0);
    await settled(fx.page, 600);
    await screenshot(fx.page, 'dark-serial-access-manual');

    // One click selects the whole command.
    await serialDialog().locator('pre').first().click();
    expect(await fx.page.evaluate(() => window.getSelection()?.toString())).toBe(COPY);

    await serialDialog().getByRole('button', { name: 'Close' }).click();
    await serialDialog().waitFor({ state: 'detached' });

    await refuse({ can_fix: false, kind: 'permission', message: 'Permission denied' });
    expect((await texts())[0]).toBe('The KX71R was found, but the system refused to open the port for your user account.');
    await fx.page.keyboard.press('Escape');
    await serialDialog().waitFor({ state: 'detached' });

    // Another kind of failure is a notice, not the dialog.
    await script('connect', (route) =>
      fulfil(route, { ok: false, error: { can_fix: false, kind: 'not_found', message: 'no KX71R tester found' } }),
    );
    await fx.page.getByRole('button', { name: 'Connect', exact: true }).click();
    await fx.page.getByTestId('notice').getByText('Connect: no KX71R tester found').waitFor();
    expect(await serialDialog().count()).toBe(0);
  });

  it('where the rule can be installed: the button, its busy state and its failure; light and dark', async () => {
    for (const mode of ['dark', 'light'] as const) {
      await fx.openPage({ theme: mode });
      await refuse({ can_fix: true, kind: 'permission', message: 'Permission denied', path: '/dev/ttyACM0' });
      expect(await texts()).toEqual([
        'The KX71R was found on /dev/ttyACM0, but the system refused to open the port for your user account.',
        'Install the KX71R udev rule to grant access permanently. An administrator password prompt will appear; the device becomes usable right away, no replug needed.',
        'Alternatively, add your user to the dialout group and log out and back in:',
        `$ ${GROUP}`,
        RULE_FOR_UPDATES,
      ]);
      expect(await buttons(serialDialog())).toEqual(['Close', 'Install udev rule']);
      await settled(fx.page, 600);
      await screenshot(fx.page, `${mode}-serial-access-installable`);

      let fail: () => void = () => {};
      await script('install_udev_rule', (route) => new Promise<void>((done) => {
        fail = () => void fulfil(route, { ok: false, error: 'pkexec: authentication dismissed' }).then(done);
      }));
      await serialDialog().getByRole('button', { name: 'Install udev rule' }).click();
      await serialDialog().getByRole('button', { name: 'Installing…' }).waitFor();
      expect(await buttons(serialDialog())).toEqual(['Close (disabled)', 'Installing… (disabled)']);
      await fx.page.keyboard.press('Escape');
      await fx.page.waitForTimeout(200);
      expect(await serialDialog().isVisible()).toBe(true);
      fail();
      const alert = serialDialog().getByRole('alert');
      await alert.getByText('pkexec: authentication dismissed').waitFor();
      expect(await buttons(serialDialog())).toEqual(['Close', 'Install udev rule']);
      await settled(fx.page, 600);
      await screenshot(fx.page, `${mode}-serial-access-failed`);

      // The backend's own answer, unscripted.
      await fx.page.unroute('**/invoke/install_udev_rule');
      await serialDialog().getByRole('button', { name: 'Install udev rule' }).click();
      await alert.getByText('installing a udev rule only makes sense on Linux').waitFor();
      expect(await buttons(serialDialog())).toEqual(['Close', 'Install udev rule']);
      await serialDialog().getByRole('button', { name: 'Close' }).click();
      await serialDialog().waitFor({ state: 'detached' });
      await fx.page.unrouteAll({ behavior: 'ignoreErrors' });
    }
  });
});
