// One face for the two engines the page meets: WebKitGTK, the window's own
// engine (driven over WebDriver), and Chromium (driven by playwright-core).
// Every browser test is written against EnginePage and the helpers below,
// never against Playwright's Page or a WebDriver session: then it runs in
// both engines (describe.each(ENGINES), the fixture in harness.ts). What a
// test does is what a person does: a real pointer and keys, and the page as
// the engine lays it out; what it reads, it reads from the page's DOM.
// Chromium stays beside WebKitGTK as a second engine: it is the browser a
// person opens the test host's page in, and its DevTools see what the page's
// own console probe cannot (a file the browser failed to load, its own
// messages, the whole accessibility tree).
import { writeFileSync } from 'node:fs';
import type { CDPSession, Page } from 'playwright-core';
import { DOUBLE_CLICK_DISTANCE_PX, SCRIPT_TIMEOUT_MS, type WebDriverSession } from './webdriver';

export type EngineName = 'chromium' | 'webkitgtk';

/** Every engine, the window's first. */
export const ENGINES: EngineName[] = ['webkitgtk', 'chromium'];

export interface Size {
  width: number;
  height: number;
}

/** The keys the tests press. */
export type Key = 'Home' | 'End' | 'Tab' | 'Enter' | 'Escape';

/**
 * Elements the page holds, found in the page: those that match `css` (inside
 * the first element `within` finds, when given) and pass every filter given;
 * one of them is the first, or the `nth` (from 0, or from the end when below
 * 0). A filter on the text looks at the element's trimmed text content.
 */
export interface Query {
  css: string;
  within?: string | Query;
  /** The whole trimmed text. */
  text?: string;
  textPrefix?: string;
  textIncludes?: string;
  /** A regular expression's source that the text matches. */
  textMatches?: string;
  /** The accessible name as a screen reader reads it: aria-label, else the text of aria-labelledby's elements, else the text. */
  name?: string;
  nth?: number;
}

/** A function that runs in the page: it sees nothing of the test's scope but its one argument. */
export type PageFunction<A, R> = (arg: A) => R | Promise<R>;

/** What an element is to a screen reader, as the engine's own accessibility tree has it. */
export interface AriaNode {
  /** The engine's role name ("image", "group", "button"), or "ignored" when the element is left out of the tree. */
  role: string;
  name: string;
}

export interface WaitOptions {
  /** How long to wait at most; SCRIPT_TIMEOUT_MS when not given. */
  timeoutMs?: number;
}

