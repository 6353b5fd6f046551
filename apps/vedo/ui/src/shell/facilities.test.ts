import { afterEach, describe, expect, it } from 'vitest';
import { AppUpdate, callerLocation, checkForUpdate, restartProcess, type DownloadEvent } from './facilities';
import { setTransportForTests } from './transport';
import { FakeShell } from '../test/fakeShell';

afterEach(() => {
  setTransportForTests(null);
});

it('callerLocation names the frame that called the logging function', () => {
  const stack = 'Error\n    at writeLog (http://h/assets/index.js:1:100)\n    at reporter (http://h/assets/index.js:2:300)';
  expect(callerLocation(stack)).toBe('http://h/assets/index.js:2:300');
  expect(callerLocation('Error\n    at writeLog (x.js:1:1)')).toBeUndefined();
  expect(callerLocation(undefined)).toBeUndefined();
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
