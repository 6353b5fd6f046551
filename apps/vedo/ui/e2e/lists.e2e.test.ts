// The event list and the raw-frame log with full lists, in WebKitGTK (the
// window's engine) and in Chromium against the simulated tester: only the
// rows near the view are in the page, yet the scroll range is that of every
// shown row, the window is the right one, auto-scroll follows the end and
// stops when switched off, also when a full list slides under a batch that
// changes no count, and a scroll by the wheel draws the rows it brings into
// view.
import { describe, expect, it } from 'vitest';
import { clickOn, count, ENGINES, inView, textOf, waitForElement, type EnginePage, type Query } from './engine';
import { useBrowserFixture, watchEvents, type BrowserFixture } from './harness';

interface Geometry {
  rows: { top: number; bottom: number; text: string }[];
  scrollTop: number;
  scrollHeight: number;
  clientHeight: number;
}

interface List {
  /** The list box. */
  box: string;
  /** Its drawn rows, inside it. */
  rows: string;
}

const RAW: List = { box: '[data-testid="raw-frame-list"]', rows: '[data-dir]' };
const EVENTS: List = { box: '[data-testid="event-list"]', rows: '[data-event-kind]' };

/** Where the drawn rows stand against the box's view, and what they say. */
function geometry(view: EnginePage, list: List): Promise<Geometry> {
  return view.evaluate((l: List) => {
    const box = document.querySelector(l.box)!;
    const frame = box.getBoundingClientRect();
    const rows = Array.from(box.querySelectorAll(l.rows), (r) => {
      const rect = r.getBoundingClientRect();
      return { top: rect.top - frame.top, bottom: rect.bottom - frame.top, text: r.textContent ?? '' };
    });
    return { rows, scrollTop: box.scrollTop, scrollHeight: box.scrollHeight, clientHeight: box.clientHeight };
  }, list);
}

/**
 * Waits until the box is at its end and gives its geometry then: a list
 * follows its end in the animation frame after a draw, later on a busy
 * machine.
 */
async function atEnd(view: EnginePage, list: List): Promise<Geometry> {
  await view.waitFor((l: List) => {
    const box = document.querySelector(l.box);
    return !!box && box.scrollTop + box.clientHeight >= box.scrollHeight - 2;
  }, list);
  return geometry(view, list);
}

/**
 * Waits until the box's scroll position and its rows stay put over three
 * animation frames in a row (a wheel may scroll in steps, and drawn rows are
 * measured after the draw), and gives its geometry then.
 */
async function whenStill(view: EnginePage, list: List): Promise<Geometry> {
  await view.evaluate(async (l: List) => {
    const box = document.querySelector(l.box)!;
    const snapshot = () =>
      JSON.stringify([box.scrollTop, Array.from(box.querySelectorAll(l.rows), (r) => [r.getBoundingClientRect().top, r.textContent])]);
    const frame = () => new Promise((done) => requestAnimationFrame(() => done(null)));
    let last = snapshot();
    for (let same = 0; same < 3; ) {
      await frame();
      const now = snapshot();
      same = now === last ? same + 1 : 0;
      last = now;
    }
  }, list);
  return geometry(view, list);
}

/** Waits until drawn rows cover the box's view from its top to its bottom, within `slack` pixels. */
function rowsCoverView(view: EnginePage, list: List, slack: number): Promise<unknown> {
  return view.waitFor(
    (a: { list: List; slack: number }) => {
      const box = document.querySelector(a.list.box)!;
      const frame = box.getBoundingClientRect();
      const rows = Array.from(box.querySelectorAll(a.list.rows), (r) => r.getBoundingClientRect());
      return rows.some((r) => r.top - frame.top <= a.slack) && rows.some((r) => r.bottom - frame.top >= box.clientHeight - a.slack);
    },
    { list, slack },
  );
}

/** Scrolls the box and waits until the rows for that place are drawn. */
async function scrollTo(view: EnginePage, list: List, top: number) {
  await view.evaluate((a: { box: string; top: number }) => {
    document.querySelector(a.box)!.scrollTop = a.top;
  }, { box: list.box, top });
  await rowsCoverView(view, list, 8);
}

/** Waits until the box's scroll position has moved past `from`, downward (`sign` 1) or upward (-1). */
function scrolledPast(view: EnginePage, list: List, from: number, sign: 1 | -1): Promise<unknown> {
  return view.waitFor(
    (a: { box: string; from: number; sign: number }) => (document.querySelector(a.box)!.scrollTop - a.from) * a.sign > 0,
    { box: list.box, from, sign },
  );
}

/** The middle of the box, where the pointer turns the wheel. */
async function middleOf(view: EnginePage, list: List) {
  const { box } = await inView(view, { css: list.box });
  return { x: Math.round((box.left + box.right) / 2), y: Math.round((box.top + box.bottom) / 2) };
}

const tabNamed = (text: string): Query => ({ css: '[role="tab"]', text });
const AUTO_SCROLL: Query = { within: { css: 'label', textIncludes: 'Auto-scroll' }, css: 'input[type="checkbox"]' };

