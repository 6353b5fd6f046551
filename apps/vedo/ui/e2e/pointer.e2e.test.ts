// What a real pointer meets on the page, in Chromium and in WebKitGTK (the
// window's engine): the pins under it, the tooltips that open and close as
// it comes and goes, and double-clicks on the connection button.
import { describe, expect, it } from 'vitest';
import { clickOn, ENGINES, pointAt, waitForElement, type EnginePage, type Query } from './engine';
import { useBrowserFixture, type BrowserFixture } from './harness';

const CHIPS = '[data-testid="connection-chips"]';
const connectionButton = (text: 'Connect' | 'Disconnect'): Query => ({
  within: '[data-testid="connection-toolbar"]',
  css: 'button',
  text,
});

/** The tooltip's text while one is shown, else null. */
const tooltipText = (view: EnginePage) =>
  view.evaluate(() => document.querySelector('[role="tooltip"]')?.textContent ?? null);
const tooltipShows = (view: EnginePage, text: string) =>
  view.waitFor((t: string) => document.querySelector('[role="tooltip"]')?.textContent === t, text);
const tooltipGone = (view: EnginePage) => view.waitFor(() => document.querySelector('[role="tooltip"]') === null);

/**
 * From now on, for history(): the first connection chip's text each time it
 * changes ("Connecting…" left out, since a connection that is quick enough
 * may never draw it), and the count of each click in the page, as the
 * engine counted it (1 for a single click, 2 for a double-click's second).
 */
async function recordHistory(view: EnginePage) {
  await view.evaluate((chips: string) => {
    const w = window as unknown as { chips: string[]; clicks: number[]; stopRecording?: () => void };
    w.stopRecording?.();
    const first = () => document.querySelector(`${chips} .MuiChip-label`)?.textContent ?? '';
    w.chips = [first()];
    w.clicks = [];
    const observer = new MutationObserver(() => {
      const text = first();
      if (text !== 'Connecting…' && text !== w.chips.at(-1)) w.chips.push(text);
    });
    observer.observe(document.querySelector(chips)!, { childList: true, subtree: true, characterData: true });
    const onClick = (e: MouseEvent) => w.clicks.push(e.detail);
    document.addEventListener('click', onClick, true);
    w.stopRecording = () => {
      observer.disconnect();
      document.removeEventListener('click', onClick, true);
    };
  }, CHIPS);
}
const history = (view: EnginePage) =>
  view.evaluate(() => {
    const w = window as unknown as { chips: string[]; clicks: number[] };
    return { chips: w.chips, clicks: w.clicks };
  });
const chipShows = (view: EnginePage, text: string) =>
  waitForElement(view, { within: CHIPS, css: '.MuiChip-label', text });

/**
 * Results with every kind of pin drawing: empty, filled, a released button's
 * ring and an idle touch pad's ring (pins 4 and 9 keep their mechanical BUT1
 * and BUT0; 10 is idle, 11 active).
 */
const showEveryKindOfPin = (fx: BrowserFixture) => fx.connectWithResults([10, 11]);

