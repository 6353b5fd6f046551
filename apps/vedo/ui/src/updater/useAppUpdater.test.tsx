// The updater hook against a fake shell: start-up policy, check outcomes, install, dismiss.
import { act, renderHook, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, uninstallFakeShell } from '../test/fakeShell';
import { useAppUpdater } from './useAppUpdater';

const RECORD = { handle: 7, version: '0.2.0', currentVersion: '0.1.4', date: '2026-12-01T10:00:00Z', body: '- fix: typo' };

afterEach(() => uninstallFakeShell());

/** Lets every settled promise run its reactions. */
async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => {});
}

function start(policy: () => unknown, check: () => unknown = () => null) {
  const shell = new FakeShell().answer('update_check_policy', policy).answer('updater|check', check).install();
  const notify = vi.fn();
  const hook = renderHook(() => useAppUpdater({ notify }));
  return { shell, notify, hook };
}

function checks(shell: FakeShell) {
  return shell.argsOf('updater|check').length;
}

describe('start-up check', () => {
  it.each<[string, () => unknown, number]>([
    ['"boot" checks once', () => 'boot', 1],
    ['"none" does not check', () => 'none', 0],
    ['any other answer does not check', () => 'Boot', 0],
    ['a non-text answer does not check', () => ({ policy: 'boot' }), 0],
    ['a failed policy call counts as "none"', () => { throw 'no such command'; }, 0],
  ])('%s', async (_name, policy, expected) => {
    const { shell, notify } = start(policy);
    await waitFor(() => expect(shell.argsOf('update_check_policy')).toHaveLength(1));
    await settle();
    expect(checks(shell)).toBe(expected);
    expect(notify).not.toHaveBeenCalled();
  });

  it('asks nothing when unmounted before the policy answers', async () => {
    let answer: (v: string) => void = () => {};
    const { shell, hook } = start(() => new Promise((r) => (answer = r)));
    await waitFor(() => expect(shell.argsOf('update_check_policy')).toHaveLength(1));
    hook.unmount();
    answer('boot');
    await settle();
    expect(checks(shell)).toBe(0);
  });
});

describe('check outcomes', () => {
  type Outcome = { answer: () => unknown; manualNotice: [string, string] | null; offered: boolean };
  const outcomes: Record<string, Outcome> = {
    update: { answer: () => RECORD, manualNotice: null, offered: true },
    null: { answer: () => null, manualNotice: ['You are running the latest version.', 'success'], offered: false },
    'failure (text)': {
      answer: () => { throw 'HTTP 404 from http://127.0.0.1/latest.json'; },
      manualNotice: ['Could not check for updates: HTTP 404 from http://127.0.0.1/latest.json', 'warning'],
      offered: false,
    },
    'failure (Error)': {
      answer: () => { throw new Error('network down'); },
      manualNotice: ['Could not check for updates: network down', 'warning'],
      offered: false,
    },
  };

  it.each(Object.entries(outcomes))('manual check, %s', async (_name, outcome) => {
    const { shell, notify, hook } = start(() => 'none', outcome.answer);
    await settle();
    act(() => hook.result.current.checkNow());
    await waitFor(() => expect(checks(shell)).toBe(1));
    await settle();
    if (outcome.manualNotice) expect(notify.mock.calls).toEqual([outcome.manualNotice]);
    else expect(notify).not.toHaveBeenCalled();
    expect(hook.result.current.update?.version ?? null).toBe(outcome.offered ? '0.2.0' : null);
  });

  it.each(Object.entries(outcomes))('silent check, %s', async (_name, outcome) => {
    const { shell, notify, hook } = start(() => 'boot', outcome.answer);
    await waitFor(() => expect(checks(shell)).toBe(1));
    await settle();
    expect(notify).not.toHaveBeenCalled();
    expect(hook.result.current.update?.version ?? null).toBe(outcome.offered ? '0.2.0' : null);
  });

  it('an offer carries the record; absent values stay absent', async () => {
    const { hook } = start(() => 'boot', () => ({ handle: 3, version: '1.0.0', currentVersion: '0.1.4' }));
    await waitFor(() => expect(hook.result.current.update).not.toBeNull());
    const update = hook.result.current.update!;
    expect([update.handle, update.version, update.currentVersion, update.date, update.body]).toEqual([
      3,
      '1.0.0',
      '0.1.4',
      undefined,
      undefined,
    ]);
  });

  it('a failed check leaves the offer and its error as they were', async () => {
    let fail = false;
    const { shell, hook } = start(
      () => 'boot',
      () => {
        if (fail) throw 'offline';
        return RECORD;
      },
    );
    shell.answer('updater|download_and_install', () => {
      throw 'bad signature';
    });
    await waitFor(() => expect(hook.result.current.update).not.toBeNull());
    act(() => hook.result.current.install());
    await waitFor(() => expect(hook.result.current.error).toBe('bad signature'));
    fail = true;
    act(() => hook.result.current.checkNow());
    await settle();
    expect(hook.result.current.update?.handle).toBe(7);
    expect(hook.result.current.error).toBe('bad signature');
  });
});

