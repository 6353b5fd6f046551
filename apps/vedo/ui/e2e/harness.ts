// What the browser tests run the page against: the simulated tester on a
// pseudo-terminal, the loopback test host with the real backend serving a
// copy of the production build, and a browser: WebKitGTK (the window's
// engine) over WebDriver, or Debian's Chromium driven by playwright-core.
// Tests reach the page through the fixture's view (an EnginePage, engine.ts).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface, type Interface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterEach, beforeEach, expect } from 'vitest';
import {
  ChromiumPage,
  clickOn,
  inputHandled,
  waitForElement,
  WebKitGtkPage,
  type EngineName,
  type EnginePage,
  type Query,
} from './engine';
import { stopProcess } from './processes';
import { ServedPage } from './servedPage';
import { launchWebKit, type WebKitBrowser } from './webdriver';

const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const REPO = resolve(UI_DIR, '../../..');
/** The build that holds vedo-testhost and tester-sim; scripts/test.sh uses "build". */
export const BUILD_DIR = resolve(REPO, process.env.KX71R_BUILD_DIR ?? 'build');

/**
 * A file that `target` makes in the build, by its path there; missing, it is
 * an error that says which target to build rather than a bare ENOENT.
 */
export function builtFile(path: string, target: string): string {
  const file = join(BUILD_DIR, path);
  if (!existsSync(file)) {
    throw new Error(`${file} is missing: build it with cmake --build ${BUILD_DIR} --target ${target}`);
  }
  return file;
}
export const PAGE_DIR = resolve(UI_DIR, process.env.KX71R_PAGE_DIR ?? 'dist');
/** Screenshots and other files a person looks at after the run. */
export const ARTIFACTS_DIR = resolve(BUILD_DIR, 'ui-artifacts');
const CHROMIUM = process.env.KX71R_CHROMIUM ?? '/usr/bin/chromium';

const STARTUP_TIMEOUT_MS = 15000;

class LineReader {
  private readonly waiting: ((line: string) => void)[] = [];
  private readonly buffered: string[] = [];
  private closed = false;

  constructor(rl: Interface, private readonly name: string) {
    rl.on('line', (line) => {
      const next = this.waiting.shift();
      if (next) next(line);
      else this.buffered.push(line);
    });
    rl.on('close', () => {
      this.closed = true;
    });
  }

  next(timeoutMs = STARTUP_TIMEOUT_MS): Promise<string> {
    const line = this.buffered.shift();
    if (line !== undefined) return Promise.resolve(line);
    if (this.closed) return Promise.reject(new Error(`${this.name} closed its output`));
    return new Promise((resolveLine, reject) => {
      const timer = setTimeout(() => reject(new Error(`${this.name}: no output within ${timeoutMs} ms`)), timeoutMs);
      this.waiting.push((l) => {
        clearTimeout(timer);
        resolveLine(l);
      });
    });
  }
}

export interface TesterSim {
  path: string;
  /** Sends one stdin command and gives its one-line answer. */
  send(command: string): Promise<string>;
  stop(): Promise<void>;
}

