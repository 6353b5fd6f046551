// WebKitGTK for the browser tests, the engine the window ships with: its own
// X server (Xvfb), Debian's WebKitWebDriver, and a W3C WebDriver session
// that starts WebKitGTK's MiniBrowser. Only what the tests use is here:
// load, window size, scripts, pointer, wheel and key actions, screenshots
// and an element's role and name.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { stopProcess } from './processes';

const MINIBROWSER = process.env.KX71R_MINIBROWSER ?? '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const WEBDRIVER = process.env.KX71R_WEBKIT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';
const XVFB = process.env.KX71R_XVFB ?? '/usr/bin/Xvfb';

const STARTUP_TIMEOUT_MS = 15000;
/** A script that waits for the page (waitFor) gives up after this. */
export const SCRIPT_TIMEOUT_MS = 30000;

/** An X server of its own, so the tests need no display and leave none behind. */
async function startXvfb(): Promise<{ display: string; stop(): Promise<void> }> {
  // -displayfd: the server picks a free display and writes its number once it
  // accepts connections, which is what there is to wait for.
  const child = spawn(XVFB, ['-displayfd', '3', '-screen', '0', '2000x1400x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  child.stderr!.on('data', (d: Buffer) => (errors += d.toString()));
  const display = await new Promise<string>((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display within ${STARTUP_TIMEOUT_MS} ms: ${errors}`)), STARTUP_TIMEOUT_MS);
    child.stdio[3]!.on('data', (d: Buffer) => {
      text += d.toString();
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended (${code}): ${errors}`));
    });
  });
  return { display, stop: () => stopProcess(child) };
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() => (typeof address === 'object' && address ? resolve(address.port) : reject(new Error('no port'))));
    });
  });
}

// The key that names an element in WebDriver's answers.
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

interface WebDriverErrorBody {
  value?: { error?: string; message?: string };
}

/** One W3C WebDriver session on a WebKitWebDriver at `base`. */
export class WebDriverSession {
  private constructor(
    private readonly base: string,
    private readonly id: string,
  ) {}

  static async create(base: string): Promise<WebDriverSession> {
    const body = {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] },
        },
      },
    };
    const answer = (await request(base, 'POST', '/session', body)) as { sessionId: string };
    const session = new WebDriverSession(base, answer.sessionId);
    await session.command('POST', '/timeouts', { script: SCRIPT_TIMEOUT_MS + 5000, pageLoad: 60000 });
    return session;
  }

  command(method: 'GET' | 'POST' | 'DELETE', path: string, body?: unknown): Promise<unknown> {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  async goto(url: string): Promise<void> {
    await this.command('POST', '/url', { url });
  }

  async refresh(): Promise<void> {
    await this.command('POST', '/refresh', {});
  }

  /** Runs `body` (a function body; its arguments as `arguments`) and gives its value, awaited when a promise. */
  async execute<T>(body: string, args: unknown[] = []): Promise<T> {
    return (await this.command('POST', '/execute/sync', { script: body, args })) as T;
  }

  async windowRect(rect: { width: number; height: number }): Promise<void> {
    await this.command('POST', '/window/rect', rect);
  }

  async actions(actions: unknown[]): Promise<void> {
    await this.command('POST', '/actions', { actions });
  }

  /** The elements that `css` finds, as WebDriver's element references. */
  async findElements(css: string): Promise<string[]> {
    const found = (await this.command('POST', '/elements', { using: 'css selector', value: css })) as Record<string, string>[];
    return found.map((reference) => reference[ELEMENT_KEY]);
  }

  /** The element's role as the engine's accessibility tree has it; empty when it is left out. */
  async computedRole(element: string): Promise<string> {
    return (await this.command('GET', `/element/${element}/computedrole`)) as string;
  }

  /** The element's accessible name. */
  async computedLabel(element: string): Promise<string> {
    return (await this.command('GET', `/element/${element}/computedlabel`)) as string;
  }

  async screenshot(): Promise<Buffer> {
    return Buffer.from((await this.command('GET', '/screenshot')) as string, 'base64');
  }

  async close(): Promise<void> {
    await this.command('DELETE', '');
  }
}

