// The application update in Chromium: the test host's real updater pointed
// at a loopback feed that this test serves, with a release archive signed by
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
import { BUILD_DIR, BrowserFixture, screenshot, settled } from './harness';

const MINISIGN = process.env.KX71R_MINISIGN ?? '/usr/bin/minisign';
const RELEASE_MANIFEST = join(BUILD_DIR, 'libs/updater/kx71r-release-manifest');
const NEWER = '0.2.0';
const PUB_DATE = '2026-12-01T10:00:00Z';
const NOTES = '## Changes\n- feature: Faster scans\n  continued here\n* fix: typo\nplain\n';
const OLD_PROGRAM = `#!/bin/sh\necho kx71r-term ${CURRENT}\n`;
// The update installs only a program for this machine: the updater tests'
// probe of version 0.2.0, which says "running 0.2.0".
const NEW_PROGRAM = readFileSync(join(BUILD_DIR, 'libs/updater/tests/update_probe_new'));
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

const fx = new BrowserFixture();
let target: string;

interface HostSetUp {
  /** Further environment variables of the host. */
  env?: Record<string, string>;
  /** The permission bits of the program the update replaces. */
  targetMode?: number;
}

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

afterEach(async () => {
  await fx.stop();
  await feed.stop();
  feed.routes.clear();
  feed.hits.clear();
  expect(fx.consoleLines.filter((l) => l.startsWith('pageerror'))).toEqual([]);
});

function serveManifest(version: string, packagePath: string) {
  feed.routes.set('/dist/kx71r/vedo/latest.json', { status: 200, body: manifest(version, packagePath) });
}

async function restarts(): Promise<number> {
  const response = await fetch(`${fx.host.url}/test/restarts`);
  return (await response.json()) as number;
}

const dialog = () => fx.page.getByRole('dialog');
const notice = () => fx.page.getByTestId('notice');
const caption = () => dialog().getByTestId('update-progress');
const bar = () => dialog().getByRole('progressbar');

/** Starts the host with the feed offering `version` with `pkg` as its package, and opens the page. */
async function openWithRelease(pkg: PackageRoute, { version = NEWER, ...host }: HostSetUp & { version?: string } = {}) {
  await setUp(host);
  feed.routes.set('/pkg.tar.gz', pkg);
  serveManifest(version, '/pkg.tar.gz');
  await fx.openPage();
}

async function checkFromHelpMenu() {
  await fx.page.getByRole('button', { name: 'Help', exact: true }).click();
  await fx.page.getByRole('menuitem', { name: 'Check for updates…' }).click();
}

/** The offer as the start-up check opens it. */
async function expectOffer() {
  await dialog().waitFor();
  await expect(dialog().getByRole('heading', { level: 2 }).textContent()).resolves.toBe(
    `KX71R Vedo ${NEWER} is available`,
  );
  // en-GB in UTC, as the harness sets the browser up.
  await dialog().getByText(`You have ${CURRENT} · released 01/12/2026`, { exact: true }).waitFor();
  const notes = await dialog()
    .getByTestId('release-notes')
    .evaluate((e) => Array.from(e.children, (c) => c.textContent));
  expect(notes).toEqual(['Changes', 'New:Faster scans continued here', 'Fixed:typo plain']);
  await expect(dialog().getByRole('button', { name: 'Later' }).isEnabled()).resolves.toBe(true);
  await expect(dialog().getByRole('button', { name: 'Install now' }).isEnabled()).resolves.toBe(true);
}

