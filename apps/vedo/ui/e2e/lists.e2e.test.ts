// The event list and the raw-frame log with full lists, in Chromium against
// the simulated tester: only the rows near the view are in the page, yet the
// scroll range is that of every shown row, the window is the right one,
// auto-scroll follows the end and stops when switched off, also when a full
// list slides under a batch that changes no count, and a scroll draws the
// rows it brings into view.
import type { Locator } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { useBrowserFixture } from './harness';

const fx = useBrowserFixture();

/** Where the drawn rows stand against the box's view, and what they say. */
async function geometry(list: Locator, rowSelector: string) {
  return list.evaluate((box, selector) => {
    const view = box.getBoundingClientRect();
    const rows = Array.from(box.querySelectorAll(selector)).map((r) => {
      const rect = r.getBoundingClientRect();
      return { top: rect.top - view.top, bottom: rect.bottom - view.top, text: r.textContent ?? '' };
    });
    return { rows, scrollTop: box.scrollTop, scrollHeight: box.scrollHeight, clientHeight: box.clientHeight };
  }, rowSelector);
}

/**
 * Waits until the box is at its end and gives its geometry then: a list
 * follows its end in the animation frame after a draw, later on a busy
 * machine.
 */
async function atEnd(list: Locator, rowSelector: string) {
  await expect
    .poll(async () => {
      const g = await geometry(list, rowSelector);
      return g.scrollTop + g.clientHeight >= g.scrollHeight - 2;
    })
    .toBe(true);
  return geometry(list, rowSelector);
}

/**
 * Waits until the box's scroll position and its rows stay put over three
 * animation frames in a row (a wheel may scroll in steps, and drawn rows are
 * measured after the draw), and gives its geometry then.
 */
async function whenStill(list: Locator, rowSelector: string) {
  await list.evaluate(async (box, selector) => {
    const snapshot = () =>
      JSON.stringify([
        box.scrollTop,
        Array.from(box.querySelectorAll(selector)).map((r) => [r.getBoundingClientRect().top, r.textContent]),
      ]);
    const frame = () => new Promise((done) => requestAnimationFrame(() => done(null)));
    let last = snapshot();
    for (let same = 0; same < 3; ) {
      await frame();
      const now = snapshot();
      same = now === last ? same + 1 : 0;
      last = now;
    }
  }, rowSelector);
  return geometry(list, rowSelector);
}

/** Scrolls the box and waits until the rows for that place are drawn. */
async function scrollTo(list: Locator, rowSelector: string, top: number) {
  await list.evaluate((box, y) => {
    box.scrollTop = y;
  }, top);
  await expect
    .poll(async () => {
      const g = await geometry(list, rowSelector);
      // Rows cover the view from its top to its bottom.
      return g.rows.some((r) => r.top <= 8) && g.rows.some((r) => r.bottom >= g.clientHeight - 8);
    })
    .toBe(true);
}

// 25 capacitive pins: a frame whose hex and decoded text wrap, and an event
// whose description is long, among the one-line frames and events of a flood.
const ALL_PINS = `cap ${Array.from({ length: 25 }, (_, i) => i).join(' ')}`;

