// The production page in WebKitGTK (the window's engine) and in Chromium
// against the real backend behind the test host, with the simulated tester
// attached: what a person can do with it.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  attributeOf,
  clickOn,
  count,
  ENGINES,
  hoverOn,
  isDisabled,
  isFocused,
  settled,
  textOf,
  texts,
  waitForElement,
  waitForGone,
  type EnginePage,
  type Query,
} from './engine';
import { emitEvent, pageFaults, screenshot, useBrowserFixture, watchEvents, type BrowserFixture } from './harness';

const TEST_SAVE_PATH_PROPERTY = '__KX71R_TEST_SAVE_PATH__';

const NOTICE: Query = { css: '[data-testid="notice"]' };
const notice = (q: Omit<Query, 'css'>): Query => ({ ...NOTICE, ...q });
const ERROR_NOTICE: Query = { css: '[data-testid="notice"].MuiAlert-colorError.MuiAlert-filled' };
const CHIPS = '[data-testid="connection-chips"]';
const chip = (text: string): Query => ({ within: CHIPS, css: '.MuiChip-label', text });
const panelButton = (text: string): Query => ({ within: '[data-testid="command-panel"]', css: 'button', text });
const HINT: Query = { within: '[data-testid="command-panel"]', css: 'span', text: 'Connect a device to enable commands.' };
const CONNECT: Query = { within: '[data-testid="connection-toolbar"]', css: 'button', text: 'Connect' };
const DISCONNECT: Query = { within: '[data-testid="connection-toolbar"]', css: 'button', text: 'Disconnect' };
const menuButton = (text: 'File' | 'Help'): Query => ({ css: 'header button', text });
const menuItem = (text: string): Query => ({ css: '[role="menuitem"]', text });
const tab = (text: string): Query => ({ css: '[role="tab"]', text });
const tabPrefix = (name: 'Events' | 'Raw frames'): Query => ({ css: '[role="tab"]', textPrefix: `${name} (` });
const EVENT_LIST = '[data-testid="event-list"]';
const RAW_LIST = '[data-testid="raw-frame-list"]';
const TOOLTIP: Query = { css: '[role="tooltip"]' };

const pinState = (view: EnginePage, i: number) => attributeOf(view, { css: `[data-pin="${i}"]` }, 'data-state');
const background = (view: EnginePage) => view.evaluate(() => getComputedStyle(document.body).backgroundColor);

/**
 * From now on, every text the notice shows is kept, in order, with its
 * classes, for shownNotices() and noticeClasses(): a notice hides itself
 * after seconds, which a busy machine can take to come to the check.
 */