async function setAutoScroll(view: EnginePage, on: boolean) {
  await clickOn(view, AUTO_SCROLL);
  await view.waitFor((a: { q: Query; on: boolean }) => (window.__e2e.find(a.q) as HTMLInputElement).checked === a.on, { q: AUTO_SCROLL, on });
}

// 25 capacitive pins: a frame whose hex and decoded text wrap, and an event
// whose description is long, among the one-line frames and events of a flood.
const ALL_PINS = `cap ${Array.from({ length: 25 }, (_, i) => i).join(' ')}`;

/**
 * Has the tester send `commands` while the page's thread is busy, so that
 * all they bring reaches the page at once and is drawn in one batch: the
 * page says it is busy (an event the test reads on its own stream), then
 * waits, without giving its thread up, for a file the test puts beside it
 * once the host has sent the page everything the tester brought.
 */
async function sendWhilePageBusy(fx: BrowserFixture, commands: string[], events: number) {
  fx.served.put('go', 'wait');
  const witness = await watchEvents(fx.host.url);
  try {
    const busy = fx.view.evaluate(() => {
      const say = new XMLHttpRequest();
      say.open('POST', '/test/emit/e2e-busy', false);
      say.setRequestHeader('Content-Type', 'application/json');
      say.send('{}');
      for (;;) {
        const go = new XMLHttpRequest();
        go.open('GET', '/__e2e/go', false);
        go.send(null);
        if (go.responseText === 'go') return;
      }
    });
    await expect.poll(() => witness.events.some((e) => e.event === 'e2e-busy')).toBe(true);
    const before = witness.events.length;
    for (const command of commands) await fx.send(command);
    await expect
      .poll(() => witness.events.slice(before).filter((e) => e.event === 'device-event').length)
      .toBeGreaterThanOrEqual(events);
    fx.served.put('go', 'go');
    await busy;
  } finally {
    witness.close();
  }
}

