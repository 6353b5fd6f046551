// The page's one store record and the pure reducer that changes it. Numbers
// (event and notice ids) and clock readings are taken by the callers and come
// inside the actions, so a second call with the same action, as React's
// strict mode makes, gives the same state.
import { PIN_COUNT, pairKey } from '../pins';
import type {
  ConnectionState,
  DeviceEvent,
  FirmwareInfo,
  FwUpdateProgress,
  PairRecord,
  PinRecord,
  PortInfo,
  RawFrameRecord,
} from '../types';

export { PIN_COUNT };

export const MAX_LOG_FRAMES = 2000;
export const MAX_EVENTS = 500;
export const AUTO_PORT = '__auto__';

export type Severity = 'success' | 'info' | 'warning' | 'error';

export interface Notice {
  id: number;
  message: string;
  severity: Severity;
}

export interface EventEntry {
  id: number;
  ts: number;
  event: DeviceEvent;
}

export interface SerialAccess {
  path: string | null;
  canFix: boolean;
  busy: boolean;
  error: string | null;
}

export interface Config {
  sensitivity: number;
  buzzer: number;
}

export interface UiState {
  connection: ConnectionState;
  ports: PortInfo[];
  selectedPort: string;
  config: Config;
  capPins: boolean[];
  log: RawFrameRecord[];
  autoScroll: boolean;
  events: EventEntry[];
  lastStatic: PairRecord[];
  lastMech: PairRecord[];
  lastCap: PinRecord[];
  busy: boolean;
  snackbar: Notice | null;
  serialAccess: SerialAccess | null;
  firmware: FirmwareInfo | null;
  fwDialogOpen: boolean;
  fwProgress: FwUpdateProgress | null;
}

export const initialUiState: UiState = {
  connection: { state: 'disconnected' },
  ports: [],
  selectedPort: AUTO_PORT,
  config: { sensitivity: 64, buzzer: 100 },
  capPins: Array.from({ length: PIN_COUNT }, () => false),
  log: [],
  autoScroll: true,
  events: [],
  lastStatic: [],
  lastMech: [],
  lastCap: [],
  busy: false,
  snackbar: null,
  serialAccess: null,
  firmware: null,
  fwDialogOpen: false,
  fwProgress: null,
};

export type FrameAction = { type: 'frame'; frame: RawFrameRecord };
export type EventAction = { type: 'event'; id: number; ts: number; event: DeviceEvent };

export type DeviceAction =
  | { type: 'connection'; state: ConnectionState }
  | { type: 'ports'; ports: PortInfo[] }
  | { type: 'selectPort'; port: string }
  | { type: 'config'; config: Partial<Config> }
  | { type: 'toggleCapPin'; pin: number }
  | { type: 'setCapPins'; pins: boolean[] }
  | FrameAction
  | { type: 'clearLog' }
  | { type: 'autoScroll'; value: boolean }
  | EventAction
  | { type: 'clearResults' }
  | { type: 'busy'; value: boolean }
  | { type: 'snackbar'; snackbar: Notice | null }
  | { type: 'serialAccess'; serialAccess: SerialAccess | null }
  | { type: 'firmware'; firmware: FirmwareInfo | null }
  | { type: 'fwDialog'; open: boolean }
  | { type: 'fwProgress'; progress: FwUpdateProgress | null }
  // The update command's answer: ends the progress with this record unless
  // the backend's own "done" or "error" already ended it.
  | { type: 'fwAnswer'; progress: FwUpdateProgress }
  // Frames and events that arrived within one animation frame, in arrival
  // order; the same result as dispatching them one by one, with one copy of
  // each list instead of one per item.
  | { type: 'batch'; actions: (FrameAction | EventAction)[] };

export function appendCapped<T>(list: readonly T[], item: T, n: number): T[] {
  const kept = list.length >= n ? list.slice(list.length - (n - 1)) : list.slice();
  kept.push(item);
  return kept;
}

/** appendCapped of each item in turn, with one copy. */
export function appendManyCapped<T>(list: readonly T[], items: readonly T[], n: number): T[] {
  if (items.length === 0) return list.slice();
  if (items.length >= n) return items.slice(items.length - n);
  const fromOld = Math.min(list.length, n - items.length);
  return list.slice(list.length - fromOld).concat(items);
}