async function startTesterSim(args: string[] = []): Promise<TesterSim> {
  const child = spawn(join(BUILD_DIR, 'tools/tester-sim/tester-sim'), ['--quiet', ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = new LineReader(createInterface({ input: child.stdout! }), 'tester-sim');
  const path = await lines.next();
  let queue = Promise.resolve('');
  return {
    path,
    send(command) {
      queue = queue.then(() => {
        child.stdin!.write(`${command}\n`);
        return lines.next(60000);
      });
      return queue;
    },
    stop: () => stopProcess(child),
  };
}

export interface TestHost {
  url: string;
  /** XDG_DATA_HOME of the host, where its log folder lies. */
  dataHome: string;
  stop(): Promise<void>;
}

export interface TestHostOptions {
  /** Further command-line options of the host (the update feed's, for one). */
  args?: string[];
  /** Further environment variables of the host. */
  env?: Record<string, string>;
}

async function startTestHost(pageDir: string, testers: string[], options: TestHostOptions = {}): Promise<TestHost> {
  const dataHome = mkdtempSync(join(tmpdir(), 'vedo-ui-host-'));
  const args = ['--listen', '127.0.0.1:0', '--page', pageDir];
  for (const t of testers) args.push('--tester', t);
  args.push(...(options.args ?? []));
  const child = spawn(join(BUILD_DIR, 'tools/vedo-testhost/vedo-testhost'), args, {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, ...options.env, XDG_DATA_HOME: dataHome, HOME: dataHome },
  });
  const lines = new LineReader(createInterface({ input: child.stdout! }), 'vedo-testhost');
  const first = await lines.next();
  const match = /^listening on (http:\/\/\S+)$/.exec(first);
  if (!match) throw new Error(`vedo-testhost said: ${first}`);
  return {
    url: match[1],
    dataHome,
    stop: async () => {
      await stopProcess(child);
      rmSync(dataHome, { recursive: true, force: true });
    },
  };
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

/** A fresh profile per call, so nothing one test stores reaches another. */
async function launchBrowser(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'vedo-ui-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1200, height: 850 },
    locale: 'en-GB',
    timezoneId: 'UTC',
    // The test host compresses every answer the client accepts compressed,
    // at brotli's slowest setting: seconds for the page's script.
    extraHTTPHeaders: { 'Accept-Encoding': 'identity' },
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * The collected lines that report a fault: any console error or warning (a
 * policy violation, a file the page or the browser asked the host for and
 * did not get, such as an icon), the log's record of a violation, or an
 * error thrown in the page or a promise rejected with no one to handle it.
 */
export function pageFaults(consoleLines: readonly string[]): string[] {
  return consoleLines.filter(
    (l) => l.startsWith('error:') || l.startsWith('warning:') || l.includes('CSP violation') || l.startsWith('pageerror'),
  );
}

export interface FixtureOptions {
  /** The browser: WebKitGTK, the window's engine, or Chromium. */
  engine: EngineName;
  /** Starts the simulated tester and names its port to the host; false for a host without one. */
  tester?: boolean;
  /** Further command-line options of tester-sim. */
  testerArgs?: string[];
  /** Further options of the test host. */
  host?: TestHostOptions;
}

export interface OpenOptions {
  /** The window's size while the page loads. */
  viewport?: { width: number; height: number };
  /** The theme the page finds stored when it starts. */
  theme?: 'light' | 'dark';
}

function started<T>(value: T | null, what: string): T {
  if (value === null) throw new Error(`${what}: the browser fixture has not started one`);
  return value;
}

/**
 * The simulated tester, the test host serving a copy of the page of its own
 * and a fresh browser with its first page, for one test: what a test leaves
 * behind (a port's state, a stored theme, a file beside the page) reaches no
 * other. After each test the page's console lines must hold no fault.
 */
export class BrowserFixture {
  private sim: TesterSim | null = null;
  private testHost: TestHost | null = null;
  private pageCopy: ServedPage | null = null;
  private launched: Browser | null = null;
  private webkit: WebKitBrowser | null = null;
  private chromiumView: ChromiumPage | null = null;
  private engineView: EnginePage | null = null;
  private allowed: RegExp[] = [];
  /** The page's console lines as the last stop() found them. */
  consoleLines: string[] = [];

  constructor(readonly engine: EngineName) {}

  get tester(): TesterSim {
    return started(this.sim, 'tester');
  }
  get host(): TestHost {
    return started(this.testHost, 'host');
  }
  /** The copy of the page the host serves, where a test may put files. */
  get served(): ServedPage {
    return started(this.pageCopy, 'page copy');
  }
  /** The page, in the fixture's engine. */
  get view(): EnginePage {
    return started(this.engineView, 'page');
  }
  /** Chromium's page and browser, for the flood benchmark's measurements; no test uses them. */
  get chromium(): { page: Page; browser: Browser } {
    return { page: started(this.chromiumView, 'Chromium page').page, browser: started(this.launched, 'Chromium') };
  }

  /**
   * Before each test of the enclosing block, starts with `options` (unless
   * `startEach` is false: the test then calls start() itself); after it,
   * stops and checks the page's console lines.
   */
  use(options: Omit<FixtureOptions, 'engine'> & { startEach?: boolean } = {}): this {
    const { startEach = true, ...rest } = options;
    if (startEach) beforeEach(() => this.start(rest));
    afterEach(async () => {
      await this.stop();
      const allowed = this.allowed;
      this.allowed = [];
      const faults = pageFaults(this.consoleLines).filter((l) => !allowed.some((a) => a.test(l)));
      expect(faults, `the page's console faults in ${this.engine}`).toEqual([]);
    });
    return this;
  }

  /** Console lines matching `pattern` are no fault in this test: it causes them on purpose. */
  expectFaults(pattern: RegExp): void {
    this.allowed.push(pattern);
  }

  async start(options: Omit<FixtureOptions, 'engine'> = {}): Promise<void> {
    this.consoleLines = [];
    this.sim = options.tester === false ? null : await startTesterSim(options.testerArgs);
    this.pageCopy = new ServedPage(PAGE_DIR, this.engine === 'webkitgtk');
    this.testHost = await startTestHost(this.pageCopy.dir, this.sim ? [this.sim.path] : [], options.host);
    if (this.engine === 'webkitgtk') {
      this.webkit = await launchWebKit();
      this.engineView = new WebKitGtkPage(this.webkit.session, this.pageCopy);
      // The size Chromium starts with, which is the window's.
      await this.engineView.setViewport({ width: 1200, height: 850 });
    } else {
      this.launched = await launchBrowser();
      const page = this.launched.context.pages()[0] ?? (await this.launched.context.newPage());
      this.engineView = this.chromiumView = await ChromiumPage.create(page);
    }
  }

  /** Keeps the page's console lines, then stops what start() got to, the browser first and the tester last. */
  async stop(): Promise<void> {
    try {
      if (this.engineView) this.consoleLines = await this.engineView.consoleLines();
    } finally {
      await this.launched?.close();
      await this.webkit?.close();
      await this.testHost?.stop();
      await this.sim?.stop();
      this.pageCopy?.remove();
      this.launched = null;
      this.webkit = null;
      this.chromiumView = null;
      this.engineView = null;
      this.testHost = null;
      this.pageCopy = null;
      this.sim = null;
    }
  }

  /** Loads the page from the host and waits until it shows itself disconnected. */
  async openPage(options: OpenOptions = {}): Promise<void> {
    const view = this.view;
    if (options.viewport) await view.setViewport(options.viewport);
    if (options.theme) {
      // Stored before the load that counts: the page reads it as it starts.
      await view.goto(this.host.url);
      await view.evaluate((m) => localStorage.setItem('theme-mode', m), options.theme);
    }
    await view.goto(this.host.url);
    await waitForElement(view, { within: '[data-testid="connection-chips"]', css: '.MuiChip-label', text: 'Disconnected' });
  }

  /** Chooses the simulated tester's port, connects, and waits for the chip that names its firmware. */
  async connect(): Promise<void> {
    const view = this.view;
    await clickOn(view, { css: '#port-select' });
    await clickOn(view, { css: '[role="option"]', textPrefix: `${this.tester.path} · KX71R` });
    // The menu is gone before the page takes clicks again.
    await view.waitFor(() => !document.querySelector('.MuiPopover-root'));
    await clickOn(view, { within: '[data-testid="connection-toolbar"]', css: 'button', text: 'Connect' });
    await waitForElement(view, { within: '[data-testid="connection-chips"]', css: '.MuiChip-label', text: 'KX71R V1.2.0' });
  }

  /**
   * connect(), then the simulated tester's results of all three kinds, shown
   * in the table: its static scan, its mechanical pairs and the capacitive
   * results of `capPins` (even pins idle, odd ones active).
   */
  async connectWithResults(capPins: number[]): Promise<void> {
    await this.connect();
    await this.waitIdle();
    await this.send('static');
    await this.send('mech');
    await this.send(`cap ${capPins.join(' ')}`);
    await this.view.waitFor(
      (n: number) => document.querySelectorAll('[data-testid="results-table"] [data-source="touch"]').length === n,
      capPins.length,
    );
  }

  /** openPage(), then connect(). */
  async openConnected(options: OpenOptions = {}): Promise<void> {
    await this.openPage(options);
    await this.connect();
  }

  /** Waits until no command runs: the static scan button unlocks. */
  async waitIdle(): Promise<void> {
    await this.view.waitFor(() =>
      Array.from(document.querySelectorAll('[data-testid="command-panel"] button')).some(
        (b) => b.textContent === 'Static scan' && !(b as HTMLButtonElement).disabled,
      ),
    );
  }

  /** Has the simulated tester run one of its commands and expects its "ok". */
  async send(command: string): Promise<void> {
    expect(await this.tester.send(command)).toMatch(/^ok/);
  }
}

/** A browser fixture that starts before each test of the enclosing block and stops after it. */
export function useBrowserFixture({ engine, ...options }: FixtureOptions): BrowserFixture {
  return new BrowserFixture(engine).use(options);
}

/**
 * Once the page has handled the input given so far (a key or click meant to
 * close a dialog), checks that the dialog that `dialog` finds is still open
 * and not fading out.
 */
export async function expectDialogStillOpen(view: EnginePage, dialog: Query): Promise<void> {
  await inputHandled(view);
  const state = await view.evaluate((d: Query) => {
    const found = window.__e2e.find(d);
    const container = found?.closest('.MuiDialog-container') as HTMLElement | null;
    return { open: found !== null, fading: container?.style.opacity === '0' };
  }, dialog);
  expect(state).toEqual({ open: true, fading: false });
}

/** A screenshot to the artifacts folder, named after the engine and `name`. */
export async function screenshot(view: EnginePage, name: string): Promise<void> {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  await view.screenshot(join(ARTIFACTS_DIR, `${view.engine}-${name}.png`));
}

/** Sends one event to the pages through the host's /test/emit route, the body exactly as given. */
export async function emitEvent(url: string, event: string, bodyText: string): Promise<void> {
  const response = await fetch(`${url}/test/emit/${event}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: bodyText,
  });
  if (response.status !== 200) throw new Error(`/test/emit/${event} ${bodyText}: HTTP ${response.status}`);
}

export interface EventRecord {
  event: string;
  payload: unknown;
}

/** Reads the host's event stream on its own, as a second witness beside the page. */
export async function watchEvents(url: string): Promise<{ events: EventRecord[]; close(): void }> {
  const controller = new AbortController();
  const response = await fetch(`${url}/events`, { signal: controller.signal });
  const events: EventRecord[] = [];
  const reader = response.body!.getReader();
  const decoder = new TextDecoder();
  let text = '';
  void (async () => {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        text += decoder.decode(value, { stream: true });
        let end: number;
        while ((end = text.indexOf('\n\n')) >= 0) {
          const block = text.slice(0, end);
          text = text.slice(end + 2);
          for (const line of block.split('\n')) {
            if (line.startsWith('data:')) events.push(JSON.parse(line.slice(5).trim()) as EventRecord);
          }
        }
      }
    } catch {
      // Aborted by close().
    }
  })();
  return { events, close: () => controller.abort() };
}
