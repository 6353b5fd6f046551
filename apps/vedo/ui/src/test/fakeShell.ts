// A stand-in for the shell's transport in unit tests: records every call,
// answers from per-command handlers and lets a test emit backend events.
import { setTransportForTests, type EventEnvelope, type Unlisten } from '../shell';

type Answer = (args: Record<string, unknown>) => unknown;

export class FakeShell {
  /** Every call in order: "invoke:<cmd>" or "listen:<event>". */
  readonly log: string[] = [];
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly handlers = new Map<string, Set<(e: EventEnvelope<unknown>) => void>>();

  constructor() {
    // Answers that the start-up calls need unless a test says otherwise.
    this.answer('get_connection', () => null);
    this.answer('list_ports', () => []);
  }

  /** The handler's value resolves the call; a thrown value (or a rejected promise) rejects it. */
  answer(cmd: string, fn: Answer): this {
    this.answers.set(cmd, fn);
    return this;
  }

  install(): this {
    setTransportForTests({
      invoke: async (cmd, args) => {
        this.log.push(`invoke:${cmd}`);
        this.calls.push({ cmd, args });
        const fn = this.answers.get(cmd);
        if (!fn) throw `no fake answer for ${cmd}`;
        return fn(args);
      },
      listen: async (event, handler): Promise<Unlisten> => {
        this.log.push(`listen:${event}`);
        let set = this.handlers.get(event);
        if (!set) this.handlers.set(event, (set = new Set()));
        const entry = (e: EventEnvelope<unknown>) => handler(e);
        set.add(entry);
        return () => set.delete(entry);
      },
    });
    return this;
  }

  listeners(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown): void {
    for (const h of Array.from(this.handlers.get(event) ?? [])) h({ event, payload });
  }

  argsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

export function uninstallFakeShell(): void {
  setTransportForTests(null);
}
