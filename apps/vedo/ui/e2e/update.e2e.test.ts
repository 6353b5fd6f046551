// The application update in WebKitGTK (the window's engine) and in Chromium:
// the test host's real updater pointed at a loopback feed that this test serves, with a release archive signed by
// Debian's minisign under a key made for this run alone, and the manifest
// written by the release tooling. The install replaces a stand-in file, never
// the test host.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { version as CURRENT } from '../package.json';
import {
  attributeOf,
  clickOn,
  count,
  ENGINES,
  isDisabled,
  settled,
  textOf,
  texts,
  waitForElement,
  waitForGone,
  type EngineName,
  type EnginePage,
  type Query,
} from './engine';
import { BrowserFixture, builtFile, expectDialogStillOpen, screenshot } from './harness';
import { calls, firstAnswer, watchFromStart } from './scripted';

const MINISIGN = process.env.KX71R_MINISIGN ?? '/usr/bin/minisign';
const RELEASE_MANIFEST = builtFile('libs/updater/kx71r-release-manifest', 'kx71r-release-manifest');
const NEWER = '0.2.0';
const PUB_DATE = '2026-12-01T10:00:00Z';
const NOTES = '## Changes\n- feature: Faster scans\n  continued here\n* fix: typo\nplain\n';
const OLD_PROGRAM = `#!/bin/sh\necho kx71r-term ${CURRENT}\n`;
// The update installs only a program for this machine: the updater tests'
// probe of version 0.2.0, which says "running 0.2.0".
const NEW_PROGRAM = readFileSync(builtFile('libs/updater/tests/update_probe_new', 'update_probe_new'));
// This machine's release archive, as scripts/release.sh names it in the
// signature's trusted comment.
const ARCH_NAMES: Record<string, string> = { x64: 'x86_64', arm64: 'aarch64' };
const ARCHIVE_TARGET = `linux-${ARCH_NAMES[process.arch] ?? process.arch}`;

// ---------------------------------------------------------------------------
// The release: key, archive, signature, manifests.

let work: string;
let pubkeySetting: string;
let archive: Buffer;
let tampered: Buffer;
let signatureFile: string;