export interface EnginePage {
  readonly engine: EngineName;
  goto(url: string): Promise<void>;
  /** Loads the page again, as the browser's reload does. */
  reload(): Promise<void>;
  /** The page's viewport (not the window's outer size). */
  setViewport(size: Size): Promise<void>;
  /**
   * Has `fn(arg)` run in every page loaded from now on, before the page's
   * own scripts (after the collection of console lines).
   */
  addInitScript<A>(fn: PageFunction<A, unknown>, arg?: A): Promise<void>;
  evaluate<R, A = undefined>(fn: PageFunction<A, R>, arg?: A): Promise<R>;
  /** Checks `fn` at every drawn frame until it gives a truthy value, and gives that value. */
  waitFor<R, A = undefined>(fn: (arg: A) => R, arg?: A, options?: WaitOptions): Promise<NonNullable<R>>;
  move(x: number, y: number): Promise<void>;
  /**
   * A press and release of the main button at a place; `count` is the
   * click's count in a multi-click where the engine takes it from its
   * input (Chromium); WebKitGTK counts for itself, and its click lands a
   * pixel or two aside when it would otherwise count as the second click of
   * the last one.
   */
  click(x: number, y: number, count?: number): Promise<void>;
  /** Two clicks at one place, `gapMs` apart: a person's double-click. */
  doubleClick(x: number, y: number, gapMs: number): Promise<void>;
  /** The pointer to a place, then the wheel turned by `deltaY` pixels (downward when above 0). */
  wheel(x: number, y: number, deltaY: number): Promise<void>;
  press(key: Key): Promise<void>;
  screenshot(path: string): Promise<void>;
  /** What each element that `q` finds is to a screen reader, in document order. */
  aria(q: Query): Promise<AriaNode[]>;
  /**
   * Every node of the page's accessibility tree that a screen reader is
   * given, as "role: name"; null where the engine's driver cannot read the
   * whole tree (WebDriver reads one element's role and name).
   */
  accessibilityTree(): Promise<string[] | null>;
  /**
   * The page's console messages and errors, of every load so far, in order:
   * "<type>: <text>" (error, warning, info, log, debug), "pageerror: <message>"
   * for an uncaught error or an unhandled rejection. Lines of a load that
   * ended are kept.
   */
  consoleLines(): Promise<string[]>;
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
  /** What find() finds; throws when it finds nothing. */
  get(q: Query): Element;
  findAll(q: Query): Element[];
  /** The element's trimmed text content. */
  textOf(el: Element): string;
  nameOf(el: Element): string;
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
  const textOf = (el: Element) => (el.textContent ?? '').trim();
  const nameOf = (el: Element): string => {
    const label = el.getAttribute('aria-label');
    if (label !== null) return label.trim();
    const ids = el.getAttribute('aria-labelledby');
    if (ids !== null) {
      return ids
        .split(/\s+/)
        .map((id) => (document.getElementById(id) ? textOf(document.getElementById(id)!) : ''))
        .join(' ')
        .trim();
    }
    return textOf(el);
  };
  const findAll = (q: Query): Element[] => {
    const root =
      q.within === undefined ? document : typeof q.within === 'string' ? document.querySelector(q.within) : find(q.within);
    return Array.from(root?.querySelectorAll(q.css) ?? []).filter((el) => {
      const text = textOf(el);
      return (
        (q.text === undefined || text === q.text) &&
        (q.textPrefix === undefined || text.startsWith(q.textPrefix)) &&
        (q.textIncludes === undefined || text.includes(q.textIncludes)) &&
        (q.textMatches === undefined || new RegExp(q.textMatches).test(text)) &&
        (q.name === undefined || nameOf(el) === q.name)
      );
    });
  };
  const find = (q: Query): Element | null => findAll(q).at(q.nth ?? 0) ?? null;
  const get = (q: Query): Element => {
    const el = find(q);
    if (!el) throw new Error(`no element ${JSON.stringify(q)}`);
    return el;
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
    const found = find(q);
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
  window.__e2e = { find, get, findAll, textOf, nameOf, inView, clickPoint };
}

// ---------------------------------------------------------------------------
// What the tests do with the page's elements.

/** Where the pointer would click the element that `q` finds, once it can be clicked there. */
export function pointAt(view: EnginePage, q: Query): Promise<{ x: number; y: number }> {
  return view.waitFor((query: Query) => window.__e2e.clickPoint(query), q);
}

/** Clicks the element that `q` finds, once it can be clicked. */
export async function clickOn(view: EnginePage, q: Query): Promise<void> {
  const at = await pointAt(view, q);
  await view.click(at.x, at.y);
}

/** Puts the pointer on the element that `q` finds, once it stands still. */
export async function hoverOn(view: EnginePage, q: Query): Promise<void> {
  const at = await pointAt(view, q);
  await view.move(at.x, at.y);
}

/** Waits until the page holds an element that `q` finds. */
export async function waitForElement(view: EnginePage, q: Query, options?: WaitOptions): Promise<void> {
  await view.waitFor((query: Query) => window.__e2e.find(query) !== null, q, options);
}

/** Waits until the page holds no element that `q` finds. */
export async function waitForGone(view: EnginePage, q: Query): Promise<void> {
  await view.waitFor((query: Query) => window.__e2e.find(query) === null, q);
}

/** How many elements `q` finds. */
export function count(view: EnginePage, q: Query): Promise<number> {
  return view.evaluate((query: Query) => window.__e2e.findAll(query).length, q);
}

/** The trimmed text of every element that `q` finds, in document order. */
export function texts(view: EnginePage, q: Query): Promise<string[]> {
  return view.evaluate((query: Query) => window.__e2e.findAll(query).map(window.__e2e.textOf), q);
}

/** The trimmed text of the element that `q` finds; it must be there. */
export function textOf(view: EnginePage, q: Query): Promise<string> {
  return view.evaluate((query: Query) => window.__e2e.textOf(window.__e2e.get(query)), q);
}

/** An attribute of the element that `q` finds (null when it has none); the element must be there. */
export function attributeOf(view: EnginePage, q: Query, name: string): Promise<string | null> {
  return view.evaluate(
    (a: { query: Query; name: string }) => window.__e2e.get(a.query).getAttribute(a.name),
    { query: q, name },
  );
}

/** Whether the control that `q` finds is disabled (a disabled button, or aria-disabled); it must be there. */
export function isDisabled(view: EnginePage, q: Query): Promise<boolean> {
  return view.evaluate((query: Query) => {
    const el = window.__e2e.get(query);
    return (el as HTMLButtonElement).disabled === true || el.getAttribute('aria-disabled') === 'true';
  }, q);
}

/** Whether the element that `q` finds holds the keyboard's focus. */
export function isFocused(view: EnginePage, q: Query): Promise<boolean> {
  return view.evaluate((query: Query) => {
    const el = window.__e2e.find(query);
    return el !== null && el === document.activeElement;
  }, q);
}

/** Where the element that `q` finds stands, and what of it is in view. */
export function inView(view: EnginePage, q: Query): Promise<InView> {
  return view.evaluate((query: Query) => {
    return window.__e2e.inView(window.__e2e.get(query));
  }, q);
}

/**
 * Waits until nothing moves on the page: no transition or animation runs
 * (but endless ones, such as an indeterminate progress bar), as after a
 * dialog has grown and its progress bar has reached its value; for a
 * screenshot that shows what the page shows from then on.
 */
export async function settled(view: EnginePage): Promise<void> {
  await view.waitFor(() =>
    document
      .getAnimations()
      .every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity),
  );
}

