import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  AppUpdate,
  callerLocation,
  checkForUpdate,
  invoke,
  listen,
  restartProcess,
  setTransportForTests,
  sseData,
  TEST_SAVE_PATH_PROPERTY,
  type DownloadEvent,
} from './shell';
import { FakeShell } from './test/fakeShell';

afterEach(() => {
  setTransportForTests(null);
  vi.unstubAllGlobals();
  delete (window as unknown as Record<string, unknown>)[TEST_SAVE_PATH_PROPERTY];
});

describe('sseData', () => {
  it.each([
    ['one data line', 'data: {"a":1}', '{"a":1}'],
    ['no blank after the colon', 'data:{"a":1}', '{"a":1}'],
    ['several data lines join with a line feed', 'data: x\ndata: y', 'x\ny'],
    ['a comment is no message', ':', null],
    ['other fields are ignored', 'event: ping\ndata: z\nid: 4', 'z'],
  ])('%s', (_name, message, data) => {
    expect(sseData(message)).toBe(data);
  });
});

it('callerLocation names the frame that called the logging function', () => {
  const stack = 'Error\n    at writeLog (http://h/assets/index.js:1:100)\n    at reporter (http://h/assets/index.js:2:300)';
  expect(callerLocation(stack)).toBe('http://h/assets/index.js:2:300');
  expect(callerLocation('Error\n    at writeLog (x.js:1:1)')).toBeUndefined();
  expect(callerLocation(undefined)).toBeUndefined();
});

describe('the test-host transport', () => {
  function streamOf(chunks: string[]) {
    const encoder = new TextEncoder();
    return new ReadableStream<Uint8Array>({
      start(controller) {
        for (const c of chunks) controller.enqueue(encoder.encode(c));
      },
    });
  }

  it('delivers every event of a stream cut at any place, in order, to the handlers of its name', async () => {
    const text =
      'data: {"event":"raw-frame","payload":1}\n\n:\n\n' +
      'data: {"event":"device-event","payload":{"kind":"insert"}}\n\n' +
      'data: {"event":"raw-frame","payload":2}\n\n';
    const chunks = [text.slice(0, 17), text.slice(17, 45), text.slice(45, 46), text.slice(46)];
    const fetchMock = vi.fn(async (url: string) => {
      if (url === '/events') return new Response(streamOf(chunks), { status: 200 });
      throw new Error(`unexpected ${url}`);
    });
    vi.stubGlobal('fetch', fetchMock);
    setTransportForTests(null);
    const frames: unknown[] = [];
    const kinds: unknown[] = [];
    const unlisten = await listen<number>('raw-frame', (e) => frames.push(e.payload));
    await listen<{ kind: string }>('device-event', (e) => kinds.push(e.payload.kind));
    await vi.waitFor(() => expect(frames).toEqual([1, 2]));
    expect(kinds).toEqual(['insert']);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    unlisten();
  });

  it('posts commands as JSON and gives the value or the error as the host answered', async () => {
    const fetchMock = vi.fn(async (url: string, init?: RequestInit) => {
      const body = JSON.parse(String(init?.body)) as Record<string, unknown>;
      if (url === '/invoke/connect') return Response.json({ ok: false, error: { kind: 'other', message: 'no', can_fix: false } });
      return Response.json({ ok: true, value: { url, body } });
    });
    vi.stubGlobal('fetch', fetchMock);
    setTransportForTests(null);
    await expect(invoke('set_config', { sensitivity: 1, buzzer: 2 })).resolves.toEqual({
      url: '/invoke/set_config',
      body: { sensitivity: 1, buzzer: 2 },
    });
    await expect(invoke('connect', { port: null })).rejects.toEqual({ kind: 'other', message: 'no', can_fix: false });
  });

  it('stands in for the save dialog with the test path, and for a missing one with a cancel', async () => {
    vi.stubGlobal('fetch', vi.fn());
    setTransportForTests(null);
    await expect(invoke('dialog|save', { title: 't' })).resolves.toBeNull();
    (window as unknown as Record<string, unknown>)[TEST_SAVE_PATH_PROPERTY] = '/tmp/x.txt';
    await expect(invoke('dialog|save', { title: 't' })).resolves.toBe('/tmp/x.txt');
    await expect(invoke('window|close')).rejects.toBe('the test host has no window to close');
  });

  it('uses the window bridge when the shell has injected it', async () => {
    const bridge = { invoke: vi.fn(async () => 'from bridge'), listen: vi.fn() };
    (globalThis as unknown as Record<string, unknown>).__KX71R_SHELL__ = bridge;
    try {
      setTransportForTests(null);
      await expect(invoke('get_connection')).resolves.toBe('from bridge');
      expect(bridge.invoke).toHaveBeenCalledWith('get_connection', {});
    } finally {
      delete (globalThis as unknown as Record<string, unknown>).__KX71R_SHELL__;
    }
  });
});

