// The firmware and serial-access dialogs in WebKitGTK (the window's engine)
// and in Chromium against the real backend behind the test host, with the
// simulated tester. What the backend cannot produce here is scripted:
// command answers in the page (an offered update, an update's answer, a
// refused port; scripted.ts), and fw-update events through the host's
// /test/emit route, which hands its body to the event streams exactly as
// written. Whole updates also run in the backend itself, with the host's
// simulated bootloader.
import { describe, expect, it } from 'vitest';
import {
  attributeOf,
  clickOn,
  count,
  ENGINES,
  settled,
  textOf,
  texts,
  waitForElement,
  waitForGone,
  type EnginePage,
  type Query,
} from './engine';
import { emitEvent, expectDialogStillOpen, screenshot, useBrowserFixture, type BrowserFixture } from './harness';
import { answerWith, firstAnswer, hold, release, unscript, watch, type Answer } from './scripted';

const v = (major: number, minor: number, patch: number) => ({ major, minor, patch });
const BUNDLED = v(1, 2, 0);
/** firmware_info's answer for a tester whose V1.1.9 can update itself to the carried firmware. */
const OFFER: Answer = { ok: true, value: { bundled: BUNDLED, current: v(1, 1, 9), update_available: true, can_self_update: true } };
const OFFER_TEXT =
  'A new firmware is available: V1.1.9 → V1.2.0. The update takes a few seconds over USB; the device restarts automatically.';

const FIRMWARE_DIALOG: Query = { css: '[role="dialog"]', name: 'Firmware update' };
const SERIAL_DIALOG: Query = { css: '[role="dialog"]', name: 'Serial port access needed' };
const body = (dialog: Query): Query => ({ within: dialog, css: '.MuiDialogContent-root' });
const alert = (dialog: Query, text?: string): Query => ({ within: dialog, css: '[role="alert"]', text });
const dialogButton = (dialog: Query, text: string): Query => ({ within: dialog, css: '.MuiDialogActions-root button', text });
const NOTICE: Query = { css: '[data-testid="notice"]' };
const CONNECT: Query = { within: '[data-testid="connection-toolbar"]', css: 'button', text: 'Connect' };
const DISCONNECT: Query = { within: '[data-testid="connection-toolbar"]', css: 'button', text: 'Disconnect' };
const chip = (text: string): Query => ({ within: '[data-testid="connection-chips"]', css: '.MuiChip-label', text });
const HELP: Query = { css: 'header button', text: 'Help' };
const UPDATE_ITEM: Query = { css: '[role="menuitem"]', text: 'Update device firmware…' };

/** The dialog's buttons, each as its text, "(disabled)" added when it is. */
function buttons(view: EnginePage, dialog: Query): Promise<string[]> {
  return view.evaluate(
    (d: Query) =>
      Array.from(window.__e2e.find(d)?.querySelectorAll('.MuiDialogActions-root button') ?? [], (b) =>
        `${b.textContent}${(b as HTMLButtonElement).disabled ? ' (disabled)' : ''}`,
      ),
    dialog,
  );
}

/** Waits until the dialog's buttons are `expected` (see buttons()). */
function buttonsShow(view: EnginePage, dialog: Query, expected: string[]): Promise<unknown> {
  return view.waitFor(
    (a: { dialog: Query; expected: string[] }) =>
      JSON.stringify(
        Array.from(window.__e2e.find(a.dialog)?.querySelectorAll('.MuiDialogActions-root button') ?? [], (b) =>
          `${b.textContent}${(b as HTMLButtonElement).disabled ? ' (disabled)' : ''}`,
        ),
      ) === JSON.stringify(a.expected),
    { dialog, expected },
  );
}

async function openFirmwareDialog(view: EnginePage) {
  await clickOn(view, HELP);
  await clickOn(view, UPDATE_ITEM);
  await waitForElement(view, FIRMWARE_DIALOG);
}

async function closeFirmwareDialog(view: EnginePage) {
  await clickOn(view, { within: FIRMWARE_DIALOG, css: 'button', textMatches: '^(Cancel|Close)$' });
  await waitForGone(view, FIRMWARE_DIALOG);
}

