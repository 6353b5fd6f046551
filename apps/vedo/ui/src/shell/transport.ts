// Backend commands and events over whichever transport carries the page. The
// one bundle serves both the program's window and the loopback test host, so
// the choice is made here, at run time, on the first command or subscription.
import { TestHostTransport } from './testHostTransport';
import { windowTransport } from './windowTransport';

export interface EventEnvelope<T> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (envelope: EventEnvelope<unknown>) => void): Promise<Unlisten>;
}

/**
 * The window's bridge when the shell has injected one; otherwise the page is
 * being served by the test host.
 */
export function pickTransport(): Transport {
  return windowTransport() ?? new TestHostTransport();
}

let transport: Transport | null = null;

function current(): Transport {
  transport ??= pickTransport();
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
