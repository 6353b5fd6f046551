// The raw-frame log as a text file: its default name, its text and the
// export started from the File menu and the raw-frame panel.
import { formatTime } from './format';
import { saveDialog } from './shell';
import { api } from './store/api';
import type { Severity } from './store/reducer';
import type { RawFrameRecord } from './types';

/** "kx71r-log-" + the UTC date and time as YYYY-MM-DD-HH-MM-SS + ".txt". */
export function defaultLogFileName(now: Date): string {
  return `kx71r-log-${now.toISOString().slice(0, 19).replace(/[:T]/g, '-')}.txt`;
}

/** Two lines per frame, oldest first, each ended by a line feed. */
export function logFileText(frames: readonly RawFrameRecord[]): string {
  let text = '';
  for (const f of frames) {
    text += `${formatTime(f.ts)} ${f.dir === 'tx' ? '=>' : '<='} ${f.hex}\n\t${f.decoded}\n`;
  }
  return text;
}

export interface SaveLogActions {
  notify: (message: string, severity?: Severity) => void;
  run: (label: string, operation: () => Promise<unknown>) => Promise<void>;
}

/** Saves the log as it stood when the export started. */
export async function saveLog(log: readonly RawFrameRecord[], actions: SaveLogActions): Promise<void> {
  if (log.length === 0) {
    actions.notify('Nothing to save', 'info');
    return;
  }
  let path: string | null;
  try {
    path = await saveDialog({
      title: 'Save raw frame log',
      defaultPath: defaultLogFileName(new Date()),
      filters: [{ name: 'Text', extensions: ['txt', 'log'] }],
    });
  } catch {
    return;
  }
  if (!path) return;
  const text = logFileText(log);
  await actions.run('Save log', () => api.saveTextFile(path, text));
}
