// The loopback test host: it serves the page's bundle, answers commands over
// same-origin HTTP and streams events as server-sent events. The host has no
// window and no dialogs, so the shell's facilities are replaced by a small
// test double (see TEST_SAVE_PATH_PROPERTY).
import { flushSync } from 'react-dom';
import type { EventEnvelope, Transport, Unlisten } from './transport';

/**
 * Test-only seam: under the test host the save dialog answers the path held by
 * this window property (set by the browser test before the page loads), or
 * null, as if the user cancelled, when it is not a string.
 */
export const TEST_SAVE_PATH_PROPERTY = '__KX71R_TEST_SAVE_PATH__';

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

// The page's next frame, and a task after it: React draws updates in a task
// it asks for when they are made, which comes ahead of this one. A hidden
// page draws no frames; it only yields.
function drawnFrame(): Promise<void> {
  if (typeof requestAnimationFrame !== 'function' || document.visibilityState === 'hidden') return yieldToPage();
  return new Promise<void>((resolve) => requestAnimationFrame(() => resolve())).then(yieldToPage);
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

export class TestHostTransport implements Transport {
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

  private holdsAnswerUpTo(number: number): boolean {
    for (const held of this.held) if (held.after <= number) return true;
    return false;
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
            const number = sseId(message);
            // In the window the answer is a message of its own after the
            // event's, so the page may draw what the event did (a notice)
            // before the answer replaces it. Here the event's changes are
            // committed at once and a frame goes by before the answer: left
            // to React's scheduler, a render it paused on a busy machine
            // took the answer's changes in too, and the event's never showed.
            const answerWaits = number !== null && this.holdsAnswerUpTo(number);
            if (data !== null) {
              if (answerWaits) flushSync(() => this.deliver(data));
              else this.deliver(data);
            }
            if (answerWaits) await drawnFrame();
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
