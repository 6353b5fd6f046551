import { describe, expect, it } from 'vitest';
import type { DeviceEvent, FwUpdateProgress, PairRecord, PinRecord, RawFrameRecord } from '../types';
import {
  appendCapped,
  appendManyCapped,
  deviceReducer,
  initialUiState,
  MAX_EVENTS,
  MAX_LOG_FRAMES,
  mergePairs,
  mergePins,
  type DeviceAction,
  type EventAction,
  type FrameAction,
  type UiState,
} from './reducer';

const pair = (a: number, b: number, state = 'LED_A', drop = 0): PairRecord => ({
  pin_a: a,
  state_a: state,
  pin_b: b,
  state_b: state,
  vdrop_ab: drop,
  vdrop_ba: 0,
});
const frame = (n: number): RawFrameRecord => ({ dir: n % 2 ? 'rx' : 'tx', ts: n, bytes: [n], hex: String(n), decoded: '' });
const ev = (id: number, event: DeviceEvent): EventAction => ({ type: 'event', id, ts: 1000 + id, event });

describe('appendCapped', () => {
  it.each([
    ['below the cap appends', [1], 3, [1, 9]],
    ['one below the cap fills it', [1, 2], 3, [1, 2, 9]],
    ['at the cap drops the oldest', [1, 2, 3], 3, [2, 3, 9]],
    ['above the cap keeps the last n - 1', [1, 2, 3, 4, 5], 3, [4, 5, 9]],
    ['empty list', [], 3, [9]],
  ])('%s', (_name, list, n, want) => {
    const copy = [...list];
    expect(appendCapped(list, 9, n)).toEqual(want);
    expect(list).toEqual(copy);
  });

  it('keeps the log at 2000 frames: 1999 + 1 = 2000, 2000 + 1 drops the oldest', () => {
    const log1999 = Array.from({ length: 1999 }, (_, i) => frame(i));
    const full = appendCapped(log1999, frame(1999), MAX_LOG_FRAMES);
    expect(full).toHaveLength(2000);
    const next = appendCapped(full, frame(2000), MAX_LOG_FRAMES);
    expect(next).toHaveLength(2000);
    expect(next[0].ts).toBe(1);
    expect(next[1999].ts).toBe(2000);
  });

  it('appendManyCapped equals appending one by one', () => {
    for (const [old, add, n] of [
      [0, 0, 5],
      [3, 1, 5],
      [3, 2, 5],
      [3, 4, 5],
      [5, 5, 5],
      [2, 9, 5],
      [7, 3, 5],
    ] as const) {
      const list = Array.from({ length: old }, (_, i) => i);
      const items = Array.from({ length: add }, (_, i) => 100 + i);
      const oneByOne = items.reduce<number[]>((l, x) => appendCapped(l, x, n), list);
      expect(appendManyCapped(list, items, n), `${old}+${add} cap ${n}`).toEqual(oneByOne);
    }
  });
});

describe('mergePairs and mergePins', () => {
  it('replaces a pair in its place whatever the order of its ends, appends new ones', () => {
    const newer = pair(4, 3, 'BUT1');
    expect(mergePairs([pair(1, 2), pair(3, 4)], [newer, pair(5, 6)])).toEqual([pair(1, 2), newer, pair(5, 6)]);
  });

  it('a key met twice in the old list keeps its first position and its last record', () => {
    const last = pair(2, 1, 'SHORT');
    expect(mergePairs([pair(1, 2), pair(3, 4), last], [])).toEqual([last, pair(3, 4)]);
  });

  it('merges pins by index', () => {
    const pins = (list: [number, string][]): PinRecord[] => list.map(([p, state]) => ({ pin: p, state }));
    expect(mergePins(pins([[1, 'TCH0'], [2, 'TCH0']]), pins([[2, 'TCH1'], [0, 'TCH1']]))).toEqual(
      pins([[1, 'TCH0'], [2, 'TCH1'], [0, 'TCH1']]),
    );
  });
});