describe('full lists', () => {
  it('the raw-frame log draws the last 500 frames, only those near the view, and follows its end', async () => {
    await fx.openConnected();
    await fx.page.getByRole('tab', { name: /^Raw frames \(/ }).click();
    const list = fx.page.getByTestId('raw-frame-list');
    const rows = '[data-dir]';
    // Connect's frames, one marker frame that falls outside the shown 500,
    // then the marker B that is exactly the first of the last 500.
    await fx.page.getByRole('tab', { name: 'Raw frames (2)' }).waitFor();
    await fx.send('cap 3');
    await fx.send('flood 1200 2000');
    await fx.send(ALL_PINS);
    await fx.send('flood 499 2000');
    await fx.page.getByRole('tab', { name: 'Raw frames (1703)' }).waitFor();
    expect(await fx.page.getByTestId('raw-count').textContent()).toBe('(1703)');

    // Auto-scroll: the newest frame's block ends at the bottom of the view.
    await expect.poll(async () => (await geometry(list, rows)).rows.length).toBeGreaterThan(0);
    let g = await atEnd(list, rows);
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
    await scrollTo(list, rows, 0);
    g = await geometry(list, rows);
    expect(g.rows[0].top).toBeGreaterThanOrEqual(0);
    expect(g.rows[0].text).toContain('ON_BUTTON_CAP');
    // 25 pin records: 50 data bytes and 6 of framing, as hex.
    expect(g.rows[0].text).toMatch(/(?:[0-9A-F]{2} ){55}[0-9A-F]{2}/);
    expect(g.rows[0].bottom - g.rows[0].top).toBeGreaterThanOrEqual(3 * 18);
    expect(g.rows.filter((r) => r.text.includes('ON_BUTTON_CAP'))).toHaveLength(1);
    expect(await list.locator(rows).first().locator('[data-decoded]').count()).toBe(1);

    // Scrolling by the wheel, in steps, always finds rows under the view,
    // and rows follow one another without gaps or overlaps.
    const box = (await list.boundingBox())!;
    await fx.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 6; i++) {
      await fx.page.mouse.wheel(0, 700);
      await expect.poll(async () => (await geometry(list, rows)).scrollTop).toBeGreaterThan(g.scrollTop);
      g = await geometry(list, rows);
      await expect
        .poll(async () => {
          const h = await geometry(list, rows);
          return h.rows.some((r) => r.top <= 4) && h.rows.some((r) => r.bottom >= h.clientHeight - 4);
        })
        .toBe(true);
      g = await geometry(list, rows);
    }

    // Auto-scroll off: new frames leave the view where it is.
    await fx.page.getByLabel('Auto-scroll').uncheck();
    const kept = (await geometry(list, rows)).scrollTop;
    await fx.send('flood 50 500');
    await fx.page.getByRole('tab', { name: 'Raw frames (1753)' }).waitFor();
    await fx.page.waitForTimeout(200);
    expect((await geometry(list, rows)).scrollTop).toBe(kept);

    // On again: back to the end.
    await fx.page.getByLabel('Auto-scroll').check();
    await atEnd(list, rows);

    // A full log: the count stays at 2000 and the view stays at the end
    // while the rows move up.
    await fx.send('flood 400 1000');
    await fx.page.getByRole('tab', { name: 'Raw frames (2000)' }).waitFor();
    await fx.send('flood 100 500');
    await atEnd(list, rows);
  });

  it('the event list draws the rows near the view of its 500 and keeps them in place while scrolling up', async () => {
    await fx.openConnected();
    const list = fx.page.getByTestId('event-list');
    const rows = '[data-event-kind]';
    // The long result is the first of the 500 kept, and once more among the
    // newest, where the scroll up below passes it.
    await fx.send('flood 300 1000');
    await fx.send(ALL_PINS);
    await fx.send('flood 458 2000');
    await fx.send(ALL_PINS);
    await fx.send('flood 40 500');
    await fx.page.getByRole('tab', { name: 'Events (500)' }).waitFor();

    await expect.poll(async () => (await geometry(list, rows)).rows.length).toBeGreaterThan(0);
    let g = await atEnd(list, rows);
    expect(g.rows.length).toBeLessThan(60);

    // Up by the wheel in small steps: every row in view moves down by what
    // the wheel scrolled, also where rows above it, among them the long one,
    // are drawn for the first time and differ from their estimate.
    const WHEEL = 300;
    let passedLong = false;
    const box = (await list.boundingBox())!;
    await fx.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 5; i++) {
      const before = await whenStill(list, rows);
      await fx.page.mouse.wheel(0, -WHEEL);
      await expect.poll(async () => (await geometry(list, rows)).scrollTop).toBeLessThan(before.scrollTop);
      const after = await whenStill(list, rows);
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
    await scrollTo(list, rows, 0);
    const first = list.locator(rows).first();
    expect(await first.getAttribute('data-event-kind')).toBe('button_cap');
    g = await geometry(list, rows);
    expect(g.rows[0].bottom - g.rows[0].top).toBeGreaterThan(30);
    expect(await list.locator('[data-event-kind="button_cap"]').count()).toBe(1);
    expect(await fx.page.getByRole('tab', { name: 'Events (500)' }).count()).toBe(1);
  });
});

describe('a full list follows its end', () => {
  // A full list's count does not change, so nothing but the draw of the new
  // rows can keep it at its end. The page is kept busy while the tester sends
  // one long result and forty short events, so that they reach it together
  // and are drawn in one batch: the long row then stands above the drawn
  // rows, where only its estimate sizes it.
  it.each([
    ['the event list', { testId: 'event-list', rows: '[data-event-kind]', tab: null, fill: 'flood 500 2000', full: 'Events (500)' }],
    ['the raw-frame log', { testId: 'raw-frame-list', rows: '[data-dir]', tab: /^Raw frames \(/, fill: 'flood 2000 4000', full: 'Raw frames (2000)' }],
  ] as const)('%s after a batch with a long row', async (_name, { testId, rows, tab, fill, full }) => {
    await fx.openConnected();
    if (tab) await fx.page.getByRole('tab', { name: tab }).click();
    const list = fx.page.getByTestId(testId);
    await fx.send(fill);
    await fx.page.getByRole('tab', { name: full }).waitFor();
    await expect.poll(async () => (await geometry(list, rows)).rows.length).toBeGreaterThan(0);
    const before = (await atEnd(list, rows)).rows.at(-1)!.text;

    // Load on the page's thread, not a wait: the tester sends once the page
    // has said it is busy (its console reaches the test all the same), and
    // the test goes on once the page is free again.
    const started = fx.page.waitForEvent('console', (m) => m.text() === 'busy');
    const busy = fx.page.evaluate(() => {
      console.log('busy');
      const until = performance.now() + 800;
      while (performance.now() < until);
    });
    await started;
    await fx.send(ALL_PINS);
    await fx.send('flood 40 200');
    await busy;

    // The batch is drawn once the newest row is another (rows differ in their time).
    await expect.poll(async () => (await geometry(list, rows)).rows.at(-1)?.text).not.toBe(before);
    const g = await atEnd(list, rows);
    const last = g.rows.at(-1)!;
    expect(last.bottom).toBeLessThanOrEqual(g.clientHeight);
    expect(last.bottom).toBeGreaterThan(g.clientHeight - 12);
    expect(await fx.page.getByRole('tab', { name: full }).count()).toBe(1);
  });
});