/**
 * Waits until the page has handled the input given so far: a task queued
 * now runs after the events the engine has already queued, and a frame
 * drawn after it shows what they changed.
 */
export async function inputHandled(view: EnginePage): Promise<void> {
  await view.evaluate(
    () =>
      new Promise<void>((done) =>
        setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => done())), 0),
      ),
  );
}

// ---------------------------------------------------------------------------
// Chromium, through playwright-core.

export class ChromiumPage implements EnginePage {
  readonly engine = 'chromium';
  private readonly lines: string[] = [];
  private cdp: CDPSession | null = null;

  private constructor(readonly page: Page) {
    // An error names its address: "Failed to load resource" alone does not say which.
    page.on('console', (m) =>
      this.lines.push(`${m.type()}: ${m.text()}${m.type() === 'error' && m.location().url ? ` (${m.location().url})` : ''}`),
    );
    page.on('pageerror', (e) => this.lines.push(`pageerror: ${e.message}`));
  }

  static async create(page: Page): Promise<ChromiumPage> {
    await page.addInitScript(installPageHelpers);
    return new ChromiumPage(page);
  }

  async goto(url: string) {
    await this.page.goto(url);
  }
  async reload() {
    await this.page.reload();
  }
  async setViewport(size: Size) {
    await this.page.setViewportSize(size);
  }
  async addInitScript<A>(fn: PageFunction<A, unknown>, arg?: A) {
    await this.page.addInitScript(fn as unknown as (a: unknown) => unknown, arg as unknown);
  }
  evaluate<R, A>(fn: PageFunction<A, R>, arg?: A): Promise<R> {
    // Playwright's own argument types are narrower than the tests need.
    return this.page.evaluate(fn as unknown as (a: unknown) => R, arg as unknown);
  }
  async waitFor<R, A>(fn: (arg: A) => R, arg?: A, options?: WaitOptions): Promise<NonNullable<R>> {
    const handle = await this.page.waitForFunction(fn as unknown as (a: unknown) => R, arg as unknown, {
      polling: 'raf',
      timeout: options?.timeoutMs ?? SCRIPT_TIMEOUT_MS,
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
  async wheel(x: number, y: number, deltaY: number) {
    await this.page.mouse.move(x, y);
    await this.page.mouse.wheel(0, deltaY);
  }
  async press(key: Key) {
    await this.page.keyboard.press(key);
  }
  async screenshot(path: string) {
    await this.page.screenshot({ path });
  }

  private async devtools(): Promise<CDPSession> {
    this.cdp ??= await this.page.context().newCDPSession(this.page);
    return this.cdp;
  }

  async aria(q: Query): Promise<AriaNode[]> {
    const marked = await markForDriver(this, q);
    try {
      const cdp = await this.devtools();
      const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
      const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector: `[${MARK}]` });
      const nodes: AriaNode[] = [];
      for (const nodeId of nodeIds) {
        const { nodes: ax } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
        const own = ax[0];
        nodes.push({ role: own?.ignored ? 'ignored' : String(own?.role?.value ?? ''), name: String(own?.name?.value ?? '') });
      }
      if (nodes.length !== marked) throw new Error(`aria: ${marked} elements marked, ${nodes.length} found`);
      return nodes;
    } finally {
      await unmark(this);
    }
  }

  async accessibilityTree(): Promise<string[]> {
    const { nodes } = await (await this.devtools()).send('Accessibility.getFullAXTree');
    return nodes.filter((n) => !n.ignored).map((n) => `${String(n.role?.value)}: ${String(n.name?.value)}`);
  }

  async consoleLines(): Promise<string[]> {
    // The page's messages come ahead of a script's answer: once the answer
    // is here, so is every message written before it.
    if (!this.page.isClosed()) await this.page.evaluate(() => 0).catch(() => {});
    return [...this.lines];
  }
}

// The attribute that marks the elements a driver is to look at itself.
const MARK = 'data-e2e-mark';

async function markForDriver(view: EnginePage, q: Query): Promise<number> {
  return view.evaluate(
    (a: { query: Query; mark: string }) => {
      const found = window.__e2e.findAll(a.query);
      for (const el of found) el.setAttribute(a.mark, '');
      return found.length;
    },
    { query: q, mark: MARK },
  );
}

async function unmark(view: EnginePage): Promise<void> {
  await view.evaluate((mark: string) => {
    for (const el of Array.from(document.querySelectorAll(`[${mark}]`))) el.removeAttribute(mark);
  }, MARK);
}

// ---------------------------------------------------------------------------
// WebKitGTK, through WebDriver.

/** Where a WebKitGTK page's init scripts go: a file the page loads before its own scripts (see servedPage.ts). */
export interface InitScripts {
  add(source: string): void;
}

// The WebDriver key codes of the keys the tests press.
const WEBDRIVER_KEYS: Record<Key, string> = {
  Home: '\uE011',
  End: '\uE010',
  Tab: '\uE004',
  Enter: '\uE007',
  Escape: '\uE00C',
};

const mouse = (actions: unknown[]) => ({ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions });

export class WebKitGtkPage implements EnginePage {
  readonly engine = 'webkitgtk';
  constructor(
    readonly session: WebDriverSession,
    private readonly initScripts: InitScripts,
  ) {}