describe('deviceReducer', () => {
  const withResults: UiState = {
    ...initialUiState,
    lastStatic: [pair(0, 5)],
    lastMech: [pair(3, 4, 'BUT1')],
    lastCap: [{ pin: 9, state: 'TCH1' }],
    log: [frame(1)],
    events: [{ id: 1, ts: 1, event: { kind: 'insert' } }],
  };

  it.each<[string, DeviceEvent, Partial<UiState>]>([
    [
      'static_measure takes its pairs and empties the button results',
      { kind: 'static_measure', payload: { pairs: [pair(7, 8)] } },
      { lastStatic: [pair(7, 8)], lastMech: [], lastCap: [] },
    ],
    [
      'button_mech merges into the mechanical results',
      { kind: 'button_mech', payload: { pairs: [pair(4, 3, 'BUT0'), pair(6, 7, 'BUT1')] } },
      { lastStatic: withResults.lastStatic, lastMech: [pair(4, 3, 'BUT0'), pair(6, 7, 'BUT1')], lastCap: withResults.lastCap },
    ],
    [
      'button_mech without pairs keeps the list itself',
      { kind: 'button_mech', payload: { pairs: [] } },
      { lastStatic: withResults.lastStatic, lastMech: withResults.lastMech, lastCap: withResults.lastCap },
    ],
    [
      'button_cap merges into the capacitive results',
      { kind: 'button_cap', payload: { pins: [{ pin: 9, state: 'TCH0' }, { pin: 2, state: 'TCH1' }] } },
      { lastCap: [{ pin: 9, state: 'TCH0' }, { pin: 2, state: 'TCH1' }], lastMech: withResults.lastMech },
    ],
    ['insert only adds an entry', { kind: 'insert' }, {}],
    ['remove only adds an entry', { kind: 'remove' }, {}],
    ['calib_done only adds an entry', { kind: 'calib_done' }, {}],
    ['ack only adds an entry', { kind: 'ack', payload: { endpoint: 'ID' } }, {}],
    ['unknown only adds an entry', { kind: 'unknown', payload: { endpoint: 0x20, data: [] } }, {}],
  ])('%s', (_name, event, changed) => {
    const next = deviceReducer(withResults, ev(7, event));
    expect(next.events).toEqual([...withResults.events, { id: 7, ts: 1007, event }]);
    expect(next).toEqual({ ...withResults, events: next.events, ...changed });
    expect(next.log).toBe(withResults.log);
  });

  it('the 501st event drops the oldest entry, ids keep growing', () => {
    let s = initialUiState;
    for (let id = 1; id <= MAX_EVENTS + 1; id++) s = deviceReducer(s, ev(id * 2, { kind: 'insert' }));
    expect(s.events).toHaveLength(MAX_EVENTS);
    expect(s.events[0].id).toBe(4);
    expect(s.events[MAX_EVENTS - 1].id).toBe((MAX_EVENTS + 1) * 2);
  });

  it('clearResults keeps the log, clearLog keeps events and results', () => {
    const cleared = deviceReducer(withResults, { type: 'clearResults' });
    expect(cleared).toEqual({ ...withResults, lastStatic: [], lastMech: [], lastCap: [], events: [] });
    const noLog = deviceReducer(withResults, { type: 'clearLog' });
    expect(noLog).toEqual({ ...withResults, log: [] });
  });

  it.each<[string, DeviceAction, Partial<UiState>]>([
    ['connection', { type: 'connection', state: { state: 'connecting', port: 'COM5' } }, { connection: { state: 'connecting', port: 'COM5' } }],
    ['selectPort', { type: 'selectPort', port: 'COM7' }, { selectedPort: 'COM7' }],
    ['config keeps the field not given', { type: 'config', config: { buzzer: 30 } }, { config: { sensitivity: 64, buzzer: 30 } }],
    ['busy', { type: 'busy', value: true }, { busy: true }],
    ['autoScroll', { type: 'autoScroll', value: false }, { autoScroll: false }],
    ['snackbar', { type: 'snackbar', snackbar: { id: 3, message: 'm', severity: 'info' } }, { snackbar: { id: 3, message: 'm', severity: 'info' } }],
    ['fwDialog', { type: 'fwDialog', open: true }, { fwDialogOpen: true }],
    ['fwProgress', { type: 'fwProgress', progress: { phase: 'flashing', progress: 0.5 } }, { fwProgress: { phase: 'flashing', progress: 0.5 } }],
    [
      'serialAccess',
      { type: 'serialAccess', serialAccess: { path: null, canFix: false, busy: false, error: null } },
      { serialAccess: { path: null, canFix: false, busy: false, error: null } },
    ],
  ])('%s sets its field only', (_name, action, changed) => {
    expect(deviceReducer(initialUiState, action)).toEqual({ ...initialUiState, ...changed });
  });

  it.each<[string, FwUpdateProgress | null, FwUpdateProgress, FwUpdateProgress]>([
    ['ends a running update', { phase: 'verifying' }, { phase: 'done', message: 'a' }, { phase: 'done', message: 'a' }],
    ['ends an update no event reached', null, { phase: 'error', message: 'a' }, { phase: 'error', message: 'a' }],
    ['keeps the backend’s error', { phase: 'error', message: 'b' }, { phase: 'error', message: 'a' }, { phase: 'error', message: 'b' }],
    ['keeps the backend’s done', { phase: 'done', message: 'b' }, { phase: 'done', message: 'a' }, { phase: 'done', message: 'b' }],
  ])('fwAnswer %s', (_name, before, answer, after) => {
    const s = deviceReducer({ ...initialUiState, fwProgress: before }, { type: 'fwAnswer', progress: answer });
    expect(s).toEqual({ ...initialUiState, fwProgress: after });
  });

  it('toggleCapPin flips one entry; an index outside the list changes nothing', () => {
    const s = deviceReducer(initialUiState, { type: 'toggleCapPin', pin: 3 });
    expect(s.capPins.flatMap((on, i) => (on ? [i] : []))).toEqual([3]);
    expect(deviceReducer(s, { type: 'toggleCapPin', pin: 3 }).capPins.every((on) => !on)).toBe(true);
    expect(deviceReducer(s, { type: 'toggleCapPin', pin: 25 })).toBe(s);
    expect(initialUiState.capPins.every((on) => !on)).toBe(true);
  });

  it('a batch gives the same state as its actions one by one, in order', () => {
    const actions: (FrameAction | EventAction)[] = [];
    for (let i = 0; i < 2600; i++) {
      actions.push({ type: 'frame', frame: frame(i) });
      if (i % 3 === 0) actions.push(ev(i + 10, { kind: 'button_mech', payload: { pairs: [pair(i % 25, (i + 1) % 25)] } }));
      if (i === 1500) actions.push(ev(5, { kind: 'static_measure', payload: { pairs: [pair(1, 2)] } }));
      if (i === 2000) actions.push(ev(6, { kind: 'button_cap', payload: { pins: [{ pin: 4, state: 'TCH1' }] } }));
    }
    const start = { ...withResults, log: Array.from({ length: 1990 }, (_, i) => frame(-i)) };
    const oneByOne = actions.reduce<UiState>(deviceReducer, start);
    const batched = deviceReducer(start, { type: 'batch', actions });
    expect(batched).toEqual(oneByOne);
    expect(batched.log).toHaveLength(MAX_LOG_FRAMES);
    expect(batched.log.map((f) => f.ts)).toEqual(Array.from({ length: 2000 }, (_, i) => 600 + i));
  });

  it('is pure: the same action twice on the same state gives equal states and changes no input', () => {
    const snapshot = structuredClone(withResults);
    const actions: DeviceAction[] = [
      ev(9, { kind: 'static_measure', payload: { pairs: [pair(1, 2)] } }),
      { type: 'frame', frame: frame(5) },
      { type: 'batch', actions: [{ type: 'frame', frame: frame(6) }, ev(10, { kind: 'insert' })] },
      { type: 'toggleCapPin', pin: 1 },
      { type: 'clearResults' },
    ];
    for (const a of actions) expect(deviceReducer(withResults, a)).toEqual(deviceReducer(withResults, a));
    expect(withResults).toEqual(snapshot);
  });
});
