import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetTimeFormatForTests } from './format';
import { defaultLogFileName, logFileText, saveLog } from './logExport';
import { FakeShell, uninstallFakeShell } from './test/fakeShell';
import type { RawFrameRecord } from './types';

const savedTz = process.env.TZ;
beforeEach(() => {
  process.env.TZ = 'UTC';
  resetTimeFormatForTests();
});
afterEach(() => {
  process.env.TZ = savedTz;
  resetTimeFormatForTests();
  uninstallFakeShell();
});

const T = Date.UTC(2026, 11, 14, 14, 3, 7, 42);
const tx: RawFrameRecord = { dir: 'tx', ts: T, bytes: [], hex: '55 00 04 FF 01 0E D1', decoded: 'IDLE ACK_REQUEST []' };
const rx: RawFrameRecord = { dir: 'rx', ts: T + 1001, bytes: [], hex: '55 00 04 FF 02 3E B2', decoded: '' };

describe('the log file', () => {
  it('has two lines per frame, a tab before the description, and ends with a line feed', () => {
    expect(logFileText([tx, rx])).toBe(
      '14:03:07.042 => 55 00 04 FF 01 0E D1\n\tIDLE ACK_REQUEST []\n' + '14:03:08.043 <= 55 00 04 FF 02 3E B2\n\t\n',
    );
    expect(logFileText([])).toBe('');
  });

  it('holds all 2000 frames of a full log: 4000 lines', () => {
    const text = logFileText(Array.from({ length: 2000 }, (_, i) => ({ ...tx, ts: T + i })));
    expect(text.split('\n')).toHaveLength(4001);
    expect(text.endsWith('\n')).toBe(true);
  });

  it('is named after the UTC time, whatever the local zone', () => {
    process.env.TZ = 'Pacific/Kiritimati';
    expect(defaultLogFileName(new Date(Date.UTC(2026, 11, 14, 20, 45, 3, 999)))).toBe('kx71r-log-2026-12-14-20-45-03.txt');
  });
});

describe('saveLog', () => {
  const actions = () => ({
    notify: vi.fn(),
    run: vi.fn(async (_label: string, op: () => Promise<unknown>) => {
      await op();
    }),
  });

  it('an empty log: the info notice, no dialog', async () => {
    const shell = new FakeShell().install();
    const a = actions();
    await saveLog([], a);
    expect(a.notify).toHaveBeenCalledWith('Nothing to save', 'info');
    expect(shell.calls).toHaveLength(0);
  });

  it.each([
    ['the user cancels', () => null],
    ['the dialog fails', () => Promise.reject('no portal')],
  ])('%s: nothing is written and nothing shown', async (_name, answer) => {
    const shell = new FakeShell().answer('dialog|save', answer).install();
    const a = actions();
    await saveLog([tx], a);
    expect(shell.argsOf('save_text_file')).toHaveLength(0);
    expect(a.notify).not.toHaveBeenCalled();
    expect(a.run).not.toHaveBeenCalled();
  });

  it('asks for a path with the title, default name and filter, then writes the text through run', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: Date.UTC(2026, 11, 14, 20, 45, 3) });
    const shell = new FakeShell().answer('dialog|save', () => '/tmp/out.txt').answer('save_text_file', () => null).install();
    const a = actions();
    await saveLog([tx, rx], a);
    vi.useRealTimers();
    expect(shell.argsOf('dialog|save')).toEqual([
      {
        title: 'Save raw frame log',
        default_path: 'kx71r-log-2026-12-14-20-45-03.txt',
        filters: [{ name: 'Text', extensions: ['txt', 'log'] }],
      },
    ]);
    expect(a.run).toHaveBeenCalledWith('Save log', expect.any(Function));
    expect(shell.argsOf('save_text_file')).toEqual([{ path: '/tmp/out.txt', contents: logFileText([tx, rx]) }]);
    expect(a.notify).not.toHaveBeenCalled();
  });
});
