// The page's only road to the program: backend commands, backend events and
// the shell's facilities (log, save dialog, window close, URL opener,
// application update and restart).
//
// Two transports. In the program's window the shell injects a bridge object
// before the page's script runs. Without it, the page is being served by the
// loopback test host, which answers commands over same-origin HTTP and streams
// events as server-sent events; there the shell's facilities are replaced by a
// small test double (see TEST_SAVE_PATH_PROPERTY).

/** Name of the global object that the window's bridge script defines. */
export const SHELL_GLOBAL = '__KX71R_SHELL__';

/**
 * Test-only seam: under the test host the save dialog answers the path held by
 * this window property (set by the browser test before the page loads), or
 * null, as if the user cancelled, when it is not a string.
 */
export const TEST_SAVE_PATH_PROPERTY = '__KX71R_TEST_SAVE_PATH__';

export interface EventEnvelope<T> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (envelope: EventEnvelope<unknown>) => void): Promise<Unlisten>;
}

// ---------------------------------------------------------------------------
// The test host over HTTP.

type Handler = (envelope: EventEnvelope<unknown>) => void;

const STREAM_RETRY_MS = 1000;
const DELIVERY_SLICE_MS = 8;

/**
 * The host numbers its events. This response header names the last event it
 * published before the response: on the event stream, the last one before
 * the stream opened; on a command's answer, the last one before the backend
 * answered.
 */
export const LAST_EVENT_HEADER = 'X-Vedo-Last-Event-Id';

/**
 * How long an answer waits for its stream to deliver the events published
 * before it; an event lost on the way must not keep the answer for ever.
 */
export const ANSWER_HOLD_LIMIT_MS = 5000;

// A new task, so rendering, input and timers can run in between; unlike a
// timer it is not clamped to 4 ms. One channel serves the page's lifetime.
let yieldChannel: MessageChannel | null = null;
const yielded: (() => void)[] = [];

function yieldToPage(): Promise<void> {
  if (!yieldChannel) {
    yieldChannel = new MessageChannel();
    yieldChannel.port1.onmessage = () => yielded.shift()?.();
  }
  const channel = yieldChannel;
  return new Promise((resolve) => {
    yielded.push(resolve);
    channel.port2.postMessage(null);
  });
}

/** The data of one server-sent-events message (its data lines joined), or null for a comment. */
export function sseData(message: string): string | null {
  let data: string | null = null;
  for (const line of message.split('\n')) {
    if (!line.startsWith('data:')) continue;
    const value = line.slice(line.startsWith('data: ') ? 6 : 5);
    data = data === null ? value : `${data}\n${value}`;
  }
  return data;
}

/** The number of one server-sent-events message (its last id line), or null when it has none. */
export function sseId(message: string): number | null {
  let id: number | null = null;
  for (const line of message.split('\n')) {
    if (line.startsWith('id:')) id = eventNumber(line.slice(line.startsWith('id: ') ? 4 : 3));
  }
  return id;
}

function eventNumber(text: string | null): number | null {
  if (text === null || !/^\d+$/.test(text)) return null;
  const n = Number(text);
  return Number.isSafeInteger(n) ? n : null;
}

interface HeldAnswer {
  after: number;
  release(): void;
}