function mergeBy<T>(old: readonly T[], fresh: readonly T[], key: (item: T) => string): T[] {
  const out: T[] = [];
  const at = new Map<string, number>();
  for (const item of [...old, ...fresh]) {
    const k = key(item);
    const i = at.get(k);
    if (i === undefined) {
      at.set(k, out.length);
      out.push(item);
    } else {
      out[i] = item;
    }
  }
  return out;
}

export function mergePairs(old: readonly PairRecord[], fresh: readonly PairRecord[]): PairRecord[] {
  return mergeBy(old, fresh, (p) => pairKey(p.pin_a, p.pin_b));
}

export function mergePins(old: readonly PinRecord[], fresh: readonly PinRecord[]): PinRecord[] {
  return mergeBy(old, fresh, (p) => String(p.pin));
}

interface Results {
  lastStatic: PairRecord[];
  lastMech: PairRecord[];
  lastCap: PinRecord[];
}

function applyEventResults(results: Results, event: DeviceEvent): Results {
  switch (event.kind) {
    case 'static_measure':
      return { lastStatic: event.payload.pairs, lastMech: [], lastCap: [] };
    // An empty result keeps the list itself, so the pin states are not recomputed.
    case 'button_mech':
      if (event.payload.pairs.length === 0) return results;
      return { ...results, lastMech: mergePairs(results.lastMech, event.payload.pairs) };
    case 'button_cap':
      if (event.payload.pins.length === 0) return results;
      return { ...results, lastCap: mergePins(results.lastCap, event.payload.pins) };
    default:
      return results;
  }
}

function applyBatch(state: UiState, actions: readonly (FrameAction | EventAction)[]): UiState {
  const frames: RawFrameRecord[] = [];
  const entries: EventEntry[] = [];
  let results: Results = { lastStatic: state.lastStatic, lastMech: state.lastMech, lastCap: state.lastCap };
  for (const a of actions) {
    if (a.type === 'frame') {
      frames.push(a.frame);
    } else {
      entries.push({ id: a.id, ts: a.ts, event: a.event });
      results = applyEventResults(results, a.event);
    }
  }
  return {
    ...state,
    ...results,
    log: frames.length > 0 ? appendManyCapped(state.log, frames, MAX_LOG_FRAMES) : state.log,
    events: entries.length > 0 ? appendManyCapped(state.events, entries, MAX_EVENTS) : state.events,
  };
}

export function deviceReducer(state: UiState, action: DeviceAction): UiState {
  switch (action.type) {
    case 'connection':
      return { ...state, connection: action.state };
    case 'ports':
      return { ...state, ports: action.ports };
    case 'selectPort':
      return { ...state, selectedPort: action.port };
    case 'config':
      return { ...state, config: { ...state.config, ...action.config } };
    case 'toggleCapPin': {
      if (!Number.isInteger(action.pin) || action.pin < 0 || action.pin >= state.capPins.length) return state;
      const capPins = state.capPins.slice();
      capPins[action.pin] = !capPins[action.pin];
      return { ...state, capPins };
    }
    case 'setCapPins':
      return { ...state, capPins: action.pins };
    case 'frame':
      return { ...state, log: appendCapped(state.log, action.frame, MAX_LOG_FRAMES) };
    case 'clearLog':
      return { ...state, log: [] };
    case 'autoScroll':
      return { ...state, autoScroll: action.value };
    case 'event': {
      const events = appendCapped(state.events, { id: action.id, ts: action.ts, event: action.event }, MAX_EVENTS);
      const results = applyEventResults(
        { lastStatic: state.lastStatic, lastMech: state.lastMech, lastCap: state.lastCap },
        action.event,
      );
      return { ...state, ...results, events };
    }
    case 'clearResults':
      return { ...state, lastStatic: [], lastMech: [], lastCap: [], events: [] };
    case 'busy':
      return { ...state, busy: action.value };
    case 'snackbar':
      return { ...state, snackbar: action.snackbar };
    case 'serialAccess':
      return { ...state, serialAccess: action.serialAccess };
    case 'firmware':
      return { ...state, firmware: action.firmware };
    case 'fwDialog':
      return { ...state, fwDialogOpen: action.open };
    case 'fwProgress':
      return { ...state, fwProgress: action.progress };
    case 'fwAnswer': {
      // The backend's last word can say more than the answer: an image
      // written to a tester that did not come back is not "update mode".
      const phase = state.fwProgress?.phase;
      return phase === 'done' || phase === 'error' ? state : { ...state, fwProgress: action.progress };
    }
    case 'batch':
      return applyBatch(state, action.actions);
  }
}