  async goto(url: string) {
    await this.session.goto(url);
  }

  async reload() {
    await this.session.refresh();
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

  async addInitScript<A>(fn: PageFunction<A, unknown>, arg?: A) {
    this.initScripts.add(`(${fn.toString()})(${JSON.stringify(arg ?? null)});`);
  }

  // WebDriver has no script that runs at each load: every script brings
  // the helpers along, and they stay once installed.
  evaluate<R, A>(fn: PageFunction<A, R>, arg?: A): Promise<R> {
    return this.session.execute<R>(`(${installPageHelpers.toString()})(); return (${fn.toString()})(arguments[0]);`, [
      arg ?? null,
    ]);
  }

  async waitFor<R, A>(fn: (arg: A) => R, arg?: A, options?: WaitOptions): Promise<NonNullable<R>> {
    // The whole wait runs in the page, a frame at a time, as Chromium's
    // does; a long one in turns, each within the driver's script timeout.
    const timeoutMs = options?.timeoutMs ?? SCRIPT_TIMEOUT_MS;
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const turnMs = Math.max(0, Math.min(SCRIPT_TIMEOUT_MS, deadline - Date.now()));
      const answer = await this.session.execute<{ value?: R; timedOut?: boolean; error?: string }>(
        `(${installPageHelpers.toString()})();
         const check = (${fn.toString()});
         const [arg, turnMs] = arguments;
         const deadline = performance.now() + turnMs;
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
        [arg ?? null, turnMs],
      );
      if (answer.error) throw new Error(`waitFor: ${answer.error}`);
      if (!answer.timedOut) return answer.value as NonNullable<R>;
      if (Date.now() >= deadline) throw new Error(`waitFor: nothing within ${timeoutMs} ms: ${fn.toString()}`);
    }
  }

  async move(x: number, y: number) {
    await this.session.actions([mouse([{ type: 'pointerMove', duration: 0, origin: 'viewport', x, y }])]);
  }

  /** Where the last press was, which WebKitGTK counts the next one against. */
  private lastPress: { x: number; y: number } | null = null;

  async click(x: number, y: number) {
    // WebKitGTK counts the clicks of a multi-click itself, from their times
    // and places, as it does with the desktop's. A click is one of its own
    // (a count of 1), so it lands just out of reach of the press before.
    const last = this.lastPress;
    if (last && Math.abs(x - last.x) < DOUBLE_CLICK_DISTANCE_PX && Math.abs(y - last.y) < DOUBLE_CLICK_DISTANCE_PX) {
      x = x >= last.x ? last.x + DOUBLE_CLICK_DISTANCE_PX : last.x - DOUBLE_CLICK_DISTANCE_PX;
    }
    this.lastPress = { x, y };
    await this.session.actions([
      mouse([
        { type: 'pointerMove', duration: 0, origin: 'viewport', x, y },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerUp', button: 0 },
      ]),
    ]);
  }

  async doubleClick(x: number, y: number, gapMs: number) {
    this.lastPress = { x, y };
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

  /** The sum of the wheel's turns so far: see wheel(). */
  private wheelTurned = 0;

  async wheel(x: number, y: number, deltaY: number) {
    // WebKitWebDriver keeps the wheel's last scroll in the session's input
    // state and sends the page the difference to it, not the scroll asked
    // for (a second scroll of 700 arrived as none at all): it is given where
    // the wheel is to stand, which is every turn so far.
    this.wheelTurned += deltaY;
    await this.move(x, y);
    await this.session.actions([
      {
        type: 'wheel',
        id: 'wheel',
        actions: [{ type: 'scroll', origin: 'viewport', x, y, deltaX: 0, deltaY: this.wheelTurned, duration: 0 }],
      },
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

  async aria(q: Query): Promise<AriaNode[]> {
    const marked = await markForDriver(this, q);
    try {
      const elements = await this.session.findElements(`[${MARK}]`);
      if (elements.length !== marked) throw new Error(`aria: ${marked} elements marked, ${elements.length} found`);
      const nodes: AriaNode[] = [];
      for (const element of elements) {
        const role = await this.session.computedRole(element);
        nodes.push({ role: role === '' ? 'ignored' : role, name: await this.session.computedLabel(element) });
      }
      return nodes;
    } finally {
      await unmark(this);
    }
  }

  async accessibilityTree(): Promise<null> {
    return null;
  }

  async consoleLines(): Promise<string[]> {
    // Kept by the page's console probe (servedPage.ts), which a page of
    // another origin, such as the blank one before the first load, lacks.
    return this.evaluate(() => [...((window as unknown as { __e2eConsole?: string[] }).__e2eConsole ?? [])]);
  }
}