describe('install', () => {
  /** A download the test moves on step by step. */
  function gatedDownload(shell: FakeShell) {
    const steps: { emit: unknown[]; then: 'continue' | 'resolve' | string }[] = [];
    let release: () => void = () => {};
    shell.answer('updater|download_and_install', async (args) => {
      const event = String(args.event);
      for (;;) {
        await new Promise<void>((r) => (release = r));
        const step = steps.shift()!;
        for (const payload of step.emit) shell.emit(event, payload);
        if (step.then === 'resolve') return null;
        if (step.then !== 'continue') throw step.then;
      }
    });
    return async (emit: unknown[], then: 'continue' | 'resolve' | string = 'continue') => {
      steps.push({ emit, then });
      await act(async () => release());
      await settle();
    };
  }

  async function offered() {
    const started = start(() => 'boot', () => RECORD);
    started.shell.answer('process|restart', () => null).answer('resources|close', () => null);
    await waitFor(() => expect(started.hook.result.current.update).not.toBeNull());
    return started;
  }

  it('follows the progress records, ignores dismiss meanwhile, and restarts once installed', async () => {
    const { shell, hook } = await offered();
    const step = gatedDownload(shell);
    act(() => hook.result.current.install());
    await waitFor(() => expect(shell.argsOf('updater|download_and_install')).toHaveLength(1));
    const args = shell.argsOf('updater|download_and_install')[0];
    expect(args).toEqual({ handle: 7, event: expect.stringMatching(/^updater-progress-\d+$/) });
    expect(hook.result.current).toMatchObject({ installing: true, progress: null, error: null });

    await step([{ event: 'Started', data: { contentLength: 200 } }]);
    expect(hook.result.current.progress).toBe(0);
    await step([{ event: 'Progress', data: { chunkLength: 101 } }]);
    expect(hook.result.current.progress).toBe(51);

    act(() => hook.result.current.dismiss());
    expect(hook.result.current.update?.handle).toBe(7);
    expect(shell.argsOf('resources|close')).toHaveLength(0);
    act(() => hook.result.current.install());
    expect(shell.argsOf('updater|download_and_install')).toHaveLength(1);

    expect(shell.argsOf('process|restart')).toHaveLength(0);
    await step([{ event: 'Progress', data: { chunkLength: 99 } }, { event: 'Finished' }], 'resolve');
    await waitFor(() => expect(shell.argsOf('process|restart')).toHaveLength(1));
    expect(hook.result.current).toMatchObject({ installing: true, progress: 100, error: null });
    // The records of this install no longer reach anyone.
    expect(shell.listeners(String(args.event))).toBe(0);
  });

  it.each([
    ['the download fails', 'download', 'HTTP 404'],
    ['the signature does not hold', 'download', 'the signature of the package does not match'],
    ['the restart fails', 'restart', 'cannot restart'],
  ])('%s: the offer stays with the error, and a new attempt clears it', async (_name, where, text) => {
    const { shell, hook } = await offered();
    shell.answer('updater|download_and_install', (args) => {
      shell.emit(String(args.event), { event: 'Started', data: { contentLength: 10 } });
      shell.emit(String(args.event), { event: 'Progress', data: { chunkLength: 5 } });
      if (where === 'download') throw text;
      return null;
    });
    if (where === 'restart') shell.answer('process|restart', () => Promise.reject(new Error(text)));
    act(() => hook.result.current.install());
    await waitFor(() => expect(hook.result.current.error).toBe(text));
    expect(hook.result.current).toMatchObject({ installing: false, progress: null });
    expect(hook.result.current.update?.handle).toBe(7);

    let release: () => void = () => {};
    shell.answer('updater|download_and_install', () => new Promise((r) => (release = () => r(null))));
    act(() => hook.result.current.install());
    expect(hook.result.current).toMatchObject({ installing: true, error: null, progress: null });
    await waitFor(() => expect(shell.argsOf('updater|download_and_install')).toHaveLength(2));
    // Each attempt listens on its own name.
    const [first, second] = shell.argsOf('updater|download_and_install');
    expect(second.event).not.toBe(first.event);
    await act(async () => release());
  });

  it('without an offer does nothing', async () => {
    const { shell, hook } = start(() => 'none');
    await settle();
    act(() => hook.result.current.install());
    await settle();
    expect(shell.argsOf('updater|download_and_install')).toHaveLength(0);
    expect(hook.result.current.installing).toBe(false);
  });
});

describe('dismiss', () => {
  it.each([
    ['the handle is released', () => null],
    ['a failed release is ignored', () => { throw 'unknown handle'; }],
  ])('%s; the offer and its error are cleared', async (_name, close) => {
    const { shell, hook } = start(() => 'boot', () => RECORD);
    shell.answer('resources|close', close).answer('updater|download_and_install', () => {
      throw 'no space left';
    });
    await waitFor(() => expect(hook.result.current.update).not.toBeNull());
    act(() => hook.result.current.install());
    await waitFor(() => expect(hook.result.current.error).toBe('no space left'));
    act(() => hook.result.current.dismiss());
    await settle();
    expect(shell.argsOf('resources|close')).toEqual([{ handle: 7 }]);
    expect(hook.result.current).toMatchObject({ update: null, error: null, installing: false });
  });
});