describe.each(ENGINES)('%s', (engine) => {
  const fx = useBrowserFixture({ engine });

  describe('full lists', () => {
    it('the raw-frame log draws the last 500 frames, only those near the view, and follows its end', async () => {
      const view = fx.view;
      await fx.openConnected();
      await clickOn(view, { css: '[role="tab"]', textPrefix: 'Raw frames (' });
      // Connect's frames, one marker frame that falls outside the shown 500,
      // then the marker B that is exactly the first of the last 500.
      await waitForElement(view, tabNamed('Raw frames (2)'));
      await fx.send('cap 3');
      await fx.send('flood 1200 2000');
      await fx.send(ALL_PINS);
      await fx.send('flood 499 2000');
      await waitForElement(view, tabNamed('Raw frames (1703)'));
      expect(await textOf(view, { css: '[data-testid="raw-count"]' })).toBe('(1703)');

      // Auto-scroll: the newest frame's block ends at the bottom of the view.
      await view.waitFor((l: List) => document.querySelectorAll(`${l.box} ${l.rows}`).length > 0, RAW);
      let g = await atEnd(view, RAW);
      const last = g.rows[g.rows.length - 1];
      expect(last.bottom).toBeLessThanOrEqual(g.clientHeight);
      expect(last.bottom).toBeGreaterThan(g.clientHeight - 12);
      // Few rows in the page, though the scroll range holds all 500 blocks.
      expect(g.rows.length).toBeLessThan(80);
      const oneFrame = last.bottom - last.top;
      expect(g.scrollHeight).toBeGreaterThan(499 * oneFrame);
      expect(g.scrollHeight).toBeLessThan(502 * oneFrame + 200);

      // At the top: the 500th frame from the end, the long one, drawn whole
      // (its hex and its decoded text wrap), and nothing older.
      await scrollTo(view, RAW, 0);
      g = await geometry(view, RAW);
      expect(g.rows[0].top).toBeGreaterThanOrEqual(0);
      expect(g.rows[0].text).toContain('ON_BUTTON_CAP');
      // 25 pin records: 50 data bytes and 6 of framing, as hex.
      expect(g.rows[0].text).toMatch(/(?:[0-9A-F]{2} ){55}[0-9A-F]{2}/);
      expect(g.rows[0].bottom - g.rows[0].top).toBeGreaterThanOrEqual(3 * 18);
      expect(g.rows.filter((r) => r.text.includes('ON_BUTTON_CAP'))).toHaveLength(1);
      expect(await view.evaluate((l: List) => document.querySelector(`${l.box} ${l.rows}`)!.querySelectorAll('[data-decoded]').length, RAW)).toBe(1);

      // Scrolling by the wheel, in steps, always finds rows under the view,
      // and rows follow one another without gaps or overlaps.
      const middle = await middleOf(view, RAW);
      for (let i = 0; i < 6; i++) {
        await view.wheel(middle.x, middle.y, 700);
        await scrolledPast(view, RAW, g.scrollTop, 1);
        await rowsCoverView(view, RAW, 4);
        g = await geometry(view, RAW);
      }

      // Auto-scroll off: new frames leave the view where it is, also once
      // they are drawn.
      await setAutoScroll(view, false);
      const kept = (await whenStill(view, RAW)).scrollTop;
      await fx.send('flood 50 500');
      await waitForElement(view, tabNamed('Raw frames (1753)'));
      expect((await whenStill(view, RAW)).scrollTop).toBe(kept);

      // On again: back to the end.
      await setAutoScroll(view, true);
      await atEnd(view, RAW);

      // A full log: the count stays at 2000 and the view stays at the end
      // while the rows move up.
      await fx.send('flood 400 1000');
      await waitForElement(view, tabNamed('Raw frames (2000)'));
      await fx.send('flood 100 500');
      await atEnd(view, RAW);
    });

    it('the event list draws the rows near the view of its 500 and keeps them in place while scrolling up', async () => {
      const view = fx.view;
      await fx.openConnected();
      // The long result is the first of the 500 kept, and once more among the
      // newest, where the scroll up below passes it.
      await fx.send('flood 300 1000');
      await fx.send(ALL_PINS);
      await fx.send('flood 458 2000');
      await fx.send(ALL_PINS);
      await fx.send('flood 40 500');
      await waitForElement(view, tabNamed('Events (500)'));

      await view.waitFor((l: List) => document.querySelectorAll(`${l.box} ${l.rows}`).length > 0, EVENTS);
      let g = await atEnd(view, EVENTS);
      expect(g.rows.length).toBeLessThan(60);

      // Up by the wheel in small steps: every row in view moves down by what
      // the wheel scrolled, also where rows above it, among them the long one,
      // are drawn for the first time and differ from their estimate.
      const WHEEL = 300;
      let passedLong = false;
      const middle = await middleOf(view, EVENTS);
      for (let i = 0; i < 5; i++) {
        const before = await whenStill(view, EVENTS);
        await view.wheel(middle.x, middle.y, -WHEEL);
        await scrolledPast(view, EVENTS, before.scrollTop, -1);
        const after = await whenStill(view, EVENTS);
        passedLong ||= after.rows.some((r) => r.text.includes('ON_BUTTON_CAP'));
        // Rows in view before that are still in view after.
        const still = before.rows.filter((r) => r.bottom + WHEEL > 0 && r.top + WHEEL < before.clientHeight);
        expect(still.length).toBeGreaterThan(0);
        for (const r of still) {
          // Flood rows differ only in their time; some row with this text stands where it should.
          const same = after.rows.find((a) => a.text === r.text && Math.abs(a.top - (r.top + WHEEL)) < 1.5);
          expect(same, `${r.text} at ${r.top} + ${WHEEL}`).toBeDefined();
        }
      }
      expect(passedLong).toBe(true);

      // The first of the 500: the long capacitive result, wrapped over several lines.
      await scrollTo(view, EVENTS, 0);
      expect(await view.evaluate((l: List) => document.querySelector(`${l.box} ${l.rows}`)!.getAttribute('data-event-kind'), EVENTS)).toBe(
        'button_cap',
      );
      g = await geometry(view, EVENTS);
      expect(g.rows[0].bottom - g.rows[0].top).toBeGreaterThan(30);
      expect(await count(view, { within: EVENTS.box, css: '[data-event-kind="button_cap"]' })).toBe(1);
      expect(await count(view, tabNamed('Events (500)'))).toBe(1);
    });
  });

  describe('a full list follows its end', () => {
    // A full list's count does not change, so nothing but the draw of the new
    // rows can keep it at its end. The tester sends one long result and forty
    // short events while the page is busy, so that they reach it together
    // and are drawn in one batch: the long row then stands above the drawn
    // rows, where only its estimate sizes it.
    it.each([
      ['the event list', { list: EVENTS, tab: null, fill: 'flood 500 2000', full: 'Events (500)' }],
      ['the raw-frame log', { list: RAW, tab: 'Raw frames (', fill: 'flood 2000 4000', full: 'Raw frames (2000)' }],
    ] as const)('%s after a batch with a long row', async (_name, { list, tab, fill, full }) => {
      const view = fx.view;
      await fx.openConnected();
      if (tab) await clickOn(view, { css: '[role="tab"]', textPrefix: tab });
      await fx.send(fill);
      await waitForElement(view, tabNamed(full));
      await view.waitFor((l: List) => document.querySelectorAll(`${l.box} ${l.rows}`).length > 0, list);
      const before = (await atEnd(view, list)).rows.at(-1)!.text;

      await sendWhilePageBusy(fx, [ALL_PINS, 'flood 40 200'], 41);

      // The batch is drawn once the newest row is another (rows differ in their time).
      await view.waitFor(
        (a: { list: List; before: string }) => {
          const rows = document.querySelectorAll(`${a.list.box} ${a.list.rows}`);
          return rows.length > 0 && rows[rows.length - 1].textContent !== a.before;
        },
        { list, before },
      );
      const g = await atEnd(view, list);
      const last = g.rows.at(-1)!;
      expect(last.bottom).toBeLessThanOrEqual(g.clientHeight);
      expect(last.bottom).toBeGreaterThan(g.clientHeight - 12);
      expect(await count(view, tabNamed(full))).toBe(1);
    });
  });
});