async function recordNotices(view: EnginePage) {
  await view.evaluate(() => {
    const w = window as unknown as { shownNotices: string[]; noticeClasses: string[] };
    w.shownNotices = [];
    w.noticeClasses = [];
    new MutationObserver(() => {
      const notice = document.querySelector('[data-testid="notice"]');
      const text = notice?.textContent;
      if (text && text !== w.shownNotices.at(-1)) {
        w.shownNotices.push(text);
        w.noticeClasses.push(notice!.className);
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
  });
}
const shownNotices = (view: EnginePage) => view.evaluate(() => (window as unknown as { shownNotices: string[] }).shownNotices);
const noticeClasses = (view: EnginePage) => view.evaluate(() => (window as unknown as { noticeClasses: string[] }).noticeClasses);

/** Connects to the simulated tester and waits until no command runs. */
async function connectToTester(fx: BrowserFixture) {
  await fx.connect();
  await fx.waitIdle();
}

/** Runs a static scan and waits for its four rows in the results table. */
async function staticScan(view: EnginePage) {
  await clickOn(view, panelButton('Static scan'));
  await view.waitFor(() => document.querySelectorAll('[data-testid="results-table"] [data-source="static"]').length >= 4);
}

/** Waits until at least `n` rows of the results table come from `source`. */
const resultRows = (view: EnginePage, source: 'static' | 'mech' | 'touch', n: number) =>
  view.waitFor(
    (a: { source: string; n: number }) => document.querySelectorAll(`[data-source="${a.source}"]`).length >= a.n,
    { source, n },
  );

async function showTab(view: EnginePage, name: 'Events' | 'Raw frames') {
  await clickOn(view, tabPrefix(name));
  await view.waitFor((n: string) => {
    const selected = document.querySelector('[role="tab"][aria-selected="true"]');
    return selected?.textContent?.startsWith(`${n} (`) === true;
  }, name);
}

describe.each(ENGINES)('%s', (engine) => {
  describe('with the simulated tester', () => {
    const fx = useBrowserFixture({ engine });

    it('connects to the chosen tester port: chips, notice, enabled buttons, About', async () => {
      const view = fx.view;
      await fx.openPage();
      await recordNotices(view);
      for (const name of ['Ping (ID)', 'Static scan', 'Stop (IDLE)']) {
        expect(await isDisabled(view, panelButton(name)), name).toBe(true);
      }
      await waitForElement(view, HINT);

      await connectToTester(fx);
      expect((await shownNotices(view)).at(-1)).toBe(`Connected to ${fx.tester.path} (firmware V1.2.0)`);
      // The test host lists its testers without a serial number: two chips.
      expect(await texts(view, { within: CHIPS, css: '.MuiChip-root' })).toEqual(['KX71R V1.2.0', fx.tester.path]);
      for (const name of ['Ping (ID)', 'Send config', 'Detect insert', 'Detect remove', 'Static scan', 'Mechanical buttons', 'Error', 'OK', 'Stop (IDLE)']) {
        expect(await isDisabled(view, panelButton(name)), name).toBe(false);
      }
      expect(await count(view, HINT)).toBe(0);
      expect(await attributeOf(view, { css: '#port-select[role="combobox"]' }, 'aria-disabled')).toBe('true');
      expect(await isDisabled(view, DISCONNECT)).toBe(false);

      await clickOn(view, menuButton('Help'));
      await clickOn(view, menuItem('About'));
      await waitForElement(view, { css: '[role="dialog"] *', text: `Device firmware V1.2.0 on ${fx.tester.path}` });
      await clickOn(view, { css: '[role="dialog"] button', text: 'OK' });

      // A reload finds the connection through get_connection.
      await view.reload();
      await waitForElement(view, chip('KX71R V1.2.0'));
    });

    it('a static scan colours the connector, fills the table and lists its events', async () => {
      const view = fx.view;
      await fx.openPage();
      await connectToTester(fx);
      await staticScan(view);

      const states = [];
      for (const i of [0, 5, 1, 2, 7, 8, 23, 24, 3]) states.push(await pinState(view, i));
      expect(states).toEqual(['LED_A', 'LED_C', 'SHORT', 'SHORT', 'COM', 'LED_AC', 'NOT_CONNECTED', 'NOT_CONNECTED', 'NOT_CONNECTED']);
      expect(await attributeOf(view, { css: '[data-pin="0"] circle' }, 'fill')).toBe('#72FF54');
      expect(await attributeOf(view, { css: '[data-pin="7"] circle' }, 'fill')).toBe('#54B4FF');
      const links = () => view.evaluate(() => Array.from(document.querySelectorAll('line[data-link]'), (l) => l.getAttribute('data-link')));
      expect(await links()).toEqual(['0-5', '1-2', '7-8', '24-23']);
      const rows = await view.evaluate(() =>
        Array.from(document.querySelectorAll('[data-testid="results-table"] tbody tr'), (tr) =>
          Array.from(tr.querySelectorAll('td'), (td) => td.textContent),
        ),
      );
      expect(rows).toEqual([
        ['static', '0', 'LED_A', '5', 'LED_C', '1900', '-1120'],
        ['static', '1', 'SHORT', '2', 'SHORT', '0', '0'],
        ['static', '7', 'COM', '8', 'LED_AC', '1800', '-1800'],
        ['static', '24', 'NOT_CONNECTED', '23', 'NOT_CONNECTED', '2540', '-2560'],
      ]);

      await waitForElement(view, { css: EVENT_LIST, textIncludes: 'ON_STATIC_MES' });
      expect(await view.evaluate(() => Array.from(document.querySelectorAll('[data-testid="event-list"] [data-event-kind]'), (r) => r.getAttribute('data-event-kind')))).toEqual([
        'ack',
        'static_measure',
      ]);
      await waitForElement(view, { css: EVENT_LIST, textIncludes: 'ACK MES_STATIC' });
      await waitForElement(view, { css: EVENT_LIST, textIncludes: '0:LED_A ↔ 5:LED_C (1900/-1120 mV); 1:SHORT ↔ 2:SHORT (0/0 mV)' });
      await waitForElement(view, tab('Events (2)'));
    });

    it('the keyboard reaches the pins, each named with its state as its tooltip reads', async () => {
      const view = fx.view;
      await fx.openPage();
      await connectToTester(fx);
      await staticScan(view);
      const scanned: Record<number, string> = { 0: 'LED_A', 1: 'SHORT', 2: 'SHORT', 5: 'LED_C', 7: 'COM', 8: 'LED_AC' };
      const name = (i: number) => `Index ${i} · DB25 pin ${i + 1} · ${scanned[i] ?? 'NOT_CONNECTED'}`;

      // What a screen reader is given: the picture as a named group and every
      // pin in it as an image with its name, none hidden inside an image.
      expect(await view.aria({ css: 'svg[aria-label="DB25 connector"]' })).toEqual([{ role: 'group', name: 'DB25 connector' }]);
      expect(await view.aria({ css: '[data-pin]' })).toEqual(Array.from({ length: 25 }, (_, i) => ({ role: 'image', name: name(i) })));
      // WebDriver reads no whole tree: only Chromium shows that nothing else is named after a pin.
      const tree = await view.accessibilityTree();
      if (tree) {
        expect(tree).toContain('group: DB25 connector');
        expect(tree.filter((e) => e.includes(' · DB25 pin '))).toEqual(Array.from({ length: 25 }, (_, i) => `image: ${name(i)}`));
      }

      // From the top of the page, Tab until a pin holds the focus: the first one.
      const focusedPin = () => view.evaluate(() => document.activeElement?.getAttribute('data-pin') ?? null);
      await view.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
      let presses = 0;
      while ((await focusedPin()) === null) {
        expect(++presses, 'Tab presses before the first pin').toBeLessThan(200);
        await view.press('Tab');
      }
      expect(await focusedPin()).toBe('0');
      for (const i of [0, 1]) {
        if (i > 0) await view.press('Tab');
        expect(await focusedPin()).toBe(String(i));
        expect(await isFocused(view, { css: '[role="img"]', name: name(i) })).toBe(true);
        await waitForElement(view, { ...TOOLTIP, text: name(i) });
        const outline = await view.evaluate(() => {
          const style = getComputedStyle(document.activeElement!);
          return [style.outlineStyle, style.outlineWidth];
        });
        expect(outline).toEqual(['solid', '2px']);
      }
    });

    it('mechanical and capacitive results merge; a new static scan clears them', async () => {
      const view = fx.view;
      await fx.openPage();
      await connectToTester(fx);
      await staticScan(view);
      const states = async (pins: number[]) => {
        const out = [];
        for (const i of pins) out.push(await pinState(view, i));
        return out;
      };

      await clickOn(view, panelButton('Mechanical buttons'));
      await resultRows(view, 'mech', 2);
      expect(await states([3, 4, 9])).toEqual(['COM', 'BUT1', 'BUT0']);
      // The released button (3, 9) draws no line; the pressed one does.
      expect(await view.evaluate(() => Array.from(document.querySelectorAll('line[data-link]'), (l) => l.getAttribute('data-link')))).toEqual([
        '0-5', '1-2', '7-8', '24-23', '3-4',
      ]);

      // The same pairs again merge into the same two rows. The tab shows four
      // events (two acks, two measures) before the tester's own report, five after.
      await waitForElement(view, { css: '[role="tab"]', textPrefix: 'Events (4)' });
      await fx.send('mech');
      await waitForElement(view, { css: '[role="tab"]', textPrefix: 'Events (5)' });
      expect(await count(view, { css: '[data-source="mech"]' })).toBe(2);

      // Capacitive: odd pins answer TCH1, even TCH0. Pin 7 is a static pin and
      // keeps its state; pin 4 loses its pressed button to the touch result.
      for (const i of [4, 7, 9, 10]) await clickOn(view, { css: `[data-cap-pin="${i}"]` });
      await waitForElement(view, { within: '[data-testid="cap-pins"]', css: 'span', text: 'Capacitive pins (4)' });
      await clickOn(view, panelButton('Capacitive buttons'));
      await resultRows(view, 'touch', 4);
      expect(await states([4, 7, 9, 10])).toEqual(['TCH0', 'COM', 'TCH1', 'TCH0']);

      await clickOn(view, { within: '[data-testid="cap-pins"]', css: 'button', text: 'none' });
      await waitForElement(view, { within: '[data-testid="cap-pins"]', css: 'span', text: 'Capacitive pins (0)' });
      for (const i of [9, 11]) await clickOn(view, { css: `[data-cap-pin="${i}"]` });
      await waitForElement(view, { within: '[data-testid="cap-pins"]', css: 'span', text: 'Capacitive pins (2)' });
      await clickOn(view, panelButton('Capacitive buttons'));
      await resultRows(view, 'touch', 5);
      const touch = await view.evaluate(() =>
        Array.from(document.querySelectorAll('[data-source="touch"]'), (tr) =>
          Array.from(tr.querySelectorAll('td'), (td) => td.textContent)
            .slice(1, 3)
            .join(':'),
        ),
      );
      expect(touch).toEqual(['4:TCH0', '7:TCH1', '9:TCH1', '10:TCH0', '11:TCH1']);

      await clickOn(view, panelButton('Static scan'));
      // The scan clears the results at once; its own result comes a moment later.
      await view.waitFor(
        () =>
          document.querySelectorAll('[data-source="mech"], [data-source="touch"]').length === 0 &&
          document.querySelectorAll('[data-source="static"]').length === 4,
      );
      expect(await pinState(view, 4)).toBe('NOT_CONNECTED');
    });

    it('an insert from the tester appears in the event list', async () => {
      const view = fx.view;
      await fx.openPage();
      await connectToTester(fx);
      await fx.send('insert');
      const row: Query = { within: EVENT_LIST, css: '[data-event-kind="insert"]' };
      await waitForElement(view, row);
      expect(await textOf(view, row)).toMatch(/^\d\d:\d\d:\d\d\.\d{3}ON_INSERTKeypad inserted$/);
    });

    it('ping shows the firmware; a command the tester ignores shows the error under its label', async () => {
      const view = fx.view;
      await fx.openPage();
      await connectToTester(fx);
      await clickOn(view, panelButton('Ping (ID)'));
      await waitForElement(view, notice({ text: 'Pong: firmware V1.2.0' }));

      expect(await fx.tester.send('silent on')).toBe('ok');
      await clickOn(view, panelButton('Detect insert'));
      // While the request waits, every command but Stop is locked.
      await view.waitFor(() =>
        Array.from(document.querySelectorAll('[data-testid="command-panel"] button')).some(
          (b) => b.textContent === 'Static scan' && (b as HTMLButtonElement).disabled,
        ),
      );
      expect(await isDisabled(view, panelButton('Stop (IDLE)'))).toBe(false);
      await waitForElement(
        view,
        notice({ text: 'DETECT_INSERT: no acknowledge for DetectInsert within timeout (device busy? send IDLE)' }),
      );
      await fx.waitIdle();
    });

    it('unplugging the tester warns and locks the buttons', async () => {
      const view = fx.view;
      await fx.openPage();
      await connectToTester(fx);
      await recordNotices(view);
      expect(await fx.tester.send('hangup')).toBe('ok');
      await waitForElement(view, chip('Disconnected'));
      expect((await shownNotices(view)).at(-1)).toMatch(/^Disconnected: .+/);
      expect((await noticeClasses(view)).at(-1)).toMatch(/MuiAlert-colorWarning.*MuiAlert-filled/);
      for (const name of ['Ping (ID)', 'Static scan', 'Stop (IDLE)']) {
        expect(await isDisabled(view, panelButton(name)), name).toBe(true);
      }
      await waitForElement(view, CONNECT);
      await waitForElement(view, HINT);
    });

    it('the raw-frame log shows both directions with their decoded lines', async () => {
      const view = fx.view;
      await fx.openPage();
      await connectToTester(fx);
      await clickOn(view, panelButton('Stop (IDLE)'));
      await showTab(view, 'Raw frames');
      // The identify exchange of connect, then IDLE and its confirmation.
      await view.waitFor(() => document.querySelectorAll('[data-testid="raw-frame-list"] [data-dir]').length >= 4);
      const rows = await view.evaluate(() =>
        Array.from(document.querySelectorAll('[data-testid="raw-frame-list"] [data-dir]'), (d) => [d.getAttribute('data-dir'), d.textContent]),
      );
      expect(rows.map(([dir]) => dir)).toEqual(['tx', 'rx', 'tx', 'rx']);
      const [idleTx, idleRx] = rows.slice(2).map(([, text]) => text!);
      expect(idleTx).toMatch(/^\d\d:\d\d:\d\d\.\d{3} => 55 00 04 FF 01 0E D1/);
      expect(idleRx).toMatch(/^\d\d:\d\d:\d\d\.\d{3} <= 55 00 04 FF 02 /);
      expect(await count(view, { within: RAW_LIST, css: '[data-dir] [data-decoded]' })).toBe(4);
      expect(await textOf(view, { css: '[data-testid="raw-count"]' })).toBe('(4)');

      await clickOn(view, { css: 'button[aria-label="Clear log"]' });
      await waitForElement(view, { within: RAW_LIST, css: 'span', text: 'No traffic yet.' });
      expect(await isDisabled(view, { css: 'button[aria-label="Save log…"]' })).toBe(true);
    });

    it('saves the log to the chosen path, byte for byte', async () => {
      const view = fx.view;
      const dir = mkdtempSync(join(tmpdir(), 'vedo-ui-save-'));
      try {
        const path = join(dir, 'frames.txt');
        await view.addInitScript(([prop, p]) => ((window as unknown as Record<string, unknown>)[prop] = p), [TEST_SAVE_PATH_PROPERTY, path] as const);
        const witness = await watchEvents(fx.host.url);
        await fx.openPage();

        // Nothing yet: the File menu says so and opens no dialog.
        await clickOn(view, menuButton('File'));
        await clickOn(view, menuItem('Save log…'));
        await waitForElement(view, notice({ text: 'Nothing to save' }));

        await connectToTester(fx);
        await clickOn(view, panelButton('Static scan'));
        await waitForElement(view, tab('Events (2)'));
        await waitForElement(view, tab('Raw frames (5)'));
        witness.close();

        await clickOn(view, menuButton('File'));
        await clickOn(view, menuItem('Save log…'));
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
        await view.evaluate(([prop, p]) => ((window as unknown as Record<string, unknown>)[prop] = p), [TEST_SAVE_PATH_PROPERTY, join(dir, 'missing', 'x.txt')] as const);
        await showTab(view, 'Raw frames');
        await clickOn(view, { css: 'button[aria-label="Save log…"]' });
        // Its text and its look in one frame: a notice hides itself after seconds.
        await waitForElement(view, { ...ERROR_NOTICE, textMatches: '^Save log: .+' });
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    });

    it('screenshots of the main states, dark and light', async () => {
      const view = fx.view;
      await fx.openPage();
      for (const mode of ['dark', 'light'] as const) {
        if (mode === 'light') await clickOn(view, { css: 'button[aria-label="Switch to light mode"]' });
        await waitForElement(view, { css: `button[aria-label="Switch to ${mode === 'dark' ? 'light' : 'dark'} mode"]` });
        expect(await background(view)).toBe(mode === 'dark' ? 'rgb(18, 18, 18)' : 'rgb(255, 255, 255)');
        if (mode === 'dark') await screenshot(view, `${mode}-1-disconnected`);
        else {
          await clickOn(view, DISCONNECT);
          await waitForElement(view, chip('Disconnected'));
          await view.move(0, 0);
          await settled(view);
          await screenshot(view, `${mode}-1-disconnected`);
        }
        await connectToTester(fx);
        await screenshot(view, `${mode}-2-connected`);
        await staticScan(view);
        await clickOn(view, panelButton('Mechanical buttons'));
        await resultRows(view, 'mech', 2);
        await clickOn(view, { within: '[data-testid="cap-pins"]', css: 'button', text: 'none' });
        await clickOn(view, { css: '[data-cap-pin="10"]' });
        await clickOn(view, { css: '[data-cap-pin="13"]' });
        await waitForElement(view, { within: '[data-testid="cap-pins"]', css: 'span', text: 'Capacitive pins (2)' });
        await clickOn(view, panelButton('Capacitive buttons'));
        await resultRows(view, 'touch', 2);
        await fx.send('insert');
        await waitForElement(view, { within: EVENT_LIST, css: '[data-event-kind="insert"]' });
        await hoverOn(view, { css: '[data-pin="7"]' });
        await waitForElement(view, TOOLTIP);
        expect(await count(view, chip('KX71R V1.2.0'))).toBe(1);
        for (const source of ['static', 'mech', 'touch']) {
          expect(await count(view, { css: `[data-testid="results-table"] [data-source="${source}"]` })).toBeGreaterThanOrEqual(2);
        }
        expect(await textOf(view, TOOLTIP)).not.toBe('');
        await settled(view);
        await screenshot(view, `${mode}-3-results-events`);
        await showTab(view, 'Raw frames');
        await view.move(0, 0);
        await waitForElement(view, { css: RAW_LIST });
        expect(await textOf(view, { css: '[data-testid="raw-count"]' })).toMatch(/^\([1-9]\d*\)$/);
        await settled(view);
        await screenshot(view, `${mode}-4-raw-frames`);
        await clickOn(view, menuButton('Help'));
        await clickOn(view, menuItem('About'));
        await waitForElement(view, { css: '[role="dialog"] h2', text: 'About KX71R Vedo' });
        await settled(view);
        await screenshot(view, `${mode}-5-about`);
        await clickOn(view, { css: '[role="dialog"] button', text: 'OK' });
        await waitForGone(view, { css: '[role="dialog"]' });
        await showTab(view, 'Events');
      }
    });
  });

  describe('without a tester', () => {
    const fx = useBrowserFixture({ engine, tester: false });

    it('auto-detection finds nothing: the connect error notice, still disconnected', async () => {
      const view = fx.view;
      await fx.openPage();
      await clickOn(view, CONNECT);
      await waitForElement(view, { ...ERROR_NOTICE, textMatches: '^Connect: no KX71R device found \\(.+\\)$' });
      await waitForElement(view, chip('Disconnected'));
      await waitForElement(view, CONNECT);
      expect(await isDisabled(view, CONNECT)).toBe(false);
      await settled(view);
      await screenshot(view, 'dark-6-connect-failed');
    });

    it('the theme switch survives a reload', async () => {
      const view = fx.view;
      await fx.openPage();
      expect(await background(view)).toBe('rgb(18, 18, 18)');
      await clickOn(view, { css: 'button[aria-label="Switch to light mode"]' });
      await waitForElement(view, { css: 'button[aria-label="Switch to dark mode"]' });
      expect(await background(view)).toBe('rgb(255, 255, 255)');
      await view.reload();
      await waitForElement(view, { css: 'button[aria-label="Switch to dark mode"]' });
      expect(await background(view)).toBe('rgb(255, 255, 255)');
      expect(await view.evaluate(() => localStorage.getItem('theme-mode'))).toBe('light');
    });

    it('runs under the host policy with no violation, and reports one to the log', async () => {
      const view = fx.view;
      await fx.openPage();
      const policy = (await fetch(fx.host.url)).headers.get('content-security-policy');
      expect(policy).toContain("style-src 'self' 'unsafe-inline'");
      expect(pageFaults(await view.consoleLines())).toEqual([]);

      fx.expectFaults(/example\.invalid/);
      await view.evaluate(() => {
        const s = document.createElement('script');
        s.src = 'https://example.invalid/x.js';
        document.body.appendChild(s);
      });
      await expect
        .poll(async () => (await view.consoleLines()).find((l) => l.startsWith('info: [shell log] level=5 CSP violation: ')), { timeout: 10000 })
        .toMatch(/^info: \[shell log\] level=5 CSP violation: script-src(-elem)? blocked https:\/\/example\.invalid\/x\.js \(.+:\d+\)$/);
      expect(await view.consoleLines()).toContainEqual(expect.stringMatching(/^error: CSP violation: script-src(-elem)? blocked https:\/\/example\.invalid\/x\.js/));
    });

    it('the menu buttons say they open a menu and which one is open; the tabs name their panels', async () => {
      const view = fx.view;
      await fx.openPage();
      const aria = (button: Query) =>
        view.evaluate((q: Query) => {
          const b = window.__e2e.find(q)!;
          return ['aria-haspopup', 'aria-expanded', 'aria-controls'].map((a) => b.getAttribute(a));
        }, button);
      // Found by id once: an open menu hides the rest of the page from a screen reader.
      const byId = async (name: 'File' | 'Help'): Promise<Query> => {
        const id = await attributeOf(view, menuButton(name), 'id');
        expect(id, `the ${name} button's id`).toMatch(/./);
        return { css: `[id="${id}"]` };
      };
      const file = await byId('File');
      const help = await byId('Help');
      expect([await aria(file), await aria(help)]).toEqual([
        ['menu', 'false', null],
        ['menu', 'false', null],
      ]);

      // File from the keyboard (the first stop on the page), Help with the pointer.
      await view.press('Tab');
      expect(await isFocused(view, file)).toBe(true);
      await view.press('Enter');
      for (const [button, name, entry] of [
        [file, 'File', 'Quit'],
        [help, 'Help', 'About'],
      ] as const) {
        if (button === help) await clickOn(view, help);
        const menu: Query = { css: '[role="menu"]', name };
        await waitForElement(view, { within: menu, css: '[role="menuitem"]', text: entry });
        expect(await aria(button)).toEqual(['menu', 'true', await attributeOf(view, menu, 'id')]);
        await view.press('Escape');
        await waitForGone(view, menu);
        expect(await aria(button)).toEqual(['menu', 'false', null]);
      }

      // Each tab names its panel, which stands even while hidden; the one shown
      // is named after the selected tab.
      const pairs = await view.evaluate(() =>
        Array.from(document.querySelectorAll('[role="tab"]'), (t) => {
          const panel = document.getElementById(t.getAttribute('aria-controls') ?? '');
          return { role: panel?.getAttribute('role'), labelledBy: panel?.getAttribute('aria-labelledby'), tab: t.id };
        }),
      );
      expect(pairs).toHaveLength(2);
      for (const p of pairs) expect(p).toEqual({ role: 'tabpanel', labelledBy: p.tab, tab: p.tab });
      const shownPanel = (tabName: string): Query => ({ css: '[role="tabpanel"]:not([hidden])', name: tabName });
      await waitForElement(view, { within: shownPanel('Events (0)'), css: EVENT_LIST });
      await showTab(view, 'Raw frames');
      await waitForElement(view, { within: shownPanel('Raw frames (0)'), css: RAW_LIST });
      expect(await count(view, { css: '[role="tabpanel"]:not([hidden])' })).toBe(1);
    });

    it('declares its icon in the page, so no load asks the host for one', async () => {
      const view = fx.view;
      await fx.openPage();
      const href = await view.evaluate(() => document.head.querySelector('link[rel="icon"]')?.getAttribute('href') ?? null);
      expect(href).toMatch(/^data:image\/svg\+xml,/);
      // The icon is a picture that the page's own policy lets it load.
      const loaded = await view.evaluate(
        (src: string) =>
          new Promise<string>((resolve) => {
            const img = new Image();
            img.onload = () => resolve(`${img.naturalWidth}x${img.naturalHeight}`);
            img.onerror = () => resolve('error');
            img.src = src;
          }),
        href!,
      );
      expect(loaded).toBe('32x32');
      await view.reload();
      await waitForElement(view, chip('Disconnected'));
    });

    it('Quit reports that the window could not close', async () => {
      const view = fx.view;
      await fx.openPage();
      await clickOn(view, menuButton('File'));
      await clickOn(view, menuItem('Quit'));
      await waitForElement(view, notice({ text: 'Could not close the window: the test host has no window to close' }));
    });
  });

  describe('with the host’s event stream running late', () => {
    // Every event reaches the page at least half a second after it was
    // published, while answers come at once: the order a busy machine can
    // produce, which the window never shows.
    const fx = useBrowserFixture({ engine, tester: false, host: { args: ['--event-delay', '500'] } });

    it('a failed connect’s error notice comes after the disconnection notice it caused', async () => {
      const view = fx.view;
      await fx.openPage();
      await recordNotices(view);
      await clickOn(view, CONNECT);
      await waitForElement(view, notice({ textMatches: '^Connect: no KX71R device found \\(.+\\)$' }));
      // An event sent after the answer: once the page lists it, it has
      // handled every event published before it.
      await emitEvent(fx.host.url, 'device-event', '{"kind":"insert"}');
      await waitForElement(view, tab('Events (1)'));
      // The disconnection's warning first, then the connect error in its place.
      const notices = await shownNotices(view);
      expect(notices, JSON.stringify(notices)).toHaveLength(2);
      expect(notices[0]).toMatch(/^Disconnected: no KX71R device found \(.+\)$/);
      expect(notices[1]).toMatch(/^Connect: no KX71R device found \(.+\)$/);
      await waitForElement(view, chip('Disconnected'));
    });
  });
});
