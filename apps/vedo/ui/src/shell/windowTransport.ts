// The program's window: the shell injects a bridge object before the page's
// script runs, and commands, their events and the shell's facilities all
// travel on it, in order.
import type { Transport } from './transport';

/** Name of the global object that the window's bridge script defines. */
export const SHELL_GLOBAL = '__KX71R_SHELL__';

/** The window's bridge, or null when the page is not in the program's window. */
export function windowTransport(): Transport | null {
  const bridge = (globalThis as unknown as Record<string, unknown>)[SHELL_GLOBAL] as Transport | undefined;
  return bridge && typeof bridge.invoke === 'function' ? bridge : null;
}