describe('application update', () => {
  it('check answers null, or an update that carries the record', async () => {
    const fake = new FakeShell().answer('updater|check', () => null).install();
    await expect(checkForUpdate()).resolves.toBeNull();
    fake.answer('updater|check', () => ({ handle: 4, version: '0.2.0', currentVersion: '0.1.4', date: 'd', body: 'b' }));
    const update = await checkForUpdate();
    expect(update).toBeInstanceOf(AppUpdate);
    expect({ ...update }).toEqual({ handle: 4, version: '0.2.0', currentVersion: '0.1.4', date: 'd', body: 'b' });
    fake.answer('updater|check', () => {
      throw 'HTTP 500';
    });
    await expect(checkForUpdate()).rejects.toBe('HTTP 500');
    expect(fake.argsOf('updater|check')).toEqual([{}, {}, {}]);
  });

  it.each([
    ['resolves', () => null, undefined],
    ['rejects', () => Promise.reject('bad signature'), 'bad signature'],
  ])('download-and-install listens on its own event before it asks, and stops when the call %s', async (_n, end, error) => {
    const fake = new FakeShell().install();
    fake.answer('updater|download_and_install', (args) => {
      // Subscribed before the call: the shell may send at once.
      expect(fake.listeners(String(args.event))).toBe(1);
      fake.emit(String(args.event), { event: 'Started', data: { contentLength: 9 } });
      fake.emit('updater-progress-other', { event: 'Finished' });
      fake.emit(String(args.event), { event: 'Finished' });
      return end();
    });
    const update = new AppUpdate({ handle: 5, version: '0.2.0', currentVersion: '0.1.4' });
    const seen: DownloadEvent[] = [];
    const run = () => update.downloadAndInstall((e) => seen.push(e));
    if (error === undefined) await run();
    else await expect(run()).rejects.toBe(error);
    await run().catch(() => {});
    const [first, second] = fake.argsOf('updater|download_and_install');
    expect(first).toEqual({ handle: 5, event: expect.stringMatching(/^updater-progress-\d+$/) });
    expect(second.event).not.toBe(first.event);
    expect(seen.slice(0, 2)).toEqual([{ event: 'Started', data: { contentLength: 9 } }, { event: 'Finished' }]);
    expect(fake.listeners(String(first.event))).toBe(0);
    expect(fake.listeners(String(second.event))).toBe(0);
  });

  it('close releases the handle; restart asks the process control', async () => {
    const fake = new FakeShell().answer('resources|close', () => null).answer('process|restart', () => null).install();
    await new AppUpdate({ handle: 9, version: '1.0.0', currentVersion: '0.1.4' }).close();
    await restartProcess();
    expect(fake.calls.slice(-2)).toEqual([
      { cmd: 'resources|close', args: { handle: 9 } },
      { cmd: 'process|restart', args: {} },
    ]);
  });
});
