// The page at the window's least size, at its default size and at a large
// one, in both themes, in Chromium and in WebKitGTK (the window's engine)
// against the simulated tester: what is in view without scrolling anything
// (the stop button and the connect hint, the connector picture inside its
// row, the results table's header with every column and its first rows) and
// where the notice stands against the lists, measured as each engine lays
// the page out; and the picture as the window is resized. The screenshots of
// each size, theme and engine go to the artifacts folder.
import { describe, expect, it } from 'vitest';
import { clickOn, ENGINES, inView, waitForElement, type Edges, type EnginePage, type InView, type Query } from './engine';
import { screenshot, useBrowserFixture, type BrowserFixture } from './harness';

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

const panelButton = (text: string): Query => ({ within: '[data-testid="command-panel"]', css: 'button', text });
const HINT: Query = { within: '[data-testid="command-panel"]', css: 'span', text: 'Connect a device to enable commands.' };
const TABLE = '[data-testid="results-table"]';

/** The connector picture and its row: the row's box, the box inside its padding, and the picture as drawn (its view box on the screen). */
interface PictureInRow {
  row: Edges;
  content: Edges;
  picture: Edges;
}

function pictureInRow(view: EnginePage): Promise<PictureInRow> {
  return view.evaluate(() => {
    const row = document.querySelector('[data-testid="connector-row"]')!;
    const edges = (r: DOMRect) => ({ top: r.top, bottom: r.bottom, left: r.left, right: r.right });
    const box = row.getBoundingClientRect();
    const style = getComputedStyle(row);
    return {
      row: edges(box),
      content: {
        top: box.top + parseFloat(style.paddingTop),
        bottom: box.bottom - parseFloat(style.paddingBottom),
        left: box.left + parseFloat(style.paddingLeft),
        right: box.right - parseFloat(style.paddingRight),
      },
      picture: (() => {
        const svg = row.querySelector('svg[aria-label="DB25 connector"]') as SVGSVGElement;
        const toScreen = svg.getScreenCTM()!;
        const v = svg.viewBox.baseVal;
        const from = new DOMPoint(v.x, v.y).matrixTransform(toScreen);
        const to = new DOMPoint(v.x + v.width, v.y + v.height).matrixTransform(toScreen);
        return { top: from.y, bottom: to.y, left: from.x, right: to.x };
      })(),
    };
  });
}

// The picture's own shape (its view box) and its widest.
const PICTURE_RATIO = 560 / 128;
const PICTURE_MAX_WIDTH = 640;

/**
 * The whole picture inside its row's padding, and as large as the row lets
 * it be: as wide as the row, at most 640 px, unless the row's height holds
 * it smaller; its height follows from its width.
 */
function expectPictureFits(p: PictureInRow, where: string) {
  const text = `${where}: ${JSON.stringify(p)}`;
  expect(p.picture.top, text).toBeGreaterThanOrEqual(p.content.top - SLACK);
  expect(p.picture.bottom, text).toBeLessThanOrEqual(p.content.bottom + SLACK);
  expect(p.picture.left, text).toBeGreaterThanOrEqual(p.content.left - SLACK);
  expect(p.picture.right, text).toBeLessThanOrEqual(p.content.right + SLACK);
  const room = { width: p.content.right - p.content.left, height: p.content.bottom - p.content.top };
  const width = Math.min(room.width, PICTURE_MAX_WIDTH, room.height * PICTURE_RATIO);
  // Within a pixel: the engines round a box's size to their own units.
  expect(Math.abs(p.picture.right - p.picture.left - width), text).toBeLessThanOrEqual(1);
  expect(Math.abs(p.picture.bottom - p.picture.top - width / PICTURE_RATIO), text).toBeLessThanOrEqual(1);
}

/**
 * Waits until the list box stands at its end, where auto-scroll keeps it:
 * its last row in view; the scroll that brings the end into view may leave
 * out the box's bottom padding.
 */
async function atEnd(view: EnginePage, list: string) {
  await view.waitFor((css: string) => {
    const box = document.querySelector(css);
    return !!box && box.scrollTop + box.clientHeight >= box.scrollHeight - parseFloat(getComputedStyle(box).paddingBottom) - 2;
  }, list);
}