describe.each(ENGINES)('%s', (engine) => {
  const fx = useBrowserFixture({ engine });

  it('each pin takes the pointer on its whole disc, rings too, and shows its tooltip at its centre', async () => {
    await fx.openPage();
    await showEveryKindOfPin(fx);
    const states = await fx.view.evaluate(() =>
      Array.from(document.querySelectorAll('[data-pin]')).map((g) => g.getAttribute('data-state')),
    );
    expect(states).toEqual(expect.arrayContaining(['NOT_CONNECTED', 'LED_A', 'BUT0', 'BUT1', 'TCH0', 'TCH1']));

    // The element at each pin's centre, and at four points near its rim,
    // belongs to that pin.
    const owners = await fx.view.evaluate(() => {
      const svg = document.querySelector('svg[aria-label="DB25 connector"]') as SVGSVGElement;
      const toScreen = svg.getScreenCTM()!;
      return Array.from(document.querySelectorAll('[data-pin] circle')).map((c) => {
        const circle = c as SVGCircleElement;
        const [cx, cy, r] = [circle.cx.baseVal.value, circle.cy.baseVal.value, circle.r.baseVal.value * 0.8];
        return [
          [cx, cy],
          [cx - r, cy],
          [cx + r, cy],
          [cx, cy - r],
          [cx, cy + r],
        ].map(([x, y]) => {
          const p = new DOMPoint(x, y).matrixTransform(toScreen);
          return document.elementFromPoint(p.x, p.y)?.closest('[data-pin]')?.getAttribute('data-pin') ?? null;
        });
      });
    });
    expect(owners).toEqual(Array.from({ length: 25 }, (_, i) => Array(5).fill(String(i))));

    // The pointer at the centre of a ring names its pin.
    for (const [pin, state] of [
      [9, 'BUT0'],
      [10, 'TCH0'],
    ] as const) {
      const at = await pointAt(fx.view, { css: `[data-pin="${pin}"]` });
      await fx.view.move(at.x, at.y);
      await tooltipShows(fx.view, `Index ${pin} · DB25 pin ${pin + 1} · ${state}`);
    }
  });

  it('every tooltip closes when the pointer leaves its control, also after a click on it', async () => {
    await fx.openPage();
    const away = await pointAt(fx.view, { css: '[data-testid="event-list"]' });
    const hoverClickLeave = async (q: Query, tooltip: string, after?: string) => {
      const at = await pointAt(fx.view, q);
      await fx.view.move(at.x, at.y);
      await tooltipShows(fx.view, tooltip);
      await fx.view.click(at.x, at.y);
      if (after) await tooltipShows(fx.view, after);
      await fx.view.move(away.x, away.y);
      await tooltipGone(fx.view);
    };

    // The theme switch: its icon is replaced under the pointer by the click.
    await hoverClickLeave({ css: 'button[aria-label="Switch to light mode"]' }, 'Switch to light mode', 'Switch to dark mode');
    await hoverClickLeave({ css: 'button[aria-label="Switch to dark mode"]' }, 'Switch to dark mode', 'Switch to light mode');
    await hoverClickLeave({ css: 'button[aria-label="Refresh port list"]' }, 'Refresh port list');

    // "Capacitive buttons" while no pin is chosen, disabled.
    await clickOn(fx.view, { within: '[data-testid="command-panel"]', css: 'button', text: 'none' });
    const cap = await pointAt(fx.view, { within: '[data-testid="command-panel"]', css: 'span', textPrefix: 'Capacitive buttons' });
    await fx.view.move(cap.x, cap.y);
    await tooltipShows(fx.view, 'Select at least one pin');
    await fx.view.move(away.x, away.y);
    await tooltipGone(fx.view);

    // The pins: a ring, a filled one, and one that a result redraws while
    // the pointer is on it.
    await showEveryKindOfPin(fx);
    await hoverClickLeave({ css: '[data-pin="9"]' }, 'Index 9 · DB25 pin 10 · BUT0');
    await hoverClickLeave({ css: '[data-pin="0"]' }, 'Index 0 · DB25 pin 1 · LED_A');
    const pin12 = await pointAt(fx.view, { css: '[data-pin="12"]' });
    await fx.view.move(pin12.x, pin12.y);
    await tooltipShows(fx.view, 'Index 12 · DB25 pin 13 · NOT_CONNECTED');
    await fx.send('cap 12');
    await tooltipShows(fx.view, 'Index 12 · DB25 pin 13 · TCH0');
    await fx.view.move(away.x, away.y);
    await tooltipGone(fx.view);
    expect(await tooltipText(fx.view)).toBeNull();
  });

  it('a double-click on Connect leaves the tester connected, one on Disconnect disconnected; a later click acts', async () => {
    await fx.openPage();
    await recordHistory(fx.view);
    // The second click of the double-click lands once the first has done its
    // work: the button in its place is the other one.
    const connect = await pointAt(fx.view, connectionButton('Connect'));
    if (engine === 'chromium') {
      await fx.view.click(connect.x, connect.y, 1);
      await waitForElement(fx.view, connectionButton('Disconnect'));
      await fx.view.click(connect.x, connect.y, 2);
    } else {
      // WebKitGTK counts the clicks itself, within the desktop's double-click
      // time; the simulated tester connects well within the gap.
      await fx.view.doubleClick(connect.x, connect.y, 200);
    }
    await chipShows(fx.view, 'KX71R V1.2.0');
    // A deliberate click later (away from the double-click's place, so that
    // no engine counts it as a third click) disconnects.
    const disconnect = await pointAt(fx.view, connectionButton('Disconnect'));
    await fx.view.click(disconnect.x + 20, disconnect.y, 1);
    await chipShows(fx.view, 'Disconnected');
    expect(await history(fx.view)).toEqual({ chips: ['Disconnected', 'KX71R V1.2.0', 'Disconnected'], clicks: [1, 2, 1] });

    // And the other way round, with the pointer about 200 ms apart: the
    // disconnection is done long before the second click comes.
    await clickOn(fx.view, connectionButton('Connect'));
    await chipShows(fx.view, 'KX71R V1.2.0');
    await recordHistory(fx.view);
    const button = await pointAt(fx.view, connectionButton('Disconnect'));
    await fx.view.doubleClick(button.x - 20, button.y, 200);
    await chipShows(fx.view, 'Disconnected');
    const again = await pointAt(fx.view, connectionButton('Connect'));
    await fx.view.click(again.x + 20, again.y, 1);
    await chipShows(fx.view, 'KX71R V1.2.0');
    expect(await history(fx.view)).toEqual({ chips: ['KX71R V1.2.0', 'Disconnected', 'KX71R V1.2.0'], clicks: [1, 2, 1] });
  });
});