class TestHostTransport implements Transport {
  private opened: Promise<void> | null = null;
  private readonly handlers = new Map<string, Set<Handler>>();
  // The number of the last event the stream has handed to the handlers, or
  // of the last one before the stream opened; null until a stream opens.
  private delivered: number | null = null;
  private readonly held = new Set<HeldAnswer>();

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const facility = TEST_HOST_FACILITIES[cmd];
    if (facility) return facility(args);
    return fetch(`/invoke/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    }).then(
      async (response) => {
        let answer: { ok?: unknown; value?: unknown; error?: unknown } = {};
        let readable = true;
        try {
          answer = (await response.json()) as typeof answer;
        } catch {
          readable = false;
        }
        await this.eventsBefore(response);
        if (!readable) throw `${cmd}: the test host answered HTTP ${response.status} without a JSON body`;
        if (answer.ok === true) return answer.value ?? null;
        throw answer.error ?? `${cmd}: the test host answered HTTP ${response.status}`;
      },
      (err: unknown) => {
        throw `${cmd}: ${err instanceof Error ? err.message : String(err)}`;
      },
    );
  }

  async listen(event: string, handler: Handler): Promise<Unlisten> {
    // One registration per call, so each unlisten removes only its own.
    const entry: Handler = (envelope) => handler(envelope);
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(entry);
    // The host subscribes a stream before it sends the headers, so once the
    // stream is open every later event reaches this handler.
    await this.open();
    return () => {
      this.handlers.get(event)?.delete(entry);
    };
  }

  // In the window a command's events and its answer travel on one channel,
  // in order. Here they come on two connections, so an answer waits until
  // the stream has delivered the last event published before it. Before the
  // page listens there is no stream, and no handler an event could reach
  // ahead of the answer.
  private eventsBefore(response: Response): Promise<void> {
    const after = eventNumber(response.headers.get(LAST_EVENT_HEADER));
    if (after === null || this.opened === null || (this.delivered !== null && this.delivered >= after)) {
      return Promise.resolve();
    }
    return new Promise((resolve) => {
      const held: HeldAnswer = {
        after,
        release: () => {
          clearTimeout(timer);
          this.held.delete(held);
          resolve();
        },
      };
      const timer = setTimeout(held.release, ANSWER_HOLD_LIMIT_MS);
      this.held.add(held);
    });
  }

  // True when it released an answer.
  private deliveredUpTo(number: number): boolean {
    this.delivered = number;
    let released = false;
    for (const held of this.held) {
      if (held.after <= number) {
        held.release();
        released = true;
      }
    }
    return released;
  }

  // The stream is read with fetch rather than EventSource: a flood of
  // events then costs one read per network chunk instead of one DOM event
  // per message, which alone can saturate the page's thread.
  private open(): Promise<void> {
    if (this.opened) return this.opened;
    this.opened = new Promise<void>((resolve) => this.connect(resolve));
    return this.opened;
  }

  private connect(subscribed: () => void): void {
    const retry = () => setTimeout(() => this.connect(subscribed), STREAM_RETRY_MS);
    fetch('/events', { headers: { Accept: 'text/event-stream' }, cache: 'no-store' }).then(
      async (response) => {
        if (!response.ok || !response.body) {
          retry();
          return;
        }
        // Events published before the stream opened never come on it: an
        // answer that names one of them need not wait.
        const openedAfter = eventNumber(response.headers.get(LAST_EVENT_HEADER));
        if (openedAfter !== null) this.deliveredUpTo(openedAfter);
        subscribed();
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        let pending = '';
        let sliceStart = performance.now();
        for (;;) {
          let chunk: ReadableStreamReadResult<Uint8Array>;
          try {
            chunk = await reader.read();
          } catch {
            break;
          }
          if (chunk.done) break;
          pending += decoder.decode(chunk.value, { stream: true });
          const end = pending.lastIndexOf('\n\n');
          if (end < 0) continue;
          const complete = pending.slice(0, end);
          pending = pending.slice(end + 2);
          for (const message of complete.split('\n\n')) {
            const data = sseData(message);
            if (data !== null) this.deliver(data);
            const number = sseId(message);
            // A released answer goes to its caller before the next event,
            // as it would in the window. Reads that find data waiting
            // resolve at once, so a backlog would be drained in one long
            // task; give the page its turn.
            const released = number !== null && this.deliveredUpTo(number);
            if (released || performance.now() - sliceStart > DELIVERY_SLICE_MS) {
              await yieldToPage();
              sliceStart = performance.now();
            }
          }
        }
        retry();
      },
      retry,
    );
  }

  private deliver(data: string): void {
    let envelope: { event?: unknown; payload?: unknown };
    try {
      envelope = JSON.parse(data) as typeof envelope;
    } catch {
      return;
    }
    if (typeof envelope.event !== 'string') return;
    const set = this.handlers.get(envelope.event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try {
        handler({ event: envelope.event, payload: envelope.payload });
      } catch (err) {
        console.error(err);
      }
    }
  }
}

// The shell's facilities as the test host stands in for them. The host has no
// window and no dialogs; these answer the way the browser tests expect.
const TEST_HOST_FACILITIES: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {
  'dialog|save': () => {
    const path: unknown = (window as unknown as Record<string, unknown>)[TEST_SAVE_PATH_PROPERTY];
    return Promise.resolve(typeof path === 'string' ? path : null);
  },
  'log|log': (args) => {
    console.info(`[shell log] level=${String(args.level)} ${String(args.message)}`);
    return Promise.resolve(null);
  },
  'opener|open_url': (args) => {
    console.info(`[shell opener] ${String(args.url)}`);
    return Promise.resolve(null);
  },
  'window|close': () => Promise.reject('the test host has no window to close'),
};

// ---------------------------------------------------------------------------

let transport: Transport | null = null;

function current(): Transport {
  if (transport) return transport;
  const bridge = (globalThis as unknown as Record<string, unknown>)[SHELL_GLOBAL] as Transport | undefined;
  transport = bridge && typeof bridge.invoke === 'function' ? bridge : new TestHostTransport();
  return transport;
}

/** Replaces the transport; for unit tests only. Null goes back to detection. */
export function setTransportForTests(replacement: Transport | null): void {
  transport = replacement;
}

/** Invokes a backend command; rejects with the command's error value as it came. */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return current().invoke(cmd, args) as Promise<T>;
}

/** Subscribes to a backend event; resolves to the unsubscribe operation. */
export function listen<T>(event: string, handler: (envelope: EventEnvelope<T>) => void): Promise<Unlisten> {
  return current().listen(event, handler as (envelope: EventEnvelope<unknown>) => void);
}

// ---------------------------------------------------------------------------
// Shell facilities.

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