async function request(base: string, method: string, path: string, body?: unknown): Promise<unknown> {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
    body: body === undefined ? null : JSON.stringify(body),
  });
  const text = await response.text();
  let parsed: WebDriverErrorBody & { value?: unknown };
  try {
    parsed = JSON.parse(text) as typeof parsed;
  } catch {
    throw new Error(`WebDriver ${method} ${path}: HTTP ${response.status}: ${text}`);
  }
  if (!response.ok) {
    const v = parsed.value;
    throw new Error(`WebDriver ${method} ${path}: ${v?.error ?? response.status}: ${v?.message ?? text}`);
  }
  return parsed.value;
}

export interface WebKitBrowser {
  session: WebDriverSession;
  close(): Promise<void>;
}

/**
 * The desktop's double-click time that MiniBrowser is given. WebKitGTK counts
 * a multi-click's clicks by their times; on a busy machine the pointer's two
 * clicks can reach it further apart than GTK's default 400 ms, and a
 * double-click would then be two single clicks.
 */
export const DOUBLE_CLICK_TIME_MS = 5000;

/**
 * How close, in pixels each way, a press must come to the one before to
 * count as its multi-click. With the long double-click time above, two
 * deliberate clicks on one button (Connect, then Connect again) would count
 * as a double-click at GTK's 5 px: a click further off than this from the
 * press before is a click of its own (WebKitGtkPage.click).
 */
export const DOUBLE_CLICK_DISTANCE_PX = 2;

/** Xvfb, WebKitWebDriver and a session with a fresh MiniBrowser, for one test. */
export async function launchWebKit(): Promise<WebKitBrowser> {
  const x = await startXvfb();
  const config = mkdtempSync(join(tmpdir(), 'vedo-ui-webkit-'));
  mkdirSync(join(config, 'gtk-3.0'));
  writeFileSync(join(config, 'gtk-3.0', 'settings.ini'), `[Settings]\ngtk-double-click-time=${DOUBLE_CLICK_TIME_MS}\ngtk-double-click-distance=${DOUBLE_CLICK_DISTANCE_PX}\n`);
  let driver: ChildProcess | null = null;
  const cleanUp = async () => {
    if (driver) await stopProcess(driver);
    await x.stop();
    rmSync(config, { recursive: true, force: true });
  };
  try {
    const port = await freePort();
    driver = spawn(WEBDRIVER, [`--port=${port}`], {
      stdio: ['ignore', 'ignore', 'inherit'],
      env: {
        // Drawn as the window draws where there is no GPU, as on the test
        // machines: the window turns WebKit's compositing off there.
        WEBKIT_DISABLE_COMPOSITING_MODE: '1',
        ...process.env,
        DISPLAY: x.display,
        WAYLAND_DISPLAY: '',
        GDK_BACKEND: 'x11',
        XDG_CONFIG_HOME: config,
        // The page's dates and times in one locale and zone whatever the
        // machine's: WebKitGTK takes its language from the C library's
        // locale, en-US for "C".
        LC_ALL: 'C',
        TZ: 'UTC',
      },
    });
    const base = `http://127.0.0.1:${port}`;
    // Ready once it answers its status: the port is then its own.
    const deadline = Date.now() + STARTUP_TIMEOUT_MS;
    for (;;) {
      if (driver.exitCode !== null) throw new Error(`WebKitWebDriver ended (${driver.exitCode})`);
      try {
        const status = (await request(base, 'GET', '/status')) as { ready?: boolean };
        if (status.ready) break;
      } catch (e) {
        if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not answer: ${String(e)}`);
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    const session = await WebDriverSession.create(base);
    return {
      session,
      close: async () => {
        await session.close().catch(() => {});
        await cleanUp();
      },
    };
  } catch (e) {
    await cleanUp();
    throw e;
  }
}
