// The page at the window's least size, at its default size and at a large
// one, in both themes, in Chromium against the simulated tester: what is in
// view without scrolling anything (the stop button and the connect hint, the
// results table's header with every column and its first rows) and where the
// notice stands against the lists, measured as the browser lays the page
// out. The screenshots of each size and theme go to the artifacts folder.
import type { Locator } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { screenshot, useBrowserFixture } from './harness';

const fx = useBrowserFixture();

interface Edges {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

/** An element's box and the part of it that is in view, both in window coordinates. */
interface InView {
  box: Edges;
  shown: Edges;
}

/**
 * Where the element stands and what of it is in view: inside the window and
 * inside the client area (borders and scroll bars left out) of every
 * ancestor that clips its overflow.
 */
function inView(locator: Locator): Promise<InView> {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const box = { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
    const shown = {
      top: Math.max(r.top, 0),
      bottom: Math.min(r.bottom, window.innerHeight),
      left: Math.max(r.left, 0),
      right: Math.min(r.right, window.innerWidth),
    };
    for (let a = el.parentElement; a; a = a.parentElement) {
      const style = getComputedStyle(a);
      const c = a.getBoundingClientRect();
      const top = c.top + a.clientTop;
      const left = c.left + a.clientLeft;
      if (style.overflowY !== 'visible') {
        shown.top = Math.max(shown.top, top);
        shown.bottom = Math.min(shown.bottom, top + a.clientHeight);
      }
      if (style.overflowX !== 'visible') {
        shown.left = Math.max(shown.left, left);
        shown.right = Math.min(shown.right, left + a.clientWidth);
      }
    }
    return { box, shown };
  });
}

const SLACK = 0.5;

/** Every edge of the element is in view. */
function wholly(v: InView): boolean {
  return (
    v.shown.top <= v.box.top + SLACK &&
    v.shown.bottom >= v.box.bottom - SLACK &&
    v.shown.left <= v.box.left + SLACK &&
    v.shown.right >= v.box.right - SLACK
  );
}

/** Its full height is in view, whatever of its width a sideways scroll hides. */
function fullHeight(v: InView): boolean {
  return v.shown.top <= v.box.top + SLACK && v.shown.bottom >= v.box.bottom - SLACK && v.shown.right > v.shown.left;
}

function overlap(a: Edges, b: Edges): boolean {
  return a.top < b.bottom && b.top < a.bottom && a.left < b.right && b.left < a.right;
}

const panelButton = (name: string) => fx.page.getByTestId('command-panel').getByRole('button', { name, exact: true });
const hint = () => fx.page.getByText('Connect a device to enable commands.');

/**
 * Waits until the list box stands at its end, where auto-scroll keeps it:
 * its last row in view; the scroll that brings the end into view may leave
 * out the box's bottom padding.
 */
async function atEnd(list: Locator) {
  await expect
    .poll(() =>
      list.evaluate(
        (box) => box.scrollTop + box.clientHeight >= box.scrollHeight - parseFloat(getComputedStyle(box).paddingBottom) - 2,
      ),
    )
    .toBe(true);
}

/**
 * Has the tester ignore a command, so that its timeout raises a notice of two
 * lines, and gives that notice's box once it has grown to its full size.
 */
async function timeoutNotice(): Promise<Edges> {
  await fx.send('silent on');
  await panelButton('Detect insert').click();
  // Measured in the page in the first frame that shows the notice whole:
  // the notice has been open for no more than its growth by then, far less
  // than the 8 s before it hides itself.
  const box = await fx.page.waitForFunction(() => {
    const alert = document.querySelector('[data-testid="notice"]');
    if (!alert?.textContent?.startsWith('DETECT_INSERT: ')) return null;
    const style = getComputedStyle(alert);
    if (style.opacity !== '1' || style.transform !== 'none') return null;
    const r = alert.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  });
  await fx.send('silent off');
  await fx.waitIdle();
  return (await box.jsonValue())!;
}

const SIZES = [
  { width: 900, height: 600 }, // the window's least size
  { width: 1200, height: 850 }, // its size at the start
  { width: 1920, height: 1200 },
];
const CASES = SIZES.flatMap((size) => (['dark', 'light'] as const).map((mode) => ({ ...size, mode })));

