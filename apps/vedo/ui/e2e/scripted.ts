// Command answers the backend cannot give here (an offered firmware update, a
// refused port), scripted in the page itself: its fetch of /invoke/<command>
// is answered by the test instead of the host, at once or when the test lets
// it go; and the page's calls and the host's answers, seen from inside the
// page. Engine-neutral: neither WebDriver nor Chromium's routing is needed.
// The page calls fetch at each command, so what is set up after a load holds
// until the next; watchFromStart() sets up every load from its first script.
import type { EnginePage } from './engine';

/** A command's answer as the host writes it. */
export type Answer = { ok: true; value: unknown } | { ok: false; error: unknown };

/** In the page: the scripted commands, the page's calls and the answers seen of the watched ones. */
interface Scripted {
  /** A command's answer, "hold" to keep its calls waiting, or absent to ask the host. */
  plans: Record<string, Answer | 'hold'>;
  /** Every command the page has called, in order. */
  calls: string[];
  /** How many calls of a command wait. */
  heldCalls(command: string): number;
  /** Answers the waiting calls of a command. */
  release(command: string, answer: Answer): void;
  /** The answers the host gave to the calls of each watched command, in order. */
  answers: Record<string, unknown[]>;
}

declare global {
  interface Window {
    __e2eScripted?: Scripted;
  }
}

/** Runs in the page: wraps its fetch, once, and watches the commands named. */
function install(watched: string[] | null): void {
  if (!window.__e2eScripted) {
    const realFetch = window.fetch.bind(window);
    const held: Record<string, ((answer: Answer) => void)[]> = {};
    const scripted: Scripted = {
      plans: {},
      calls: [],
      answers: {},
      heldCalls: (command) => held[command]?.length ?? 0,
      release(command, answer) {
        const waiting = held[command] ?? [];
        held[command] = [];
        for (const answerCall of waiting) answerCall(answer);
      },
    };
    window.__e2eScripted = scripted;
    const respond = (answer: Answer) =>
      new Response(JSON.stringify(answer), { status: 200, headers: { 'Content-Type': 'application/json' } });
    window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = new URL(typeof input === 'string' ? input : input instanceof URL ? input.href : input.url, location.href);
      const match = /^\/invoke\/(.+)$/.exec(url.pathname);
      const command = match ? decodeURIComponent(match[1]) : null;
      if (command === null) return realFetch(input, init);
      scripted.calls.push(command);
      const plan = scripted.plans[command];
      if (plan === 'hold') return new Promise<Response>((done) => (held[command] ??= []).push((a) => done(respond(a))));
      if (plan) return respond(plan);
      const response = await realFetch(input, init);
      const seen = scripted.answers[command];
      if (seen) void response.clone().json().then((body: unknown) => seen.push(body));
      return response;
    };
  }
  for (const command of watched ?? []) window.__e2eScripted!.answers[command] ??= [];
}

function plan(view: EnginePage, command: string, how: Answer | 'hold' | null): Promise<void> {
  return view.evaluate(
    (a: { command: string; how: Answer | 'hold' | null }) => {
      const s = window.__e2eScripted!;
      if (a.how === null) delete s.plans[a.command];
      else s.plans[a.command] = a.how;
    },
    { command, how },
  );
}

/** Sets the loaded page up for scripted answers; the other functions here call it. */
async function ready(view: EnginePage): Promise<void> {
  await view.evaluate(install, null);
}

/** Every later call of `command` is answered with `answer`. */
export async function answerWith(view: EnginePage, command: string, answer: Answer): Promise<void> {
  await ready(view);
  await plan(view, command, answer);
}

/** Every later call of `command` waits, until release() answers it (or for ever). */
export async function hold(view: EnginePage, command: string): Promise<void> {
  await ready(view);
  await plan(view, command, 'hold');
}

/** Answers the held calls of `command` with `answer`, once the page has made one. */
export async function release(view: EnginePage, command: string, answer: Answer): Promise<void> {
  await view.waitFor((c: string) => window.__e2eScripted!.heldCalls(c) > 0, command);
  await view.evaluate(
    (a: { command: string; answer: Answer }) =>
      window.__e2eScripted!.release(a.command, a.answer),
    { command, answer },
  );
}

/** Later calls of `command` go to the host again. */
export async function unscript(view: EnginePage, command: string): Promise<void> {
  await ready(view);
  await plan(view, command, null);
}

/** From now on, the host's answers to `command` are kept for firstAnswer(). */
export async function watch(view: EnginePage, command: string): Promise<void> {
  await ready(view);
  await view.evaluate(install, [command]);
}

/** In every page loaded from now on, the calls and the host's answers to `commands` are kept from its first script. */
export async function watchFromStart(view: EnginePage, commands: string[]): Promise<void> {
  await view.addInitScript(install, commands);
}

/** Waits for the host's first answer to a watched command and gives it. */
export function firstAnswer(view: EnginePage, command: string, timeoutMs?: number): Promise<unknown> {
  return view.waitFor(
    (c: string) => window.__e2eScripted!.answers[c]?.[0],
    command,
    { timeoutMs },
  );
}

/** The commands the page has called since it loaded (since ready() where that came later), in order. */
export function calls(view: EnginePage): Promise<string[]> {
  return view.evaluate(() => [...(window.__e2eScripted?.calls ?? [])]);
}