/** The text of the updating row, the bar's value (null when indeterminate) and the caption. */
function progressShown(view: EnginePage) {
  return view.evaluate((dialog: Query) => {
    const content = window.__e2e.find(dialog)!.querySelector('.MuiDialogContent-root')!;
    return {
      text: content.querySelector('p')?.textContent ?? null,
      value: content.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow') ?? null,
      caption: content.querySelector('.MuiTypography-caption')?.textContent ?? null,
    };
  }, FIRMWARE_DIALOG);
}

/**
 * Presses Escape and clicks outside the dialog, and checks, once the page has
 * handled both, that the dialog stays open (not fading out).
 */
async function dialogStaysOpen(view: EnginePage, dialog: Query) {
  await view.press('Escape');
  await view.click(5, 5);
  await expectDialogStillOpen(view, dialog);
}

/** Sends one event to the page through the host, the body exactly as given. */
const emit = (fx: BrowserFixture, event: string, bodyText: string) => emitEvent(fx.host.url, event, bodyText);

/**
 * Waits until the page has handled every event sent so far: it lists an
 * insert sent after them (the events reach it in order).
 */
async function handledSoFar(fx: BrowserFixture) {
  const events = () =>
    fx.view.evaluate(() => {
      const tab = Array.from(document.querySelectorAll('[role="tab"]')).find((t) => t.textContent?.startsWith('Events ('));
      return Number(/\((\d+)\)/.exec(tab?.textContent ?? '')?.[1]);
    });
  const before = await events();
  await emit(fx, 'device-event', '{"kind":"insert"}');
  await waitForElement(fx.view, { css: '[role="tab"]', text: `Events (${before + 1})` });
}

