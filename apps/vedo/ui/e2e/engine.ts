// One face for the two engines the page meets: Chromium (driven by
// playwright-core) and WebKitGTK, the window's own engine (driven over
// WebDriver). A test written against EnginePage runs in both; what it does
// is what a person does: a real pointer and keys, and the page as the
// engine lays it out.
import { writeFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { SCRIPT_TIMEOUT_MS, type WebDriverSession } from './webdriver';

export type EngineName = 'chromium' | 'webkitgtk';

export interface Size {
  width: number;
  height: number;
}

/** The keys the tests press. */
export type Key = 'Home' | 'End';

/**
 * An element the page holds, found in the page: the first (or the `nth`,
 * from 0, or from the end when below 0) that matches `css` (inside `within` when given) and whose trimmed
 * text is `text`, or starts with `textPrefix`, when those are given.
 */
export interface Query {
  css: string;
  within?: string;
  text?: string;
  textPrefix?: string;
  nth?: number;
}

/** A function that runs in the page: it sees nothing of the test's scope but its one argument. */
export type PageFunction<A, R> = (arg: A) => R | Promise<R>;

export interface EnginePage {
  readonly engine: EngineName;
  goto(url: string): Promise<void>;
  /** The page's viewport (not the window's outer size). */
  setViewport(size: Size): Promise<void>;
  evaluate<R, A = undefined>(fn: PageFunction<A, R>, arg?: A): Promise<R>;
  /** Checks `fn` at every drawn frame until it gives a truthy value, and gives that value. */
  waitFor<R, A = undefined>(fn: (arg: A) => R, arg?: A): Promise<NonNullable<R>>;
  move(x: number, y: number): Promise<void>;
  /** A press and release of the main button where the pointer is; `count` is the click's count in a multi-click. */
  click(x: number, y: number, count?: number): Promise<void>;
  /** Two clicks at one place, `gapMs` apart: a person's double-click. */
  doubleClick(x: number, y: number, gapMs: number): Promise<void>;
  press(key: Key): Promise<void>;
  screenshot(path: string): Promise<void>;
}

/** An element's edges in window coordinates. */
export interface Edges {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

/** An element's box and the part of it that is in view, both in window coordinates. */
export interface InView {
  box: Edges;
  shown: Edges;
}

/** What the tests' own functions find in the page once it has loaded (installPageHelpers). */
export interface PageHelpers {
  find(q: Query): Element | null;
  findAll(q: Query): Element[];
  inView(el: Element): InView;
  clickPoint(q: Query): { x: number; y: number } | null;
}

declare global {
  interface Window {
    __e2e: PageHelpers;
  }
}

/** Runs in the page at each load: the helpers the tests' page functions call. */
function installPageHelpers() {
  if (window.__e2e) return;
  const findAll = (q: Query): Element[] => {
    const root = q.within ? document.querySelector(q.within) : document;
    return Array.from(root?.querySelectorAll(q.css) ?? []).filter((el) => {
      const text = (el.textContent ?? '').trim();
      return (q.text === undefined || text === q.text) && (q.textPrefix === undefined || text.startsWith(q.textPrefix));
    });
  };
  // Where the element stands and what of it is in view: inside the window
  // and inside the client area (borders and scroll bars left out) of every
  // ancestor that clips its overflow.
  const inView = (el: Element): InView => {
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
  };
  // Where a pointer would click the element, once it stands still (no
  // transition runs on it or around it, as while a menu or dialog grows, and
  // two frames give it the same box) and is what the pointer would hit there;
  // null until then. A press and a release on two different items of a
  // growing menu would click neither. One that a scrolling box hides is
  // scrolled into view first.
  const lastBoxes = new WeakMap<Element, string>();
  const moving = (el: Element) => {
    for (let a: Element | null = el; a; a = a.parentElement) {
      if (a.getAnimations().some((animation) => animation.playState === 'running')) return true;
    }
    return false;
  };
  const clickPoint = (q: Query) => {
    const found = findAll(q).at(q.nth ?? 0);
    if (!found || moving(found)) return null;
    const r = found.getBoundingClientRect();
    const key = `${r.left},${r.top},${r.width},${r.height}`;
    const still = lastBoxes.get(found) === key;
    lastBoxes.set(found, key);
    if (!still || r.width === 0 || r.height === 0) return null;
    const x = Math.round(r.left + r.width / 2);
    const y = Math.round(r.top + r.height / 2);
    const hit = document.elementFromPoint(x, y);
    if (hit && (hit === found || found.contains(hit))) return { x, y };
    const { shown } = inView(found);
    if (shown.top > r.top + 0.5 || shown.bottom < r.bottom - 0.5) found.scrollIntoView({ block: 'nearest' });
    return null;
  };
  window.__e2e = { find: (q) => findAll(q).at(q.nth ?? 0) ?? null, findAll, inView, clickPoint };
}

/** Where the pointer would click the element that `q` finds, once it can be clicked there. */
export function pointAt(view: EnginePage, q: Query): Promise<{ x: number; y: number }> {
  return view.waitFor((query: Query) => window.__e2e.clickPoint(query), q);
}

/** Clicks the element that `q` finds, once it can be clicked. */
export async function clickOn(view: EnginePage, q: Query): Promise<void> {
  const at = await pointAt(view, q);
  await view.click(at.x, at.y);
}

/** Waits until the page holds an element that `q` finds. */
export async function waitForElement(view: EnginePage, q: Query): Promise<void> {
  await view.waitFor((query: Query) => window.__e2e.find(query) !== null, q);
}

/** Where the element that `q` finds stands, and what of it is in view. */
export function inView(view: EnginePage, q: Query): Promise<InView> {
  return view.evaluate((query: Query) => {
    const el = window.__e2e.find(query);
    if (!el) throw new Error(`no element ${JSON.stringify(query)}`);
    return window.__e2e.inView(el);
  }, q);
}

export class ChromiumPage implements EnginePage {
  readonly engine = 'chromium';
  private constructor(readonly page: Page) {}

  static async create(page: Page): Promise<ChromiumPage> {
    await page.addInitScript(installPageHelpers);
    return new ChromiumPage(page);
  }

  async goto(url: string) {
    await this.page.goto(url);
  }
  async setViewport(size: Size) {
    await this.page.setViewportSize(size);
  }
  evaluate<R, A>(fn: PageFunction<A, R>, arg?: A): Promise<R> {
    // Playwright's own argument types are narrower than the tests need.
    return this.page.evaluate(fn as unknown as (a: unknown) => R, arg as unknown);
  }
  async waitFor<R, A>(fn: (arg: A) => R, arg?: A): Promise<NonNullable<R>> {
    const handle = await this.page.waitForFunction(fn as unknown as (a: unknown) => R, arg as unknown, {
      polling: 'raf',
      timeout: SCRIPT_TIMEOUT_MS,
    });
    return (await handle.jsonValue()) as NonNullable<R>;
  }
  async move(x: number, y: number) {
    await this.page.mouse.move(x, y);
  }
  async click(x: number, y: number, count = 1) {
    // Chromium takes the click count from its input, as from the desktop.
    await this.page.mouse.move(x, y);
    await this.page.mouse.down({ clickCount: count });
    await this.page.mouse.up({ clickCount: count });
  }
  async doubleClick(x: number, y: number, gapMs: number) {
    await this.click(x, y, 1);
    await new Promise((r) => setTimeout(r, gapMs));
    await this.click(x, y, 2);
  }
  async press(key: Key) {
    await this.page.keyboard.press(key);
  }
  async screenshot(path: string) {
    await this.page.screenshot({ path });
  }
}

// The WebDriver key codes of the keys the tests press.
const WEBDRIVER_KEYS: Record<Key, string> = {
  Home: '\uE011',
  End: '\uE010',
};

const mouse = (actions: unknown[]) => ({ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions });

export class WebKitGtkPage implements EnginePage {
  readonly engine = 'webkitgtk';
  constructor(readonly session: WebDriverSession) {}

  async goto(url: string) {
    await this.session.goto(url);
  }

  /** What MiniBrowser's own bar takes of its window; the rest is the page's. */
  private chrome: Size | null = null;

  async setViewport(size: Size) {
    // The page learns a new window size some frames after the window has it,
    // more of them the busier the machine: what it reads is trusted only
    // once it has changed, or once it is the size asked for.
    if (!this.chrome) {
      const before = await this.evaluate(() => ({
        outer: { width: outerWidth, height: outerHeight },
        inner: { width: innerWidth, height: innerHeight },
      }));
      // A window one pixel taller: the page's size is read once it has changed.
      const probe = { width: before.outer.width, height: before.outer.height + 1 };
      await this.session.windowRect(probe);
      const inner = await this.waitFor(
        (a: { probe: Size; was: Size }) =>
          outerWidth === a.probe.width &&
          outerHeight === a.probe.height &&
          (innerWidth !== a.was.width || innerHeight !== a.was.height)
            ? { width: innerWidth, height: innerHeight }
            : null,
        { probe, was: before.inner },
      );
      this.chrome = { width: probe.width - inner.width, height: probe.height - inner.height };
    }
    const outer = { width: size.width + this.chrome.width, height: size.height + this.chrome.height };
    await this.session.windowRect(outer);
    await this.waitFor(
      (a: { outer: Size; size: Size }) =>
        outerWidth === a.outer.width && outerHeight === a.outer.height && innerWidth === a.size.width && innerHeight === a.size.height,
      { outer, size },
    );
  }

  // WebDriver has no script that runs at each load: every script brings
  // the helpers along, and they stay once installed.
  evaluate<R, A>(fn: PageFunction<A, R>, arg?: A): Promise<R> {
    return this.session.execute<R>(`(${installPageHelpers.toString()})(); return (${fn.toString()})(arguments[0]);`, [
      arg ?? null,
    ]);
  }

  async waitFor<R, A>(fn: (arg: A) => R, arg?: A): Promise<NonNullable<R>> {
    // The whole wait runs in the page, a frame at a time, as Chromium's does.
    const answer = await this.session.execute<{ value?: R; timedOut?: boolean; error?: string }>(
      `(${installPageHelpers.toString()})();
       const check = (${fn.toString()});
       const arg = arguments[0];
       const deadline = performance.now() + ${SCRIPT_TIMEOUT_MS};
       return new Promise((resolve) => {
         const step = () => {
           let value;
           try { value = check(arg); } catch (e) { resolve({ error: String(e && e.stack || e) }); return; }
           if (value) resolve({ value });
           else if (performance.now() > deadline) resolve({ timedOut: true });
           else requestAnimationFrame(step);
         };
         step();
       });`,
      [arg ?? null],
    );
    if (answer.error) throw new Error(`waitFor: ${answer.error}`);
    if (answer.timedOut) throw new Error(`waitFor: nothing within ${SCRIPT_TIMEOUT_MS} ms: ${fn.toString()}`);
    return answer.value as NonNullable<R>;
  }

  async move(x: number, y: number) {
    await this.session.actions([mouse([{ type: 'pointerMove', duration: 0, origin: 'viewport', x, y }])]);
  }

  async click(x: number, y: number) {
    // WebKitGTK counts the clicks of a multi-click itself, from their times
    // and places, as it does with the desktop's.
    await this.session.actions([
      mouse([
        { type: 'pointerMove', duration: 0, origin: 'viewport', x, y },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerUp', button: 0 },
      ]),
    ]);
  }

  async doubleClick(x: number, y: number, gapMs: number) {
    await this.session.actions([
      mouse([
        { type: 'pointerMove', duration: 0, origin: 'viewport', x, y },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerUp', button: 0 },
        { type: 'pause', duration: gapMs },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerUp', button: 0 },
      ]),
    ]);
  }

  async press(key: Key) {
    const value = WEBDRIVER_KEYS[key];
    await this.session.actions([
      { type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value }, { type: 'keyUp', value }] },
    ]);
  }

  async screenshot(path: string) {
    // Without compositing, WebKitGTK takes the picture at the page's next
    // drawn frame, and a still page draws none: it waited seconds, or for
    // ever where the page is tall. A pixel that changes every frame while
    // the picture is taken keeps frames coming; it is gone afterwards.
    await this.evaluate(() => {
      const pixel = document.createElement('div');
      pixel.id = '__e2e_repaint';
      pixel.style.cssText = 'position: fixed; left: 0; top: 0; width: 1px; height: 1px; pointer-events: none';
      document.body.appendChild(pixel);
      let odd = false;
      const step = () => {
        if (!pixel.isConnected) return;
        odd = !odd;
        pixel.style.background = odd ? 'rgba(0, 0, 0, 0.01)' : 'rgba(0, 0, 0, 0.02)';
        requestAnimationFrame(step);
      };
      step();
    });
    try {
      writeFileSync(path, await this.session.screenshot());
    } finally {
      await this.evaluate(() => document.getElementById('__e2e_repaint')?.remove());
    }
  }
}
