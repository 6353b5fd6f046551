// The production page in Chromium against the real backend behind the test
// host, with the simulated tester attached: what a person can do with it.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { BrowserFixture, emitEvent, pageFaults, screenshot, settled, watchEvents } from './harness';

const TEST_SAVE_PATH_PROPERTY = '__KX71R_TEST_SAVE_PATH__';

const fx = new BrowserFixture();

const notice = () => fx.page.getByTestId('notice');

/** From now on, every text the notice shows is kept, in order, for shownNotices(). */
async function recordNotices() {
  await fx.page.evaluate(() => {
    const w = window as unknown as { shownNotices: string[] };
    w.shownNotices = [];
    new MutationObserver(() => {
      const text = document.querySelector('[data-testid="notice"]')?.textContent;
      if (text && text !== w.shownNotices.at(-1)) w.shownNotices.push(text);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
}
const shownNotices = () => fx.page.evaluate(() => (window as unknown as { shownNotices: string[] }).shownNotices);
const chips = () => fx.page.getByTestId('connection-chips');
const panelButton = (name: string) => fx.page.getByTestId('command-panel').getByRole('button', { name, exact: true });
const pinState = (i: number) => fx.page.locator(`[data-pin="${i}"]`).getAttribute('data-state');

/** Connects to the simulated tester and waits until no command runs. */
async function connectToTester() {
  await fx.connect();
  await fx.waitIdle();
}

/** Runs a static scan and waits for its four rows in the results table. */
async function staticScan() {
  await panelButton('Static scan').click();
  await fx.page.locator('[data-testid="results-table"] [data-source="static"]').nth(3).waitFor();
}

async function showTab(name: 'Events' | 'Raw frames') {
  await fx.page.getByRole('tab', { name: new RegExp(`^${name} \\(`) }).click();
}

describe('with the simulated tester', () => {
  fx.use();

  it('connects to the chosen tester port: chips, notice, enabled buttons, About', async () => {
    await fx.openPage();
    for (const name of ['Ping (ID)', 'Static scan', 'Stop (IDLE)']) {
      expect(await panelButton(name).isDisabled(), name).toBe(true);
    }
    await fx.page.getByText('Connect a device to enable commands.').waitFor();

    await connectToTester();
    expect(await notice().textContent()).toBe(`Connected to ${fx.tester.path} (firmware V1.2.0)`);
    // The test host lists its testers without a serial number: two chips.
    expect(await chips().locator('.MuiChip-root').allTextContents()).toEqual(['KX71R V1.2.0', fx.tester.path]);
    for (const name of ['Ping (ID)', 'Send config', 'Detect insert', 'Detect remove', 'Static scan', 'Mechanical buttons', 'Error', 'OK', 'Stop (IDLE)']) {
      expect(await panelButton(name).isEnabled(), name).toBe(true);
    }
    expect(await fx.page.getByText('Connect a device to enable commands.').count()).toBe(0);
    expect(await fx.page.getByRole('combobox', { name: 'Port' }).getAttribute('aria-disabled')).toBe('true');
    expect(await fx.page.getByRole('button', { name: 'Disconnect' }).isEnabled()).toBe(true);

    await fx.page.getByRole('button', { name: 'Help' }).click();
    await fx.page.getByRole('menuitem', { name: 'About' }).click();
    await fx.page.getByText(`Device firmware V1.2.0 on ${fx.tester.path}`).waitFor();
    await fx.page.getByRole('button', { name: 'OK' }).click();

    // A reload finds the connection through get_connection.
    await fx.page.reload();
    await chips().getByText('KX71R V1.2.0').waitFor();
    expect(pageFaults(fx.consoleLines)).toEqual([]);
  });

  it('a static scan colours the connector, fills the table and lists its events', async () => {
    await fx.openPage();
    await connectToTester();
    await staticScan();

    expect(await Promise.all([0, 5, 1, 2, 7, 8, 23, 24, 3].map(pinState))).toEqual([
      'LED_A', 'LED_C', 'SHORT', 'SHORT', 'COM', 'LED_AC', 'NOT_CONNECTED', 'NOT_CONNECTED', 'NOT_CONNECTED',
    ]);
    expect(await fx.page.locator('[data-pin="0"] circle').getAttribute('fill')).toBe('#72FF54');
    expect(await fx.page.locator('[data-pin="7"] circle').getAttribute('fill')).toBe('#54B4FF');
    expect(await fx.page.locator('line[data-link]').evaluateAll((ls) => ls.map((l) => l.getAttribute('data-link')))).toEqual([
      '0-5', '1-2', '7-8', '24-23',
    ]);
    const rows = await fx.page.locator('[data-testid="results-table"] tbody tr').evaluateAll((trs) =>
      trs.map((tr) => Array.from(tr.querySelectorAll('td')).map((td) => td.textContent)),
    );
    expect(rows).toEqual([
      ['static', '0', 'LED_A', '5', 'LED_C', '1900', '-1120'],
      ['static', '1', 'SHORT', '2', 'SHORT', '0', '0'],
      ['static', '7', 'COM', '8', 'LED_AC', '1800', '-1800'],
      ['static', '24', 'NOT_CONNECTED', '23', 'NOT_CONNECTED', '2540', '-2560'],
    ]);

    const list = fx.page.getByTestId('event-list');
    await list.getByText('ON_STATIC_MES').waitFor();
    expect(await list.locator('[data-event-kind]').evaluateAll((rs) => rs.map((r) => r.getAttribute('data-event-kind')))).toEqual([
      'ack',
      'static_measure',
    ]);
    await list.getByText('ACK MES_STATIC').waitFor();
    await list.getByText('0:LED_A ↔ 5:LED_C (1900/-1120 mV); 1:SHORT ↔ 2:SHORT (0/0 mV)', { exact: false }).waitFor();
    await fx.page.getByRole('tab', { name: 'Events (2)' }).waitFor();
  });

  it('the keyboard reaches the pins, each named with its state as its tooltip reads', async () => {
    await fx.openPage();
    await connectToTester();
    await staticScan();
    const scanned: Record<number, string> = { 0: 'LED_A', 1: 'SHORT', 2: 'SHORT', 5: 'LED_C', 7: 'COM', 8: 'LED_AC' };
    const name = (i: number) => `Index ${i} · DB25 pin ${i + 1} · ${scanned[i] ?? 'NOT_CONNECTED'}`;

    // What a screen reader is given: the picture as a named group and every
    // pin in it as an image with its name, none hidden inside an image.
    const cdp = await fx.browser.context.newCDPSession(fx.page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const exposed = nodes.filter((n) => !n.ignored).map((n) => `${String(n.role?.value)}: ${String(n.name?.value)}`);
    expect(exposed).toContain('group: DB25 connector');
    expect(exposed.filter((e) => e.includes(' · DB25 pin '))).toEqual(Array.from({ length: 25 }, (_, i) => `image: ${name(i)}`));
    await cdp.detach();

    // From the top of the page, Tab until a pin holds the focus: the first one.
    const focusedPin = () => fx.page.evaluate(() => document.activeElement?.getAttribute('data-pin') ?? null);
    await fx.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    let presses = 0;
    while ((await focusedPin()) === null) {
      expect(++presses, 'Tab presses before the first pin').toBeLessThan(200);
      await fx.page.keyboard.press('Tab');
    }
    expect(await focusedPin()).toBe('0');
    for (const i of [0, 1]) {
      if (i > 0) await fx.page.keyboard.press('Tab');
      expect(await focusedPin()).toBe(String(i));
      const pin = fx.page.getByRole('img', { name: name(i), exact: true });
      expect(await pin.evaluate((e) => e === document.activeElement)).toBe(true);
      await fx.page.getByRole('tooltip').filter({ hasText: name(i) }).waitFor();
      expect(await pin.evaluate((e) => [getComputedStyle(e).outlineStyle, getComputedStyle(e).outlineWidth])).toEqual(['solid', '2px']);
    }
    expect(pageFaults(fx.consoleLines)).toEqual([]);
  });

  it('mechanical and capacitive results merge; a new static scan clears them', async () => {
    await fx.openPage();
    await connectToTester();
    await staticScan();

    await panelButton('Mechanical buttons').click();
    await fx.page.locator('[data-source="mech"]').nth(1).waitFor();
    expect(await Promise.all([3, 4, 9].map(pinState))).toEqual(['COM', 'BUT1', 'BUT0']);
    // The released button (3, 9) draws no line; the pressed one does.
    expect(await fx.page.locator('line[data-link]').evaluateAll((ls) => ls.map((l) => l.getAttribute('data-link')))).toEqual([
      '0-5', '1-2', '7-8', '24-23', '3-4',
    ]);

    // The same pairs again merge into the same two rows. The tab shows four
    // events (two acks, two measures) before the tester's own report, five after.
    await fx.page.getByRole('tab', { name: /^Events \(4\)/ }).waitFor();
    await fx.tester.send('mech');
    await fx.page.getByRole('tab', { name: /^Events \(5\)/ }).waitFor();
    expect(await fx.page.locator('[data-source="mech"]').count()).toBe(2);

    // Capacitive: odd pins answer TCH1, even TCH0. Pin 7 is a static pin and
    // keeps its state; pin 4 loses its pressed button to the touch result.
    for (const i of [4, 7, 9, 10]) await fx.page.locator(`[data-cap-pin="${i}"]`).click();
    await fx.page.getByText('Capacitive pins (4)').waitFor();
    await panelButton('Capacitive buttons').click();
    await fx.page.locator('[data-source="touch"]').nth(3).waitFor();
    expect(await Promise.all([4, 7, 9, 10].map(pinState))).toEqual(['TCH0', 'COM', 'TCH1', 'TCH0']);

    await fx.page.getByTestId('cap-pins').getByRole('button', { name: 'none' }).click();
    for (const i of [9, 11]) await fx.page.locator(`[data-cap-pin="${i}"]`).click();
    await panelButton('Capacitive buttons').click();
    await fx.page.locator('[data-source="touch"]').nth(4).waitFor();
    const touch = await fx.page.locator('[data-source="touch"]').evaluateAll((trs) =>
      trs.map((tr) => Array.from(tr.querySelectorAll('td')).map((td) => td.textContent).slice(1, 3).join(':')),
    );
    expect(touch).toEqual(['4:TCH0', '7:TCH1', '9:TCH1', '10:TCH0', '11:TCH1']);

    await panelButton('Static scan').click();
    // The scan clears the results at once; its own result comes a moment later.
    await fx.page.waitForFunction(
      () =>
        document.querySelectorAll('[data-source="mech"], [data-source="touch"]').length === 0 &&
        document.querySelectorAll('[data-source="static"]').length === 4,
    );
    expect(await pinState(4)).toBe('NOT_CONNECTED');
  });

  it('an insert from the tester appears in the event list', async () => {
    await fx.openPage();
    await connectToTester();
    await fx.tester.send('insert');
    const row = fx.page.getByTestId('event-list').locator('[data-event-kind="insert"]');
    await row.waitFor();
    expect(await row.textContent()).toMatch(/^\d\d:\d\d:\d\d\.\d{3}ON_INSERTKeypad inserted$/);
  });

  it('ping shows the firmware; a command the tester ignores shows the error under its label', async () => {
    await fx.openPage();
    await connectToTester();
    await panelButton('Ping (ID)').click();
    await fx.page.getByTestId('notice').getByText('Pong: firmware V1.2.0').waitFor();

    expect(await fx.tester.send('silent on')).toBe('ok');
    await panelButton('Detect insert').click();
    // While the request waits, every command but Stop is locked.
    expect(await panelButton('Static scan').isDisabled()).toBe(true);
    expect(await panelButton('Stop (IDLE)').isEnabled()).toBe(true);
    await fx.page
      .getByTestId('notice')
      .getByText('DETECT_INSERT: no acknowledge for DetectInsert within timeout (device busy? send IDLE)')
      .waitFor();
    await fx.waitIdle();
  });

  it('unplugging the tester warns and locks the buttons', async () => {
    await fx.openPage();
    await connectToTester();
    expect(await fx.tester.send('hangup')).toBe('ok');
    await chips().getByText('Disconnected', { exact: true }).waitFor();
    expect(await notice().textContent()).toMatch(/^Disconnected: .+/);
    expect(await notice().getAttribute('class')).toMatch(/MuiAlert-colorWarning.*MuiAlert-filled/);
    for (const name of ['Ping (ID)', 'Static scan', 'Stop (IDLE)']) {
      expect(await panelButton(name).isDisabled(), name).toBe(true);
    }
    await fx.page.getByRole('button', { name: 'Connect', exact: true }).waitFor();
    await fx.page.getByText('Connect a device to enable commands.').waitFor();
  });

  it('the raw-frame log shows both directions with their decoded lines', async () => {
    await fx.openPage();
    await connectToTester();
    await panelButton('Stop (IDLE)').click();
    await showTab('Raw frames');
    const list = fx.page.getByTestId('raw-frame-list');
    await list.getByText('55 00 04 FF 01 0E D1').waitFor();
    const rows = await list.locator('[data-dir]').evaluateAll((ds) => ds.map((d) => [d.getAttribute('data-dir'), d.textContent]));
    // The identify exchange of connect, then IDLE and its confirmation.
    expect(rows.map(([dir]) => dir)).toEqual(['tx', 'rx', 'tx', 'rx']);
    const [idleTx, idleRx] = rows.slice(2).map(([, text]) => text!);
    expect(idleTx).toMatch(/^\d\d:\d\d:\d\d\.\d{3} => 55 00 04 FF 01 0E D1/);
    expect(idleRx).toMatch(/^\d\d:\d\d:\d\d\.\d{3} <= 55 00 04 FF 02 /);
    expect(await list.locator('[data-dir] [data-decoded]').count()).toBe(4);
    expect(await fx.page.getByTestId('raw-count').textContent()).toBe('(4)');

    await fx.page.getByRole('button', { name: 'Clear log' }).click();
    await list.getByText('No traffic yet.').waitFor();
    expect(await fx.page.getByRole('button', { name: 'Save log…' }).isDisabled()).toBe(true);
  });

  it('saves the log to the chosen path, byte for byte', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'vedo-ui-save-'));
    try {
      const path = join(dir, 'frames.txt');
      await fx.page.addInitScript(([prop, p]) => ((window as unknown as Record<string, unknown>)[prop] = p), [TEST_SAVE_PATH_PROPERTY, path] as const);
      const witness = await watchEvents(fx.host.url);
      await fx.openPage();

      // Nothing yet: the File menu says so and opens no dialog.
      await fx.page.getByRole('button', { name: 'File' }).click();
      await fx.page.getByRole('menuitem', { name: 'Save log…' }).click();
      await notice().getByText('Nothing to save').waitFor();

      await connectToTester();
      await panelButton('Static scan').click();
      await fx.page.getByRole('tab', { name: 'Events (2)' }).waitFor();
      await fx.page.getByRole('tab', { name: 'Raw frames (5)' }).waitFor();
      witness.close();

      await fx.page.getByRole('button', { name: 'File' }).click();
      await fx.page.getByRole('menuitem', { name: 'Save log…' }).click();
      await fx.waitIdle();
      await expect.poll(() => readFileSync(path, 'utf8').length, { timeout: 10000 }).toBeGreaterThan(0);

      const time = new Intl.DateTimeFormat('en-GB', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23', timeZone: 'UTC' });
      const frames = witness.events.filter((e) => e.event === 'raw-frame').map((e) => e.payload as { dir: string; ts: number; hex: string; decoded: string });
      expect(frames).toHaveLength(5);
      const expected = frames
        .map((f) => `${time.format(f.ts)}.${String(f.ts % 1000).padStart(3, '0')} ${f.dir === 'tx' ? '=>' : '<='} ${f.hex}\n\t${f.decoded}\n`)
        .join('');
      expect(readFileSync(path, 'utf8')).toBe(expected);

      // A path that cannot be written: the error notice under the label.
      await fx.page.evaluate(([prop, p]) => ((window as unknown as Record<string, unknown>)[prop] = p), [TEST_SAVE_PATH_PROPERTY, join(dir, 'missing', 'x.txt')] as const);
      await showTab('Raw frames');
      await fx.page.getByRole('button', { name: 'Save log…' }).click();
      await notice().getByText(/^Save log: .+/).waitFor();
      expect(await notice().getAttribute('class')).toMatch(/MuiAlert-colorError.*MuiAlert-filled/);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('screenshots of the main states, dark and light', async () => {
    await fx.openPage();
    const background = () => fx.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const count = (selector: string) => fx.page.locator(selector).count();
    for (const mode of ['dark', 'light'] as const) {
      if (mode === 'light') await fx.page.getByRole('button', { name: 'Switch to light mode' }).click();
      expect(await background()).toBe(mode === 'dark' ? 'rgb(18, 18, 18)' : 'rgb(255, 255, 255)');
      if (mode === 'dark') await screenshot(fx.page, `${mode}-1-disconnected`);
      else {
        await fx.page.getByRole('button', { name: 'Disconnect' }).click();
        await chips().getByText('Disconnected', { exact: true }).waitFor();
        await fx.page.mouse.move(0, 0);
        await screenshot(fx.page, `${mode}-1-disconnected`);
      }
      await connectToTester();
      await screenshot(fx.page, `${mode}-2-connected`);
      await staticScan();
      await panelButton('Mechanical buttons').click();
      await fx.page.locator('[data-source="mech"]').nth(1).waitFor();
      await fx.page.getByTestId('cap-pins').getByRole('button', { name: 'none' }).click();
      await fx.page.locator('[data-cap-pin="10"]').click();
      await fx.page.locator('[data-cap-pin="13"]').click();
      await panelButton('Capacitive buttons').click();
      await fx.page.locator('[data-source="touch"]').nth(1).waitFor();
      await fx.tester.send('insert');
      await fx.page.getByTestId('event-list').locator('[data-event-kind="insert"]').last().waitFor();
      await fx.page.locator('[data-pin="7"]').hover();
      await fx.page.getByRole('tooltip').waitFor();
      expect(await chips().getByText('KX71R V1.2.0').isVisible()).toBe(true);
      for (const source of ['static', 'mech', 'touch']) {
        expect(await count(`[data-testid="results-table"] [data-source="${source}"]`)).toBeGreaterThanOrEqual(2);
      }
      expect(await fx.page.getByRole('tooltip').textContent()).not.toBe('');
      await screenshot(fx.page, `${mode}-3-results-events`);
      await showTab('Raw frames');
      await fx.page.mouse.move(0, 0);
      await fx.page.getByTestId('raw-frame-list').waitFor();
      expect(await fx.page.getByTestId('raw-count').textContent()).toMatch(/^\([1-9]\d*\)$/);
      await screenshot(fx.page, `${mode}-4-raw-frames`);
      await fx.page.getByRole('button', { name: 'Help' }).click();
      await fx.page.getByRole('menuitem', { name: 'About' }).click();
      await fx.page.getByText('About KX71R Vedo').waitFor();
      await settled(fx.page);
      await screenshot(fx.page, `${mode}-5-about`);
      await fx.page.getByRole('button', { name: 'OK' }).click();
      await showTab('Events');
    }
  });
});

describe('without a tester', () => {
  fx.use({ tester: false });

  it('auto-detection finds nothing: the connect error notice, still disconnected', async () => {
    await fx.openPage();
    await fx.page.getByRole('button', { name: 'Connect', exact: true }).click();
    await notice().getByText(/^Connect: no KX71R device found \(.+\)$/).waitFor();
    expect(await notice().getAttribute('class')).toMatch(/MuiAlert-colorError.*MuiAlert-filled/);
    await chips().getByText('Disconnected', { exact: true }).waitFor();
    expect(await fx.page.getByRole('button', { name: 'Connect', exact: true }).isEnabled()).toBe(true);
    await screenshot(fx.page, 'dark-6-connect-failed');
  });

  it('the theme switch survives a reload', async () => {
    await fx.openPage();
    const background = () => fx.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(await background()).toBe('rgb(18, 18, 18)');
    await fx.page.getByRole('button', { name: 'Switch to light mode' }).click();
    expect(await background()).toBe('rgb(255, 255, 255)');
    await fx.page.reload();
    await fx.page.getByRole('button', { name: 'Switch to dark mode' }).waitFor();
    expect(await background()).toBe('rgb(255, 255, 255)');
    expect(await fx.page.evaluate(() => localStorage.getItem('theme-mode'))).toBe('light');
  });

  it('runs under the host policy with no violation, and reports one to the log', async () => {
    await fx.openPage();
    const policy = (await fx.page.request.get(fx.host.url)).headers()['content-security-policy'];
    expect(policy).toContain("style-src 'self' 'unsafe-inline'");
    expect(pageFaults(fx.consoleLines)).toEqual([]);

    await fx.page.evaluate(() => {
      const s = document.createElement('script');
      s.src = 'https://example.invalid/x.js';
      document.body.appendChild(s);
    });
    await expect
      .poll(() => fx.consoleLines.find((l) => l.startsWith('info: [shell log] level=5 CSP violation: ')), { timeout: 10000 })
      .toMatch(/^info: \[shell log\] level=5 CSP violation: script-src(-elem)? blocked https:\/\/example\.invalid\/x\.js \(.+:\d+\)$/);
    expect(fx.consoleLines).toContainEqual(expect.stringMatching(/^error: CSP violation: script-src(-elem)? blocked https:\/\/example\.invalid\/x\.js/));
  });

  it('the menu buttons say they open a menu and which one is open; the tabs name their panels', async () => {
    await fx.openPage();
    const aria = (button: ReturnType<Page['locator']>) =>
      button.evaluate((b) => ['aria-haspopup', 'aria-expanded', 'aria-controls'].map((a) => b.getAttribute(a)));
    // Found by id once: an open menu hides the rest of the page from role queries.
    const byId = async (name: string) => {
      const id = await fx.page.getByRole('button', { name, exact: true }).getAttribute('id');
      expect(id, `the ${name} button's id`).toMatch(/./);
      return fx.page.locator(`[id="${id}"]`);
    };
    const file = await byId('File');
    const help = await byId('Help');
    expect([await aria(file), await aria(help)]).toEqual([
      ['menu', 'false', null],
      ['menu', 'false', null],
    ]);

    // File from the keyboard (the first stop on the page), Help with the pointer.
    await fx.page.keyboard.press('Tab');
    expect(await file.evaluate((b) => b === document.activeElement)).toBe(true);
    await fx.page.keyboard.press('Enter');
    for (const [button, name, entry] of [
      [file, 'File', 'Quit'],
      [help, 'Help', 'About'],
    ] as const) {
      if (button === help) await help.click();
      const menu = fx.page.getByRole('menu', { name, exact: true });
      await menu.getByRole('menuitem', { name: entry }).waitFor();
      expect(await aria(button)).toEqual(['menu', 'true', await menu.getAttribute('id')]);
      await fx.page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      expect(await aria(button)).toEqual(['menu', 'false', null]);
    }

    // Each tab names its panel, which stands even while hidden; the one shown
    // is named after the selected tab.
    for (const tab of await fx.page.getByRole('tab').all()) {
      const panel = fx.page.locator(`[id="${await tab.getAttribute('aria-controls')}"]`);
      expect(await panel.getAttribute('role')).toBe('tabpanel');
      expect(await panel.getAttribute('aria-labelledby')).toBe(await tab.getAttribute('id'));
    }
    await fx.page.getByRole('tabpanel', { name: 'Events (0)' }).getByTestId('event-list').waitFor();
    await showTab('Raw frames');
    await fx.page.getByRole('tabpanel', { name: 'Raw frames (0)' }).getByTestId('raw-frame-list').waitFor();
    expect(await fx.page.getByRole('tabpanel').count()).toBe(1);
    expect(pageFaults(fx.consoleLines)).toEqual([]);
  });

  it('declares its icon in the page, so no load asks the host for one', async () => {
    await fx.openPage();
    const href = await fx.page.evaluate(() => document.head.querySelector('link[rel="icon"]')?.getAttribute('href') ?? null);
    expect(href).toMatch(/^data:image\/svg\+xml,/);
    // The icon is a picture that the page's own policy lets it load.
    const loaded = await fx.page.evaluate(
      (src) =>
        new Promise<string>((resolve) => {
          const img = new Image();
          img.onload = () => resolve(`${img.naturalWidth}x${img.naturalHeight}`);
          img.onerror = () => resolve('error');
          img.src = src;
        }),
      href!,
    );
    expect(loaded).toBe('32x32');
    await fx.page.reload();
    await fx.page.getByText('Disconnected', { exact: true }).waitFor();
    expect(pageFaults(fx.consoleLines)).toEqual([]);
  });

  it('Quit reports that the window could not close', async () => {
    await fx.openPage();
    await fx.page.getByRole('button', { name: 'File' }).click();
    await fx.page.getByRole('menuitem', { name: 'Quit' }).click();
    await notice().getByText('Could not close the window: the test host has no window to close').waitFor();
  });
});

describe('with the host’s event stream running late', () => {
  // Every event reaches the page at least half a second after it was
  // published, while answers come at once: the order a busy machine can
  // produce, which the window never shows.
  fx.use({ tester: false, host: { args: ['--event-delay', '500'] } });

  it('a failed connect’s error notice comes after the disconnection notice it caused', async () => {
    await fx.openPage();
    await recordNotices();
    await fx.page.getByRole('button', { name: 'Connect', exact: true }).click();
    await notice().getByText(/^Connect: no KX71R device found \(.+\)$/).waitFor();
    // An event sent after the answer: once the page lists it, it has
    // handled every event published before it.
    await emitEvent(fx.host.url, 'device-event', '{"kind":"insert"}');
    await fx.page.getByRole('tab', { name: 'Events (1)' }).waitFor();
    // The disconnection's warning first, then the connect error in its place.
    const notices = await shownNotices();
    expect(notices, JSON.stringify(notices)).toHaveLength(2);
    expect(notices[0]).toMatch(/^Disconnected: no KX71R device found \(.+\)$/);
    expect(notices[1]).toMatch(/^Connect: no KX71R device found \(.+\)$/);
    await chips().getByText('Disconnected', { exact: true }).waitFor();
    expect(pageFaults(fx.consoleLines)).toEqual([]);
  });
});
