// The page a test's host serves: a copy of the production build made for that
// test alone, so the test can put files beside it while the host runs (the
// host reads a file at each request). In WebKitGTK the copy's index.html
// first loads two scripts of the test's own, same-origin so the page's
// policy (script-src 'self', nothing inline) lets them run, and ahead of the
// page's module script: the console probe, and the init scripts the test
// has added. The page's own files are left as built.
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { InitScripts } from './engine';

const PROBE = '/__e2e/probe.js';
const INIT = '/__e2e/init.js';

/**
 * The console probe. WebDriver reports none of the page's console and no
 * error of its own, so the page keeps them: every console call, every
 * uncaught error and unhandled rejection, and every file that did not load,
 * from the first script on. The lines of a load that ends are kept in the
 * tab's session storage and read back by the next load.
 */
function consoleProbe() {
  const KEPT = '__e2e_console';
  const lines: string[] = JSON.parse(sessionStorage.getItem(KEPT) ?? '[]') as string[];
  (window as unknown as { __e2eConsole: string[] }).__e2eConsole = lines;
  addEventListener('pagehide', () => sessionStorage.setItem(KEPT, JSON.stringify(lines)));
  const text = (v: unknown): string => {
    if (typeof v === 'string') return v;
    if (v instanceof Error) return `${v.name}: ${v.message}`;
    try {
      return JSON.stringify(v) ?? String(v);
    } catch {
      return String(v);
    }
  };
  const methods = [
    ['error', 'error'],
    ['warn', 'warning'],
    ['info', 'info'],
    ['log', 'log'],
    ['debug', 'debug'],
  ] as const;
  for (const [method, type] of methods) {
    const real = console[method].bind(console);
    console[method] = (...args: unknown[]) => {
      lines.push(`${type}: ${args.map(text).join(' ')}`);
      real(...args);
    };
  }
  // Captured: a file that fails to load fires its error on its element, not on the window.
  addEventListener(
    'error',
    (e: Event) => {
      if (e instanceof ErrorEvent) {
        lines.push(`pageerror: ${e.error instanceof Error ? e.error.message : e.message} (${e.filename}:${e.lineno})`);
        return;
      }
      const el = e.target as (Element & { src?: string; href?: string }) | null;
      if (el instanceof Element) lines.push(`error: failed to load ${el.tagName.toLowerCase()} ${el.src || el.href || ''}`);
    },
    true,
  );
  addEventListener('unhandledrejection', (e) =>
    lines.push(`pageerror: ${e.reason instanceof Error ? e.reason.message : text(e.reason)} (unhandled rejection)`),
  );
}

export class ServedPage implements InitScripts {
  readonly dir: string;
  private readonly initSources: string[] = [];

  /** A copy of the build in `pageDir`; `withProbe` for WebKitGTK. */
  constructor(pageDir: string, withProbe: boolean) {
    this.dir = mkdtempSync(join(tmpdir(), 'vedo-ui-page-'));
    cpSync(pageDir, this.dir, { recursive: true });
    if (!withProbe) return;
    mkdirSync(join(this.dir, '__e2e'));
    writeFileSync(join(this.dir, PROBE), `(${consoleProbe.toString()})();\n`);
    writeFileSync(join(this.dir, INIT), '');
    const index = join(this.dir, 'index.html');
    const html = readFileSync(index, 'utf8');
    const head = /<head[^>]*>/i.exec(html);
    if (!head) throw new Error(`${pageDir}/index.html has no <head>`);
    const at = head.index + head[0].length;
    writeFileSync(index, `${html.slice(0, at)}<script src="${PROBE}"></script><script src="${INIT}"></script>${html.slice(at)}`);
  }

  /** Runs `source` in every later load of the page, after those added before it. */
  add(source: string): void {
    this.initSources.push(source);
    writeFileSync(join(this.dir, INIT), `${this.initSources.join('\n')}\n`);
  }

  /** Puts a file beside the page, at `/__e2e/<name>`. */
  put(name: string, content: string): void {
    mkdirSync(join(this.dir, '__e2e'), { recursive: true });
    writeFileSync(join(this.dir, '__e2e', name), content);
  }

  remove(): void {
    rmSync(this.dir, { recursive: true, force: true });
  }
}