/**
 * Has the tester ignore a command, so that its timeout raises a notice of two
 * lines, and gives that notice's box once it has grown to its full size.
 */
async function timeoutNotice(fx: BrowserFixture): Promise<Edges> {
  await fx.send('silent on');
  await clickOn(fx.view, panelButton('Detect insert'));
  // Measured in the page in the first frame that shows the notice whole:
  // the notice has been open for no more than its growth by then, far less
  // than the 8 s before it hides itself.
  const box = await fx.view.waitFor(() => {
    const alert = document.querySelector('[data-testid="notice"]');
    if (!alert?.textContent?.startsWith('DETECT_INSERT: ')) return null;
    const style = getComputedStyle(alert);
    if (style.opacity !== '1' || style.transform !== 'none') return null;
    const r = alert.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  });
  await fx.send('silent off');
  await fx.waitIdle();
  return box;
}

const SIZES = [
  { width: 900, height: 600 }, // the window's least size
  { width: 1200, height: 850 }, // its size at the start
  { width: 1920, height: 1200 },
];
const CASES = SIZES.flatMap((size) => (['dark', 'light'] as const).map((mode) => ({ ...size, mode })));

describe.each(ENGINES)('%s', (engine) => {
  const fx = useBrowserFixture({ engine });

  describe('layout', () => {
    it.each(CASES)('at $width×$height, $mode', async ({ width, height, mode }) => {
      const name = `layout-${width}x${height}-${mode}`;
      await fx.openPage({ viewport: { width, height }, theme: mode });

      // Disconnected: the stop button and the hint under it, whole.
      for (const [what, v] of [
        ['Stop (IDLE)', await inView(fx.view, panelButton('Stop (IDLE)'))],
        ['connect hint', await inView(fx.view, HINT)],
      ] as const) {
        expect(wholly(v), `${what}: ${JSON.stringify(v)}`).toBe(true);
      }
      expectPictureFits(await pictureInRow(fx.view), 'disconnected');
      await screenshot(fx.view, `${name}-1-disconnected`);

      // Results of all three kinds: the picture still inside its row, the
      // header and the first three rows in view, and the stop button still
      // whole.
      await fx.connectWithResults([4, 9]);
      expectPictureFits(await pictureInRow(fx.view), 'with results');
      const rows: Query[] = [
        { within: TABLE, css: 'thead tr' },
        ...[0, 1, 2].map((nth) => ({ within: TABLE, css: 'tbody tr', nth })),
      ];
      for (const [i, row] of rows.entries()) {
        const v = await inView(fx.view, row);
        expect(fullHeight(v), `results row ${i} (0 is the header): ${JSON.stringify(v)}`).toBe(true);
      }
      // Every column in view, the measured values too, without a sideways scroll.
      const headers = await fx.view.evaluate((table: string) => document.querySelectorAll(`${table} thead th`).length, TABLE);
      expect(headers).toBe(7);
      for (let nth = 0; nth < headers; nth++) {
        const v = await inView(fx.view, { within: TABLE, css: 'thead th', nth });
        expect(wholly(v), `results header ${nth}: ${JSON.stringify(v)}`).toBe(true);
      }
      expect(wholly(await inView(fx.view, panelButton('Stop (IDLE)')))).toBe(true);
      await fx.view.move(0, 0);
      await screenshot(fx.view, `${name}-2-results`);

      // A list full enough to reach the notice's height, following its end;
      // the notice covers none of it, nor the results and the stop button.
      const tabCount = (label: string) =>
        fx.view.evaluate((l: string) => {
          const tab = Array.from(document.querySelectorAll('[role="tab"]')).find((t) => t.textContent?.startsWith(`${l} (`));
          return Number(/\((\d+)\)/.exec(tab?.textContent ?? '')?.[1]);
        }, label);
      const before = await tabCount('Events');
      await fx.send('flood 60 1000');
      await waitForElement(fx.view, { css: '[role="tab"]', text: `Events (${before + 60})` });
      const events = '[data-testid="event-list"]';
      await atEnd(fx.view, events);
      const overEvents = await timeoutNotice(fx);
      await screenshot(fx.view, `${name}-3-notice`);
      const newestEvent = await inView(fx.view, { within: events, css: '[data-event-kind]', nth: -1 });
      expect(wholly(newestEvent), JSON.stringify(newestEvent)).toBe(true);
      for (const [what, v] of [
        ['event list', await inView(fx.view, { css: events })],
        ['results table', await inView(fx.view, { css: TABLE })],
        ['Stop (IDLE)', await inView(fx.view, panelButton('Stop (IDLE)'))],
      ] as const) {
        expect(overlap(overEvents, v.box), `notice ${JSON.stringify(overEvents)} over the ${what} ${JSON.stringify(v.box)}`).toBe(false);
      }

      await clickOn(fx.view, { css: '[role="tab"]', textPrefix: 'Raw frames (' });
      const frames = '[data-testid="raw-frame-list"]';
      await waitForElement(fx.view, { within: frames, css: '[data-dir]' });
      await atEnd(fx.view, frames);
      const overFrames = await timeoutNotice(fx);
      await atEnd(fx.view, frames);
      const list = await inView(fx.view, { css: frames });
      const newestFrame = await inView(fx.view, { within: frames, css: '[data-dir]', nth: -1 });
      expect(wholly(newestFrame), JSON.stringify(newestFrame)).toBe(true);
      expect(overlap(overFrames, list.box), `notice ${JSON.stringify(overFrames)} over ${JSON.stringify(list.box)}`).toBe(false);
    });
  });

  // The user shrinks and grows the window with results shown: at every size
  // the picture is inside its row and as large as the row lets it be.
  it('the connector picture stays inside its row as the window is resized', async () => {
    await fx.openPage();
    await fx.connectWithResults([4, 9]);
    const sizes = [
      { width: 900, height: 600 },
      { width: 1200, height: 650 },
      { width: 1400, height: 700 },
      { width: 1920, height: 1200 },
      { width: 1000, height: 1000 },
      { width: 900, height: 600 },
      { width: 1200, height: 850 },
    ];
    for (const size of sizes) {
      await fx.view.setViewport(size);
      await fx.view.waitFor((s: { width: number; height: number }) => innerWidth === s.width && innerHeight === s.height, size);
      const p = await pictureInRow(fx.view);
      console.log(`${engine} ${size.width}×${size.height}: picture ends at ${p.picture.bottom.toFixed(1)} px, its row at ${p.row.bottom.toFixed(1)} px`);
      expectPictureFits(p, `${size.width}×${size.height}`);
    }
    await screenshot(fx.view, 'layout-resized');
  });

  describe('sliders', () => {
    // The value label shows over a slider while it has the keyboard's focus;
    // at the ends of the range it stands at the caption's start or end.
    it('a value label covers neither caption, at either end of its range', async () => {
      await fx.openPage();
      const captions: Query[] = [{ css: '#sensitivity-label' }, { css: '#buzzer-label' }];
      for (const [key, css, text] of [
        ['Home', 'sensitivity', 'Sensitivity: 0'],
        ['End', 'sensitivity', 'Sensitivity: 128'],
        ['Home', 'buzzer', 'Buzzer: 0 %'],
        ['End', 'buzzer', 'Buzzer: 100 %'],
      ] as const) {
        await fx.view.evaluate((label: string) => {
          (document.querySelector(`input[aria-labelledby="${label}-label"]`) as HTMLInputElement).focus();
        }, css);
        await fx.view.press(key);
        await waitForElement(fx.view, { css: `#${css}-label`, text });
        // The label grows into view; measured once it is at full size.
        const box = await fx.view.waitFor(() => {
          const open = document.querySelector('.MuiSlider-valueLabelOpen');
          if (!open || new DOMMatrix(getComputedStyle(open).transform).a !== 1) return null;
          const r = open.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
        });
        for (const caption of captions) {
          const c = (await inView(fx.view, caption)).box;
          expect(overlap(box, c), `${text}: label ${JSON.stringify(box)} over caption ${JSON.stringify(c)}`).toBe(false);
        }
        await fx.view.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
      }
    });
  });
});