describe('application update', () => {
  it('offers the newer version at start, downloads with progress, installs it and asks for the restart', async () => {
    const held = gate();
    await openWithRelease({ bytes: archive, announceSize: true, hold: held.promise });
    await expectOffer();
    await settled(fx.page);
    await screenshot(fx.page, 'update-offered-dark');
    // The same offer in the light theme, after a reload (the check runs again).
    await fx.page.evaluate(() => localStorage.setItem('theme-mode', 'light'));
    await fx.openPage();
    await expectOffer();
    await settled(fx.page);
    await screenshot(fx.page, 'update-offered-light');
    expect(feed.hits.get('/dist/kx71r/vedo/latest.json')).toBe(2);

    await dialog().getByRole('button', { name: 'Install now' }).click();
    // Half of the package has arrived and the rest is held back.
    await fx.page.waitForFunction(() => document.querySelector('[data-testid="update-progress"]')?.textContent === 'Downloading… 50%');
    await expect(bar().getAttribute('aria-valuenow')).resolves.toBe('50');
    await expect(dialog().getByRole('button', { name: 'Later' }).isDisabled()).resolves.toBe(true);
    await expect(dialog().getByRole('button', { name: 'Installing…' }).isDisabled()).resolves.toBe(true);
    await fx.page.keyboard.press('Escape');
    await settled(fx.page);
    await screenshot(fx.page, 'update-downloading-light');
    await expect(dialog().isVisible()).resolves.toBe(true);
    expect(readFileSync(target, 'utf8')).toBe(OLD_PROGRAM);
    expect(await restarts()).toBe(0);

    held.open();
    await expect.poll(restarts, { timeout: 30000 }).toBe(1);
    await expect(caption().textContent()).resolves.toBe('Installing…');
    await expect(bar().getAttribute('aria-valuenow')).resolves.toBe('100');
    expect(readFileSync(target).equals(NEW_PROGRAM)).toBe(true);
    expect(run(target, []).trim()).toBe(`running ${NEWER}`);
  });

  it('a download of unknown size shows an indeterminate bar until it is finished', async () => {
    const held = gate();
    await openWithRelease({ bytes: archive, announceSize: false, hold: held.promise });
    await expectOffer();
    await dialog().getByRole('button', { name: 'Install now' }).click();
    await caption().waitFor();
    await expect(caption().textContent()).resolves.toBe('Downloading…');
    await expect(bar().getAttribute('aria-valuenow')).resolves.toBeNull();
    await expect(bar().getAttribute('class')).resolves.toContain('MuiLinearProgress-indeterminate');

    held.open();
    await expect.poll(restarts, { timeout: 30000 }).toBe(1);
    await expect(caption().textContent()).resolves.toBe('Installing…');
    expect(readFileSync(target).equals(NEW_PROGRAM)).toBe(true);
  });

  it('a tampered package installs nothing: "Update failed: …" and the offer stays', async () => {
    await openWithRelease({ bytes: tampered, announceSize: true });
    await expectOffer();
    await dialog().getByRole('button', { name: 'Install now' }).click();
    const alert = dialog().getByRole('alert');
    await alert.waitFor({ timeout: 30000 });
    const text = (await alert.textContent()) ?? '';
    expect(text).toMatch(/^Update failed: \S/);
    expect(text.toLowerCase()).toContain('signature');
    await expect(dialog().getByRole('button', { name: 'Install now' }).isEnabled()).resolves.toBe(true);
    await expect(dialog().getByRole('button', { name: 'Later' }).isEnabled()).resolves.toBe(true);
    await expect(dialog().getByTestId('update-progress').count()).resolves.toBe(0);
    await settled(fx.page);
    await screenshot(fx.page, 'update-failed-dark');
    expect(readFileSync(target, 'utf8')).toBe(OLD_PROGRAM);
    expect(await restarts()).toBe(0);

    // "Later" closes the offer.
    await dialog().getByRole('button', { name: 'Later' }).click();
    await dialog().waitFor({ state: 'detached' });
  });

  it('an installed program that cannot be started: the restart is refused with what to do, and the offer stays', async () => {
    // The install keeps the old program's permission bits, here without
    // the right to execute.
    await openWithRelease({ bytes: archive, announceSize: true }, { targetMode: 0o644 });
    await expectOffer();
    await dialog().getByRole('button', { name: 'Install now' }).click();
    const alert = dialog().getByRole('alert');
    await alert.waitFor({ timeout: 30000 });
    await expect(alert.textContent()).resolves.toBe(
      `Update failed: cannot restart: ${target} is not an executable file; reinstall the program`,
    );
    await expect(dialog().getByRole('button', { name: 'Install now' }).isEnabled()).resolves.toBe(true);
    await expect(dialog().getByRole('button', { name: 'Later' }).isEnabled()).resolves.toBe(true);
    expect(await restarts()).toBe(0);
  });

  it('a genuine package of another release installs nothing: "Update failed: …" says it is not the one offered', async () => {
    await openWithRelease({ bytes: archive, announceSize: true }, { version: '99.0.0' });
    await dialog().waitFor();
    await expect(dialog().getByRole('heading', { level: 2 }).textContent()).resolves.toBe('KX71R Vedo 99.0.0 is available');
    await dialog().getByRole('button', { name: 'Install now' }).click();
    const alert = dialog().getByRole('alert');
    await alert.waitFor({ timeout: 30000 });
    await expect(alert.textContent()).resolves.toBe(
      'Update failed: the downloaded package is not the release offered (it is signed as ' +
        `"kx71r-term ${NEWER} kx71r-term-${NEWER}-${ARCHIVE_TARGET}.tar.gz"). Nothing was installed; try again later.`,
    );
    await expect(dialog().getByRole('button', { name: 'Install now' }).isEnabled()).resolves.toBe(true);
    expect(readFileSync(target, 'utf8')).toBe(OLD_PROGRAM);
    expect(await restarts()).toBe(0);
  });

  it('with the start-up check off, a manual check of a feed with nothing newer says so', async () => {
    await setUp({ env: { KX71R_UPDATE_CHECK: 'off' } });
    serveManifest(CURRENT, '/pkg.tar.gz');

    await fx.openPage();
    // Loose: long enough for a start-up check to have reached the feed.
    await fx.page.waitForTimeout(1500);
    expect(feed.hits.get('/dist/kx71r/vedo/latest.json')).toBeUndefined();

    await checkFromHelpMenu();
    await expect.poll(() => notice().textContent()).toBe('You are running the latest version.');
    await expect(notice().getAttribute('class')).resolves.toContain('MuiAlert-colorSuccess');
    expect(feed.hits.get('/dist/kx71r/vedo/latest.json')).toBe(1);
    await expect(dialog().count()).resolves.toBe(0);
  });

  it('a failing feed: nothing at start, a warning on a manual check', async () => {
    await setUp();
    feed.routes.set('/dist/kx71r/vedo/latest.json', { status: 500, body: '{"error":"down"}' });

    await fx.openPage();
    await expect.poll(() => feed.hits.get('/dist/kx71r/vedo/latest.json') ?? 0).toBe(1);
    await fx.page.waitForTimeout(500);
    await expect(notice().count()).resolves.toBe(0);

    await checkFromHelpMenu();
    await expect.poll(() => notice().textContent()).toMatch(/^Could not check for updates: \S/);
    await expect(notice().getAttribute('class')).resolves.toContain('MuiAlert-colorWarning');
    await expect(dialog().count()).resolves.toBe(0);
  });
});