describe.each(ENGINES)('%s', (engine) => {
  describe('firmware dialog', () => {
    const fx = useBrowserFixture({ engine });

    it('is offered only while connected and shows every status row with its buttons', async () => {
      const view = fx.view;
      await fx.openPage();
      await clickOn(view, HELP);
      await waitForElement(view, UPDATE_ITEM);
      expect(await attributeOf(view, UPDATE_ITEM, 'aria-disabled')).toBe('true');
      await view.press('Escape');
      await waitForGone(view, { css: '[role="menu"]' });
      await fx.connect();

      // The backend's own answer for the simulated tester: carried 1.2.0, tester 1.2.0.
      await openFirmwareDialog(view);
      await waitForElement(view, { ...body(FIRMWARE_DIALOG), text: 'Firmware is up to date (V1.2.0).' });
      expect(await buttons(view, FIRMWARE_DIALOG)).toEqual(['Cancel']);
      await closeFirmwareDialog(view);

      const rows: [string, Answer, string, string[]][] = [
        [
          'too old',
          { ok: true, value: { bundled: BUNDLED, current: v(1, 1, 3), update_available: true, can_self_update: false } },
          'This device (firmware V1.1.3) predates USB firmware updates and cannot be updated in the field. Please contact Tessolux for a free update.',
          ['Contact Tessolux', 'Cancel'],
        ],
        ['offer', OFFER, OFFER_TEXT, ['Cancel', 'Update firmware']],
        [
          'no current',
          { ok: true, value: { bundled: BUNDLED, update_available: false, can_self_update: true } },
          'Connect a device to check its firmware.',
          ['Cancel'],
        ],
      ];
      for (const [name, answer, text, expected] of rows) {
        await answerWith(view, 'firmware_info', answer);
        await openFirmwareDialog(view);
        await waitForElement(view, { ...body(FIRMWARE_DIALOG), text });
        expect(await buttons(view, FIRMWARE_DIALOG), name).toEqual(expected);
        if (name === 'offer') {
          expect(await texts(view, { within: body(FIRMWARE_DIALOG), css: 'strong' })).toEqual(['V1.1.9', 'V1.2.0']);
        }
        if (name === 'too old') {
          await clickOn(view, dialogButton(FIRMWARE_DIALOG, 'Contact Tessolux'));
          await expect
            .poll(async () => (await view.consoleLines()).some((l) => l.includes('[shell opener] https://www.tessolux.com/contact/')))
            .toBe(true);
        }
        await closeFirmwareDialog(view);
      }

      // A failed firmware_info leaves the store's null: the checking text.
      // The connection ends first, so that no earlier answer stands.
      await clickOn(view, DISCONNECT);
      await waitForElement(view, chip('Disconnected'));
      await answerWith(view, 'firmware_info', { ok: false, error: 'device is not connected' });
      await fx.connect();
      await openFirmwareDialog(view);
      expect(await textOf(view, body(FIRMWARE_DIALOG))).toBe('Checking firmware version…');
      expect(await buttons(view, FIRMWARE_DIALOG)).toEqual(['Cancel']);
    });

    it('shows an update from the click to done, with the percent rounded halves upward', async () => {
      const view = fx.view;
      await fx.openConnected();
      await answerWith(view, 'firmware_info', OFFER);
      // The command waits until the test answers it, as the real one waits for the bootloader.
      await hold(view, 'update_firmware');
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

      await openFirmwareDialog(view);
      await clickOn(view, dialogButton(FIRMWARE_DIALOG, 'Update firmware'));
      await waitForElement(view, { within: body(FIRMWARE_DIALOG), css: 'p', text: 'Updating… Do not unplug the device.' });
      expect(await progressShown(view)).toEqual({ text: 'Updating… Do not unplug the device.', value: null, caption: null });
      expect(await buttons(view, FIRMWARE_DIALOG)).toEqual(['Cancel (disabled)']);
      await dialogStaysOpen(view, FIRMWARE_DIALOG);

      await emit(fx, 'fw-update', '{"phase":"entering","message":"Rebooting into update mode…"}');
      await waitForElement(view, { within: body(FIRMWARE_DIALOG), css: 'p', text: 'Rebooting into update mode… Do not unplug the device.' });
      expect((await progressShown(view)).value).toBeNull();

      await emit(fx, 'fw-update', '{"phase":"flashing","progress":0.0,"message":"Writing firmware…"}');
      await waitForElement(view, { within: body(FIRMWARE_DIALOG), css: 'p', text: 'Writing firmware… Do not unplug the device.' });
      expect(await progressShown(view)).toEqual({ text: 'Writing firmware… Do not unplug the device.', value: '0', caption: '0%' });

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
        await emit(fx, 'fw-update', `{"phase":"flashing","progress":${progress}}`);
        await handledSoFar(fx);
        expect(await progressShown(view), progress).toEqual({
          text: 'Updating… Do not unplug the device.',
          value: shown.slice(0, -1),
          caption: shown,
        });
        // The bar's fill is the percent.
        const fill = await view.evaluate(
          (d: Query) => (window.__e2e.find(d)!.querySelector('.MuiLinearProgress-bar') as HTMLElement).style.transform,
          FIRMWARE_DIALOG,
        );
        expect(fill, progress).toBe(`translateX(${Number(shown.slice(0, -1)) - 100}%)`);
        if (progress === '0.5') {
          await settled(view);
          await screenshot(view, 'dark-fw-1-flashing');
        }
      }
      expect(rawText).toContain('"payload":{"phase":"flashing","progress":0.004999999888241291}}');
      expect(rawText).toContain('"payload":{"phase":"flashing","progress":0.0,"message":"Writing firmware…"}}');

      await emit(fx, 'fw-update', '{"phase":"verifying","message":"Waiting for the device to restart…"}');
      await waitForElement(view, { within: body(FIRMWARE_DIALOG), css: 'p', text: 'Waiting for the device to restart… Do not unplug the device.' });
      expect((await progressShown(view)).caption).toBeNull();
      expect((await progressShown(view)).value).toBeNull();

      await emit(fx, 'fw-update', '{"phase":"done","message":"Updated to firmware V1.2.0."}');
      await release(view, 'update_firmware', { ok: true, value: BUNDLED });
      await waitForElement(view, alert(FIRMWARE_DIALOG, 'Updated to firmware V1.2.0.'));
      expect(await attributeOf(view, alert(FIRMWARE_DIALOG), 'class')).toContain('MuiAlert-colorSuccess');
      await buttonsShow(view, FIRMWARE_DIALOG, ['Close']);
      await settled(view);
      await screenshot(view, 'dark-fw-2-done');
      await closeFirmwareDialog(view);
      void rawReader.cancel();
    });

    it('shows failures: a refusal keeps the retry, a failed flash that ends the connection does not', async () => {
      const view = fx.view;
      await fx.openConnected();
      await answerWith(view, 'firmware_info', OFFER);
      await answerWith(view, 'update_firmware', { ok: false, error: 'device is not connected' });
      await openFirmwareDialog(view);
      await clickOn(view, dialogButton(FIRMWARE_DIALOG, 'Update firmware'));
      await waitForElement(view, alert(FIRMWARE_DIALOG, 'device is not connected The device stays in update mode and can be retried.'));
      expect(await attributeOf(view, alert(FIRMWARE_DIALOG), 'class')).toContain('MuiAlert-colorError');
      expect(await buttons(view, FIRMWARE_DIALOG)).toEqual(['Close', 'Retry']);

      // Records without a message use the dialog's own words.
      await emit(fx, 'fw-update', '{"phase":"done"}');
      await waitForElement(view, alert(FIRMWARE_DIALOG, 'Firmware updated.'));
      expect(await buttons(view, FIRMWARE_DIALOG)).toEqual(['Close']);
      await emit(fx, 'fw-update', '{"phase":"verifying"}');
      await waitForElement(view, { within: body(FIRMWARE_DIALOG), css: 'p', text: 'Updating… Do not unplug the device.' });
      await emit(fx, 'fw-update', '{"phase":"error"}');
      await waitForElement(view, alert(FIRMWARE_DIALOG, 'The update failed. The device stays in update mode and can be retried.'));
      expect(await buttons(view, FIRMWARE_DIALOG)).toEqual(['Close', 'Retry']);
      await settled(view);
      await screenshot(view, 'dark-fw-3-failed');

      // Flashing fails: the error event, then the end of the connection.
      await emit(fx, 'fw-update', '{"phase":"error","message":"flash erase failed: status 5"}');
      await emit(fx, 'connection-state', '{"state":"disconnected"}');
      await waitForElement(view, alert(FIRMWARE_DIALOG, 'flash erase failed: status 5 The device stays in update mode and can be retried.'));
      await buttonsShow(view, FIRMWARE_DIALOG, ['Close']);
    });

    it('in light and dark: the offer, the flashing and the failure with their texts and buttons, and their screenshots', async () => {
      const view = fx.view;
      const ispTimeout = 'timed out waiting for the ISP bootloader (1FC9:0021): cannot open ISP device: No such device';
      for (const mode of ['light', 'dark'] as const) {
        // A load of its own: what was scripted before is gone.
        await fx.openConnected({ theme: mode });
        // The theme switch offers the other theme: the pictures are taken in this one.
        await waitForElement(view, { css: `button[aria-label="Switch to ${mode === 'light' ? 'dark' : 'light'} mode"]` });
        await answerWith(view, 'firmware_info', OFFER);
        await openFirmwareDialog(view);
        await waitForElement(view, { within: FIRMWARE_DIALOG, css: 'h2', text: 'Firmware update' });
        await waitForElement(view, { ...body(FIRMWARE_DIALOG), text: OFFER_TEXT });
        expect(await buttons(view, FIRMWARE_DIALOG), mode).toEqual(['Cancel', 'Update firmware']);
        await settled(view);
        await screenshot(view, `${mode}-fw-offer`);

        await hold(view, 'update_firmware');
        await clickOn(view, dialogButton(FIRMWARE_DIALOG, 'Update firmware'));
        await emit(fx, 'fw-update', '{"phase":"flashing","progress":0.42}');
        await waitForElement(view, { within: body(FIRMWARE_DIALOG), css: '.MuiTypography-caption', text: '42%' });
        await waitForElement(view, { within: FIRMWARE_DIALOG, css: '[role="progressbar"]' });
        expect(await progressShown(view), mode).toEqual({ text: 'Updating… Do not unplug the device.', value: '42', caption: '42%' });
        expect(await buttons(view, FIRMWARE_DIALOG), mode).toEqual(['Cancel (disabled)']);
        await settled(view);
        await screenshot(view, `${mode}-fw-flashing`);

        await emit(fx, 'fw-update', JSON.stringify({ phase: 'error', message: ispTimeout }));
        await waitForElement(view, alert(FIRMWARE_DIALOG, `${ispTimeout} The device stays in update mode and can be retried.`));
        expect(await attributeOf(view, alert(FIRMWARE_DIALOG), 'class'), mode).toContain('MuiAlert-colorError');
        expect(await buttons(view, FIRMWARE_DIALOG), mode).toEqual(['Close', 'Retry']);
        await settled(view);
        await screenshot(view, `${mode}-fw-failed`);

        await closeFirmwareDialog(view);
        await clickOn(view, DISCONNECT);
        await waitForElement(view, chip('Disconnected'));
      }
    });
  });

  describe('firmware update with the backend’s own events', () => {
    // The real update runs: the simulated tester confirms the reboot request,
    // the test makes its bootloader appear, the backend writes the image and
    // waits for the tester. Only firmware_info is scripted (the backend offers
    // no update for the simulated tester's firmware).
    const fx = useBrowserFixture({ engine, host: { args: ['--simulated-bootloader'] } });

    async function startUpdate(view: EnginePage) {
      await fx.openConnected();
      await answerWith(view, 'firmware_info', OFFER);
      await watch(view, 'update_firmware');
      await openFirmwareDialog(view);
      await clickOn(view, dialogButton(FIRMWARE_DIALOG, 'Update firmware'));
      // From here on the backend waits for the bootloader.
      await waitForElement(view, { within: body(FIRMWARE_DIALOG), css: 'p', text: 'Writing firmware… Do not unplug the device.' });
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
      const view = fx.view;
      // The page's event stream loses the "done" event on its way.
      await view.addInitScript(() => {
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
      await startUpdate(view);
      await bootloaderAppears();
      expect(await firstAnswer(view, 'update_firmware', 110000)).toEqual({ ok: true, value: BUNDLED });

      await waitForElement(view, alert(FIRMWARE_DIALOG, 'Updated to firmware V1.2.0.'), { timeoutMs: 60000 });
      expect(await attributeOf(view, alert(FIRMWARE_DIALOG), 'class')).toContain('MuiAlert-colorSuccess');
      expect(await buttons(view, FIRMWARE_DIALOG)).toEqual(['Close']);
      await view.waitFor(() => (window as unknown as { droppedDone: number }).droppedDone === 1);
      await waitForElement(view, chip('KX71R V1.2.0'));
    });

    it('the image written but the tester gone: the backend’s last word stays', async () => {
      const view = fx.view;
      await startUpdate(view);
      // The tester never answers on its serial port again. (It keeps the port:
      // a freed pseudo-terminal may go to another program's tester.)
      expect(await fx.tester.send('silent on')).toBe('ok');
      await bootloaderAppears();
      const answer = (await firstAnswer(view, 'update_firmware', 110000)) as { ok: boolean; error: string };
      expect(answer.ok).toBe(false);
      expect(answer.error).toMatch(/^no KX71R device found \(/);

      const lastWord = `Flashed, but the device did not come back: ${answer.error}`;
      await waitForElement(view, alert(FIRMWARE_DIALOG, lastWord), { timeoutMs: 60000 });
      expect(await attributeOf(view, alert(FIRMWARE_DIALOG), 'class')).toContain('MuiAlert-colorError');
      await buttonsShow(view, FIRMWARE_DIALOG, ['Close']);
      expect(await textOf(view, alert(FIRMWARE_DIALOG))).toBe(lastWord);
    });
  });

  describe('serial-access dialog', () => {
    const fx = useBrowserFixture({ engine });

    const COPY = 'sudo cp 70-kx71r.rules /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger';
    const GROUP = 'sudo usermod -aG dialout $USER';
    const RULE_FOR_UPDATES = 'Firmware updates need the udev rule; the dialout group covers only the serial port.';

    async function refuse(view: EnginePage, error: Record<string, unknown>) {
      await answerWith(view, 'connect', { ok: false, error });
      await clickOn(view, CONNECT);
      await waitForElement(view, SERIAL_DIALOG);
    }

    function paragraphs(view: EnginePage): Promise<string[]> {
      return view.evaluate((d: Query) =>
        Array.from(window.__e2e.find(d)!.querySelectorAll('.MuiDialogContent-root p, .MuiDialogContent-root pre'), (e) =>
          `${e.tagName === 'PRE' ? '$ ' : ''}${e.textContent}`,
        ),
      SERIAL_DIALOG);
    }

    it('a refused port with and without a path, with the manual commands', async () => {
      const view = fx.view;
      await fx.openPage();
      await refuse(view, { can_fix: false, kind: 'permission', message: 'Permission denied', path: 'COM7' });
      expect(await paragraphs(view)).toEqual([
        'The KX71R was found on COM7, but the system refused to open the port for your user account.',
        'On Linux, either install the udev rule shipped with the app (docs/udev/70-kx71r.rules in the sources, /usr/lib/udev/rules.d/ from the .deb package):',
        `$ ${COPY}`,
        'Or add your user to the dialout group and log out and back in:',
        `$ ${GROUP}`,
        RULE_FOR_UPDATES,
      ]);
      expect(await buttons(view, SERIAL_DIALOG)).toEqual(['Close']);
      // No notice: the dialog says it all.
      expect(await count(view, NOTICE)).toBe(0);
      await settled(view);
      await screenshot(view, 'dark-serial-access-manual');

      await clickOn(view, dialogButton(SERIAL_DIALOG, 'Close'));
      await waitForGone(view, SERIAL_DIALOG);

      await refuse(view, { can_fix: false, kind: 'permission', message: 'Permission denied' });
      expect((await paragraphs(view))[0]).toBe('The KX71R was found, but the system refused to open the port for your user account.');
      await view.press('Escape');
      await waitForGone(view, SERIAL_DIALOG);

      // Another kind of failure is a notice, not the dialog.
      await answerWith(view, 'connect', { ok: false, error: { can_fix: false, kind: 'not_found', message: 'no KX71R tester found' } });
      await clickOn(view, CONNECT);
      await waitForElement(view, { ...NOTICE, text: 'Connect: no KX71R tester found' });
      expect(await count(view, SERIAL_DIALOG)).toBe(0);
    });

    // In WebKitGTK an overlay scroll bar lay over the overflowing command's lower two thirds and took the click.
    it('one click on a command selects it whole', async () => {
      const view = fx.view;
      await fx.openPage();
      await refuse(view, { can_fix: false, kind: 'permission', message: 'Permission denied', path: 'COM7' });
      await clickOn(view, { within: SERIAL_DIALOG, css: 'pre' });
      expect(await view.evaluate(() => window.getSelection()?.toString())).toBe(COPY);
    });

    it('where the rule can be installed: the button, its busy state and its failure; light and dark', async () => {
      const view = fx.view;
      for (const mode of ['dark', 'light'] as const) {
        // A load of its own: what was scripted before is gone.
        await fx.openPage({ theme: mode });
        await refuse(view, { can_fix: true, kind: 'permission', message: 'Permission denied', path: '/dev/ttyACM0' });
        expect(await paragraphs(view)).toEqual([
          'The KX71R was found on /dev/ttyACM0, but the system refused to open the port for your user account.',
          'Install the KX71R udev rule to grant access permanently. An administrator password prompt will appear; the device becomes usable right away, no replug needed.',
          'Alternatively, add your user to the dialout group and log out and back in:',
          `$ ${GROUP}`,
          RULE_FOR_UPDATES,
        ]);
        expect(await buttons(view, SERIAL_DIALOG)).toEqual(['Close', 'Install udev rule']);
        await settled(view);
        await screenshot(view, `${mode}-serial-access-installable`);

        await hold(view, 'install_udev_rule');
        await clickOn(view, dialogButton(SERIAL_DIALOG, 'Install udev rule'));
        await waitForElement(view, dialogButton(SERIAL_DIALOG, 'Installing…'));
        expect(await buttons(view, SERIAL_DIALOG)).toEqual(['Close (disabled)', 'Installing… (disabled)']);
        await dialogStaysOpen(view, SERIAL_DIALOG);
        await release(view, 'install_udev_rule', { ok: false, error: 'pkexec: authentication dismissed' });
        await waitForElement(view, alert(SERIAL_DIALOG, 'pkexec: authentication dismissed'));
        await buttonsShow(view, SERIAL_DIALOG, ['Close', 'Install udev rule']);
        await settled(view);
        await screenshot(view, `${mode}-serial-access-failed`);

        // The backend's own answer, unscripted.
        await unscript(view, 'install_udev_rule');
        await clickOn(view, dialogButton(SERIAL_DIALOG, 'Install udev rule'));
        await waitForElement(view, alert(SERIAL_DIALOG, 'installing a udev rule only makes sense on Linux'));
        await buttonsShow(view, SERIAL_DIALOG, ['Close', 'Install udev rule']);
        await clickOn(view, dialogButton(SERIAL_DIALOG, 'Close'));
        await waitForGone(view, SERIAL_DIALOG);
      }
    });
  });
});