describe('layout', () => {
  it.each(CASES)('at $width×$height, $mode', async ({ width, height, mode }) => {
    const name = `layout-${width}x${height}-${mode}`;
    await fx.openPage({ viewport: { width, height }, theme: mode });

    // Disconnected: the stop button and the hint under it, whole.
    for (const [what, v] of [
      ['Stop (IDLE)', await inView(panelButton('Stop (IDLE)'))],
      ['connect hint', await inView(hint())],
    ] as const) {
      expect(wholly(v), `${what}: ${JSON.stringify(v)}`).toBe(true);
    }
    await screenshot(fx.page, `${name}-1-disconnected`);

    // Results of all three kinds: the header and the first three rows in
    // view, and the stop button still whole.
    await fx.connect();
    await fx.waitIdle();
    await fx.send('static');
    await fx.send('mech');
    await fx.send('cap 4 9');
    const table = fx.page.getByTestId('results-table');
    await table.locator('[data-source="touch"]').nth(1).waitFor();
    const rows = [table.locator('thead tr'), ...[0, 1, 2].map((i) => table.locator('tbody tr').nth(i))];
    for (const [i, row] of rows.entries()) {
      const v = await inView(row);
      expect(fullHeight(v), `results row ${i} (0 is the header): ${JSON.stringify(v)}`).toBe(true);
    }
    // Every column in view, the measured values too, without a sideways scroll.
    const headers = table.locator('thead th');
    expect(await headers.count()).toBe(7);
    for (const header of await headers.all()) {
      const v = await inView(header);
      expect(wholly(v), `results header "${await header.textContent()}": ${JSON.stringify(v)}`).toBe(true);
    }
    expect(wholly(await inView(panelButton('Stop (IDLE)')))).toBe(true);
    await fx.page.mouse.move(0, 0);
    await screenshot(fx.page, `${name}-2-results`);

    // A list full enough to reach the notice's height, following its end;
    // the notice covers none of it, nor the results and the stop button.
    const eventsTab = fx.page.getByRole('tab', { name: /^Events \(/ });
    const before = Number(/\((\d+)\)/.exec((await eventsTab.textContent()) ?? '')?.[1]);
    await fx.send('flood 60 1000');
    await fx.page.getByRole('tab', { name: `Events (${before + 60})` }).waitFor();
    const events = fx.page.getByTestId('event-list');
    await atEnd(events);
    const overEvents = await timeoutNotice();
    await screenshot(fx.page, `${name}-3-notice`);
    const newestEvent = await inView(events.locator('[data-event-kind]').last());
    expect(wholly(newestEvent), JSON.stringify(newestEvent)).toBe(true);
    for (const [what, v] of [
      ['event list', await inView(events)],
      ['results table', await inView(table)],
      ['Stop (IDLE)', await inView(panelButton('Stop (IDLE)'))],
    ] as const) {
      expect(overlap(overEvents, v.box), `notice ${JSON.stringify(overEvents)} over the ${what} ${JSON.stringify(v.box)}`).toBe(false);
    }

    await fx.page.getByRole('tab', { name: /^Raw frames \(/ }).click();
    const frames = fx.page.getByTestId('raw-frame-list');
    await frames.locator('[data-dir]').first().waitFor();
    await atEnd(frames);
    const overFrames = await timeoutNotice();
    await atEnd(frames);
    const list = await inView(frames);
    const newestFrame = await inView(frames.locator('[data-dir]').last());
    expect(wholly(newestFrame), JSON.stringify(newestFrame)).toBe(true);
    expect(overlap(overFrames, list.box), `notice ${JSON.stringify(overFrames)} over ${JSON.stringify(list.box)}`).toBe(false);
  });
});

describe('sliders', () => {
  // The value label shows over a slider while it has the keyboard's focus;
  // at the ends of the range it stands at the caption's start or end.
  it('a value label covers neither caption, at either end of its range', async () => {
    await fx.openPage();
    const captions = [fx.page.locator('#sensitivity-label'), fx.page.locator('#buzzer-label')];
    for (const [name, key, text] of [
      ['Sensitivity', 'Home', 'Sensitivity: 0'],
      ['Sensitivity', 'End', 'Sensitivity: 128'],
      ['Buzzer', 'Home', 'Buzzer: 0 %'],
      ['Buzzer', 'End', 'Buzzer: 100 %'],
    ] as const) {
      const slider = fx.page.getByRole('slider', { name: new RegExp(`^${name}`) });
      await slider.focus();
      await fx.page.keyboard.press(key);
      await fx.page.getByText(text, { exact: true }).waitFor();
      // The label grows into view; measured once it is at full size.
      const label = await fx.page.waitForFunction(() => {
        const open = document.querySelector('.MuiSlider-valueLabelOpen');
        if (!open || new DOMMatrix(getComputedStyle(open).transform).a !== 1) return null;
        const r = open.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
      });
      const box = (await label.jsonValue())!;
      for (const caption of captions) {
        const c = (await inView(caption)).box;
        expect(overlap(box, c), `${text}: label ${JSON.stringify(box)} over caption ${JSON.stringify(c)}`).toBe(false);
      }
      await slider.blur();
    }
  });
});