function run(file: string, args: string[]): string {
  return execFileSync(file, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

beforeAll(() => {
  work = mkdtempSync(join(tmpdir(), 'vedo-ui-update-'));
  const pub = join(work, 'update.pub');
  const sec = join(work, 'update.key');
  run(MINISIGN, ['-G', '-W', '-f', '-p', pub, '-s', sec]);
  pubkeySetting = readFileSync(pub).toString('base64');

  // The program's release archive: one top folder with bin/kx71r-term. The
  // incompressible filler makes the download long enough to hold halfway.
  const top = join(work, 'root', `kx71r-term-${NEWER}-linux`);
  mkdirSync(join(top, 'bin'), { recursive: true });
  mkdirSync(join(top, 'share/kx71r-term'), { recursive: true });
  writeFileSync(join(top, 'bin/kx71r-term'), NEW_PROGRAM);
  chmodSync(join(top, 'bin/kx71r-term'), 0o755);
  writeFileSync(join(top, 'share/kx71r-term/filler.bin'), randomBytes(256 * 1024));
  const archivePath = join(work, 'release.tar.gz');
  run('tar', ['-czf', archivePath, '-C', join(work, 'root'), `kx71r-term-${NEWER}-linux`]);
  signatureFile = `${archivePath}.minisig`;
  run(MINISIGN, ['-S', '-s', sec, '-m', archivePath, '-x', signatureFile, '-t',
    `kx71r-term ${NEWER} kx71r-term-${NEWER}-${ARCHIVE_TARGET}.tar.gz`]);
  archive = readFileSync(archivePath);
  tampered = Buffer.from(archive);
  tampered[Math.floor(tampered.length / 2)] ^= 0x01;
});

afterAll(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

function manifest(version: string, packagePath: string): string {
  const notes = join(work, 'notes.md');
  writeFileSync(notes, NOTES);
  return run(RELEASE_MANIFEST, [
    '--version', version,
    '--url', feed.url(packagePath),
    '--signature', signatureFile,
    '--notes', notes,
    '--pub-date', PUB_DATE,
  ]);
}

// ---------------------------------------------------------------------------
// The loopback feed.

interface PackageRoute {
  bytes: Buffer;
  /** Sends a Content-Length header; without it the body is chunked. */
  announceSize: boolean;
  /** When set, the body stops after half of it until the promise resolves. */
  hold?: Promise<void>;
}

type Route = { status: number; body: string } | PackageRoute;

class Feed {
  private server: Server | null = null;
  private port = 0;
  readonly routes = new Map<string, Route>();
  readonly hits = new Map<string, number>();

  async start(): Promise<void> {
    this.server = createServer((req, res) => void this.answer(req, res));
    await new Promise<void>((ready) => this.server!.listen(0, '127.0.0.1', ready));
    this.port = (this.server.address() as AddressInfo).port;
  }

  url(path: string): string {
    return `http://127.0.0.1:${this.port}${path}`;
  }

  async stop(): Promise<void> {
    this.server?.closeAllConnections();
    await new Promise<void>((done) => (this.server ? this.server.close(() => done()) : done()));
    this.server = null;
  }

  private async answer(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const path = req.url ?? '/';
    this.hits.set(path, (this.hits.get(path) ?? 0) + 1);
    const route = this.routes.get(path);
    if (!route) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    if ('status' in route) {
      res.writeHead(route.status, { 'Content-Type': 'application/json' }).end(route.body);
      return;
    }
    const headers: Record<string, string | number> = { 'Content-Type': 'application/gzip' };
    if (route.announceSize) headers['Content-Length'] = route.bytes.length;
    res.writeHead(200, headers);
    const half = Math.floor(route.bytes.length / 2);
    if (route.hold) {
      res.write(route.bytes.subarray(0, half));
      await route.hold;
      res.end(route.bytes.subarray(half));
    } else {
      res.end(route.bytes);
    }
  }
}

const feed = new Feed();

/** A promise that the test resolves when it lets a held download go on. */
function gate(): { promise: Promise<void>; open: () => void } {
  let open: () => void = () => {};
  const promise = new Promise<void>((resolve) => (open = resolve));
  return { promise, open };
}

// ---------------------------------------------------------------------------
// Host, browser and page.

interface HostSetUp {
  /** Further environment variables of the host. */
  env?: Record<string, string>;
  /** The permission bits of the program the update replaces. */
  targetMode?: number;
}

const DIALOG: Query = { css: '[role="dialog"]' };
const CAPTION: Query = { within: DIALOG, css: '[data-testid="update-progress"]' };
const BAR: Query = { within: DIALOG, css: '[role="progressbar"]' };
const ALERT: Query = { within: DIALOG, css: '[role="alert"]' };
const dialogButton = (text: string): Query => ({ within: DIALOG, css: '.MuiDialogActions-root button', text });

/**
 * The date the offer shows, as each engine writes 2026-12-01 in its locale:
 * Chromium is told en-GB, WebKitGTK takes the C library's, en-US for "C".
 */
const RELEASED: Record<EngineName, string> = { chromium: '01/12/2026', webkitgtk: '12/1/2026' };

function serveManifest(version: string, packagePath: string) {
  feed.routes.set('/dist/kx71r/vedo/latest.json', { status: 200, body: manifest(version, packagePath) });
}

async function restarts(fx: BrowserFixture): Promise<number> {
  const response = await fetch(`${fx.host.url}/test/restarts`);
  return (await response.json()) as number;
}

/**
 * Runs in the page from its first script on: the text of every notice shown,
 * one entry per notice, for noticesShown().
 */
function recordNotices() {
  const w = window as unknown as { noticesShown: string[] };
  w.noticesShown = [];
  const seen = new WeakSet<Element>();
  new MutationObserver(() => {
    const notice = document.querySelector('[data-testid="notice"]');
    if (notice && !seen.has(notice) && notice.textContent) {
      seen.add(notice);
      w.noticesShown.push(notice.textContent);
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
}
const noticesShown = (view: EnginePage) => view.evaluate(() => (window as unknown as { noticesShown: string[] }).noticesShown);

async function checkFromHelpMenu(view: EnginePage) {
  await clickOn(view, { css: 'header button', text: 'Help' });
  await clickOn(view, { css: '[role="menuitem"]', text: 'Check for updates…' });
}

/** The offer as the start-up check opens it. */
async function expectOffer(view: EnginePage) {
  await waitForElement(view, { within: DIALOG, css: 'h2', text: `KX71R Vedo ${NEWER} is available` });
  await waitForElement(view, { within: DIALOG, css: 'p', text: `You have ${CURRENT} · released ${RELEASED[view.engine]}` });
  expect(await texts(view, { within: DIALOG, css: '[data-testid="release-notes"] > *' })).toEqual([
    'Changes',
    'New:Faster scans continued here',
    'Fixed:typo plain',
  ]);
  expect(await isDisabled(view, dialogButton('Later'))).toBe(false);
  expect(await isDisabled(view, dialogButton('Install now'))).toBe(false);
}

describe.each(ENGINES)('%s', (engine) => {
  let target: string;

  afterEach(async () => {
    await feed.stop();
    feed.routes.clear();
    feed.hits.clear();
  });
  // Registered after the feed's: it stops the host and the browser first.
  const fx = new BrowserFixture(engine).use({ startEach: false });

  async function setUp({ env = {}, targetMode = 0o755 }: HostSetUp = {}) {
    await feed.start();
    target = join(work, `kx71r-term-${Math.random().toString(36).slice(2)}`);
    writeFileSync(target, OLD_PROGRAM);
    chmodSync(target, targetMode);
    await fx.start({
      tester: false,
      host: {
        args: [
          '--update-endpoint', feed.url('/dist/kx71r/vedo/latest.json'),
          '--update-pubkey', pubkeySetting,
          '--update-current-version', CURRENT,
          '--update-target', target,
        ],
        env,
      },
    });
  }

  /** Starts the host with the feed offering `version` with `pkg` as its package, and opens the page. */
  async function openWithRelease(pkg: PackageRoute, { version = NEWER, ...host }: HostSetUp & { version?: string } = {}) {
    await setUp(host);
    feed.routes.set('/pkg.tar.gz', pkg);
    serveManifest(version, '/pkg.tar.gz');
    await fx.openPage();
  }

  describe('application update', () => {
    it('offers the newer version at start, downloads with progress, installs it and asks for the restart', async () => {
      const held = gate();
      await openWithRelease({ bytes: archive, announceSize: true, hold: held.promise });
      const view = fx.view;
      await expectOffer(view);
      await settled(view);
      await screenshot(view, 'update-offered-dark');
      // The same offer in the light theme, after a reload (the check runs again).
      await view.evaluate(() => localStorage.setItem('theme-mode', 'light'));
      await fx.openPage();
      await expectOffer(view);
      await settled(view);
      await screenshot(view, 'update-offered-light');
      expect(feed.hits.get('/dist/kx71r/vedo/latest.json')).toBe(2);

      await clickOn(view, dialogButton('Install now'));
      // Half of the package has arrived and the rest is held back.
      await waitForElement(view, { ...CAPTION, text: 'Downloading… 50%' });
      expect(await attributeOf(view, BAR, 'aria-valuenow')).toBe('50');
      expect(await isDisabled(view, dialogButton('Later'))).toBe(true);
      expect(await isDisabled(view, dialogButton('Installing…'))).toBe(true);
      // Escape does not close the dialog while it installs.
      await view.press('Escape');
      await expectDialogStillOpen(view, DIALOG);
      await settled(view);
      await screenshot(view, 'update-downloading-light');
      expect(readFileSync(target, 'utf8')).toBe(OLD_PROGRAM);
      expect(await restarts(fx)).toBe(0);

      held.open();
      await expect.poll(() => restarts(fx), { timeout: 30000 }).toBe(1);
      await waitForElement(view, { ...CAPTION, text: 'Installing…' });
      expect(await attributeOf(view, BAR, 'aria-valuenow')).toBe('100');
      expect(readFileSync(target).equals(NEW_PROGRAM)).toBe(true);
      expect(run(target, []).trim()).toBe(`running ${NEWER}`);
    });

    it('a download of unknown size shows an indeterminate bar until it is finished', async () => {
      const held = gate();
      await openWithRelease({ bytes: archive, announceSize: false, hold: held.promise });
      const view = fx.view;
      await expectOffer(view);
      await clickOn(view, dialogButton('Install now'));
      await waitForElement(view, CAPTION);
      expect(await textOf(view, CAPTION)).toBe('Downloading…');
      expect(await attributeOf(view, BAR, 'aria-valuenow')).toBeNull();
      expect(await attributeOf(view, BAR, 'class')).toContain('MuiLinearProgress-indeterminate');

      held.open();
      await expect.poll(() => restarts(fx), { timeout: 30000 }).toBe(1);
      await waitForElement(view, { ...CAPTION, text: 'Installing…' });
      expect(readFileSync(target).equals(NEW_PROGRAM)).toBe(true);
    });

    it('a tampered package installs nothing: "Update failed: …" and the offer stays', async () => {
      await openWithRelease({ bytes: tampered, announceSize: true });
      const view = fx.view;
      await expectOffer(view);
      await clickOn(view, dialogButton('Install now'));
      await waitForElement(view, ALERT, { timeoutMs: 30000 });
      const text = await textOf(view, ALERT);
      expect(text).toMatch(/^Update failed: \S/);
      expect(text.toLowerCase()).toContain('signature');
      expect(await isDisabled(view, dialogButton('Install now'))).toBe(false);
      expect(await isDisabled(view, dialogButton('Later'))).toBe(false);
      expect(await count(view, CAPTION)).toBe(0);
      await settled(view);
      await screenshot(view, 'update-failed-dark');
      expect(readFileSync(target, 'utf8')).toBe(OLD_PROGRAM);
      expect(await restarts(fx)).toBe(0);

      // "Later" closes the offer.
      await clickOn(view, dialogButton('Later'));
      await waitForGone(view, DIALOG);
    });

    it('an installed program that cannot be started: the restart is refused with what to do, and the offer stays', async () => {
      // The install keeps the old program's permission bits, here without
      // the right to execute.
      await openWithRelease({ bytes: archive, announceSize: true }, { targetMode: 0o644 });
      const view = fx.view;
      await expectOffer(view);
      await clickOn(view, dialogButton('Install now'));
      await waitForElement(view, ALERT, { timeoutMs: 30000 });
      expect(await textOf(view, ALERT)).toBe(`Update failed: cannot restart: ${target} is not an executable file; reinstall the program`);
      expect(await isDisabled(view, dialogButton('Install now'))).toBe(false);
      expect(await isDisabled(view, dialogButton('Later'))).toBe(false);
      expect(await restarts(fx)).toBe(0);
    });

    it('a genuine package of another release installs nothing: "Update failed: …" says it is not the one offered', async () => {
      await openWithRelease({ bytes: archive, announceSize: true }, { version: '99.0.0' });
      const view = fx.view;
      await waitForElement(view, { within: DIALOG, css: 'h2', text: 'KX71R Vedo 99.0.0 is available' });
      await clickOn(view, dialogButton('Install now'));
      await waitForElement(view, ALERT, { timeoutMs: 30000 });
      expect(await textOf(view, ALERT)).toBe(
        'Update failed: the downloaded package is not the release offered (it is signed as ' +
          `"kx71r-term ${NEWER} kx71r-term-${NEWER}-${ARCHIVE_TARGET}.tar.gz"). Nothing was installed; try again later.`,
      );
      expect(await isDisabled(view, dialogButton('Install now'))).toBe(false);
      expect(readFileSync(target, 'utf8')).toBe(OLD_PROGRAM);
      expect(await restarts(fx)).toBe(0);
    });

    it('with the start-up check off, a manual check of a feed with nothing newer says so', async () => {
      await setUp({ env: { KX71R_UPDATE_CHECK: 'off' } });
      serveManifest(CURRENT, '/pkg.tar.gz');
      const view = fx.view;
      await watchFromStart(view, ['update_check_policy']);
      await view.addInitScript(recordNotices);

      await fx.openPage();
      // The page asked whether to check at start, and was told not to.
      expect(await firstAnswer(view, 'update_check_policy')).toEqual({ ok: true, value: 'none' });

      await checkFromHelpMenu(view);
      // Its text and its look in one frame: a notice hides itself after seconds.
      await waitForElement(view, { css: '[data-testid="notice"].MuiAlert-colorSuccess', text: 'You are running the latest version.' });
      // One check, the manual one: a check at start would have come long
      // before the menu was opened.
      expect((await calls(view)).filter((c) => c === 'updater|check')).toHaveLength(1);
      expect(feed.hits.get('/dist/kx71r/vedo/latest.json')).toBe(1);
      expect(await noticesShown(view)).toEqual(['You are running the latest version.']);
      expect(await count(view, DIALOG)).toBe(0);
    });

    it('a failing feed: nothing at start, a warning on a manual check', async () => {
      await setUp();
      feed.routes.set('/dist/kx71r/vedo/latest.json', { status: 500, body: '{"error":"down"}' });
      const view = fx.view;
      await watchFromStart(view, ['updater|check']);
      await view.addInitScript(recordNotices);

      await fx.openPage();
      // The start-up check failed, and said nothing.
      expect(await firstAnswer(view, 'updater|check')).toMatchObject({ ok: false });
      expect(feed.hits.get('/dist/kx71r/vedo/latest.json')).toBe(1);

      await checkFromHelpMenu(view);
      await waitForElement(view, { css: '[data-testid="notice"].MuiAlert-colorWarning', textMatches: '^Could not check for updates: \\S' });
      // The manual check's warning is the only notice: the failure at start,
      // handled long before the menu was opened, showed none.
      const notices = await noticesShown(view);
      expect(notices, JSON.stringify(notices)).toHaveLength(1);
      expect(notices[0]).toMatch(/^Could not check for updates: \S/);
      expect(await count(view, DIALOG)).toBe(0);
    });
  });
});
