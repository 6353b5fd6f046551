// The shell's facilities (log, save dialog, window close, URL opener) and the
// application's self-update and restart, as commands to the shell. In the
// window the shell answers them; under the test host its transport stands in.
import { invoke, listen } from './transport';

export const LOG_LEVEL_ERROR = 5;

/**
 * Writes a record to the program's log. The location is the caller's frame
 * as the stack names it, the way the shell's own log script reports it.
 */
export function writeLog(level: number, message: string): Promise<void> {
  const location = callerLocation(new Error().stack);
  const args: Record<string, unknown> = { level, message };
  if (location) args.location = location;
  return invoke<void>('log|log', args);
}

/** The caller of writeLog in a stack taken inside writeLog, as "file:line:column". */
export function callerLocation(stack: string | undefined): string | undefined {
  if (!stack) return undefined;
  // Line 0 is the message, line 1 writeLog itself, line 2 its caller.
  const line = stack.split('\n')[2];
  if (!line) return undefined;
  const match = /\(?([^\s()]+:\d+:\d+)\)?\s*$/.exec(line.trim());
  return match ? match[1] : undefined;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  title: string;
  defaultPath: string;
  filters: FileFilter[];
}

/** The native save dialog: the chosen path, or null when cancelled. */
export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return invoke<string | null>('dialog|save', {
    title: options.title,
    default_path: options.defaultPath,
    filters: options.filters,
  });
}

/** Closes the page's window; the program ends with it. */
export function closeWindow(): Promise<void> {
  return invoke<void>('window|close', {});
}

/** Opens a web address in the system browser. */
export function openUrl(url: string): Promise<void> {
  return invoke<void>('opener|open_url', { url });
}

// ---------------------------------------------------------------------------
// Application self-update and process control.

/** One record of a download's progress, in the order the shell sends them. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

interface UpdateRecord {
  handle: number;
  version: string;
  currentVersion: string;
  date?: string;
  body?: string;
}

// Each install listens on a name of its own, so a late record of an earlier
// attempt never reaches a later one.
let installCount = 0;

/** An update the shell offers; it holds the shell's handle until closed. */
export class AppUpdate {
  readonly handle: number;
  readonly version: string;
  readonly currentVersion: string;
  readonly date?: string;
  readonly body?: string;

  constructor(record: UpdateRecord) {
    this.handle = record.handle;
    this.version = record.version;
    this.currentVersion = record.currentVersion;
    if (typeof record.date === 'string') this.date = record.date;
    if (typeof record.body === 'string') this.body = record.body;
  }

  /**
   * Downloads, verifies and installs the package. The shell sends every
   * progress record before it answers, so all of them reach onEvent first.
   */
  async downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void> {
    const event = `updater-progress-${++installCount}`;
    const unlisten = await listen<DownloadEvent>(event, (envelope) => onEvent(envelope.payload));
    try {
      await invoke<null>('updater|download_and_install', { handle: this.handle, event });
    } finally {
      unlisten();
    }
  }

  /** Releases the shell's handle to this update. */
  close(): Promise<void> {
    return invoke<void>('resources|close', { handle: this.handle });
  }
}

/** Asks the update feed for a newer version: the offered update, or null. */
export async function checkForUpdate(): Promise<AppUpdate | null> {
  const record = await invoke<UpdateRecord | null>('updater|check', {});
  return record === null || record === undefined ? null : new AppUpdate(record);
}

/** Ends the program and starts it again (the installed version, after an update). */
export function restartProcess(): Promise<void> {
  return invoke<void>('process|restart', {});
}
