// The page draws its text in the Roboto it carries, in Chromium and in
// WebKitGTK (the window's engine), whatever fonts the machine has: the faces
// of the weights it draws are loaded from the page's own origin, and a
// button, a heading and body text are drawn in them, not in a fallback font.
import { describe, expect, it } from 'vitest';
import type { EngineName, Query } from './engine';
import { useBrowserFixture } from './harness';

const ENGINES: EngineName[] = ['chromium', 'webkitgtk'];

const WEIGHTS = ['400', '500', '600', '700'];

const TEXTS: [string, Query][] = [
  ['a button', { within: '[data-testid="connection-toolbar"]', css: 'button', text: 'Connect' }],
  ['a heading', { css: 'h6', text: 'DB25 connector' }],
  ['body text', { within: '[data-testid="command-panel"]', css: 'span', text: 'Connect a device to enable commands.' }],
];

/** The width of the element's text as drawn, and as it would be drawn in Roboto alone and in the theme's fonts without Roboto. */
interface Widths {
  drawn: number;
  roboto: number;
  fallback: number;
}

describe.each(ENGINES)('%s', (engine) => {
  const fx = useBrowserFixture({ engine, tester: false });

  it('draws its text in the Roboto it carries', async () => {
    await fx.openPage();
    const view = fx.view;

    const faces = await view.evaluate(() =>
      Array.from(document.fonts)
        .filter((f) => f.family.replace(/["']/g, '') === 'Roboto')
        .map((f) => `${f.weight} ${f.style} ${f.status}`)
        .sort(),
    );
    expect(faces).toEqual(WEIGHTS.map((w) => `${w} normal loaded`));
    const files = await view.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .map((e) => new URL(e.name))
        .filter((u) => u.pathname.endsWith('.woff2'))
        .map((u) => `${u.origin === location.origin ? 'own origin' : u.origin} ${u.pathname.replace(/-[^-]+\.woff2$/, '')}`)
        .sort(),
    );
    expect(files).toEqual(WEIGHTS.map((w) => `own origin /assets/roboto-latin-${w}-normal`));

    for (const [what, query] of TEXTS) {
      const widths = await view.evaluate((q: Query): Widths => {
        const el = window.__e2e.get(q);
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        let text: Node | null = walker.nextNode();
        while (text && text.textContent?.trim() !== q.text) text = walker.nextNode();
        if (!text) throw new Error(`no text ${q.text}`);
        // The text without the spaces around it, which the page may collapse.
        const data = text.textContent!;
        const range = document.createRange();
        range.setStart(text, data.indexOf(q.text!));
        range.setEnd(text, data.indexOf(q.text!) + q.text!.length);
        const style = getComputedStyle(text.parentElement!);
        // The same text with the same font but for its family, beside the page.
        const width = (family: string) => {
          const span = document.createElement('span');
          span.textContent = q.text!;
          span.style.cssText = 'position: fixed; left: 0; top: 0; white-space: pre; visibility: hidden';
          for (const p of ['font-size', 'font-weight', 'font-style', 'font-stretch', 'letter-spacing', 'text-transform']) {
            span.style.setProperty(p, style.getPropertyValue(p));
          }
          span.style.fontFamily = family;
          document.body.appendChild(span);
          const w = span.getBoundingClientRect().width;
          span.remove();
          return w;
        };
        const others = style.fontFamily
          .split(',')
          .filter((f) => f.trim().replace(/["']/g, '') !== 'Roboto')
          .join(',');
        return { drawn: range.getBoundingClientRect().width, roboto: width('Roboto'), fallback: width(others) };
      }, query);
      expect(Math.abs(widths.drawn - widths.roboto), `${what}: ${JSON.stringify(widths)}`).toBeLessThan(0.5);
      expect(Math.abs(widths.drawn - widths.fallback), `${what}: ${JSON.stringify(widths)}`).toBeGreaterThan(1);
    }
  });
});
