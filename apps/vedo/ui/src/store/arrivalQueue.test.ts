import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ArrivalQueue, FLUSH_FALLBACK_MS, MIN_FLUSH_GAP_MS, RENDER_WAIT_MAX_MS } from './arrivalQueue';
import type { DeviceAction, EventAction, FrameAction } from './reducer';

const frame = (n: number): FrameAction => ({
  type: 'frame',
  frame: { dir: 'rx', ts: n, bytes: [], hex: `${n}`, decoded: '' },
});
const event = (id: number): EventAction => ({ type: 'event', id, ts: id, event: { kind: 'insert' } });

// The screen's frames are drawn when the test says so; a window that is
// hidden draws none.
let frames: Map<number, FrameRequestCallback>;
let nextFrame: number;

function drawFrame(): void {
  const due = Array.from(frames.values());
  frames.clear();
  for (const callback of due) callback(performance.now());
}

let dispatched: DeviceAction[];
let queue: ArrivalQueue;

/** What each dispatch handed over, a batch as its list of actions. */
function batches(): unknown[] {
  return dispatched.map((action) => (action.type === 'batch' ? action.actions : action));
}

/** With frame(1) handed over and frame(2) waiting: frame(2) goes out on the
 * first frame drawn once `ms` have passed, and not on one drawn before. */
function expectSecondBatchAfter(ms: number): void {
  vi.advanceTimersByTime(ms - 1);
  drawFrame();
  expect(batches()).toEqual([[frame(1)]]);
  vi.advanceTimersByTime(1);
  drawFrame();
  expect(batches()).toEqual([[frame(1)], [frame(2)]]);
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
  frames = new Map();
  nextFrame = 1;
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => {
    const handle = nextFrame++;
    frames.set(handle, callback);
    return handle;
  });
  vi.stubGlobal('cancelAnimationFrame', (handle: number) => frames.delete(handle));
  dispatched = [];
  queue = new ArrivalQueue((action) => dispatched.push(action));
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the arrival queue', () => {
  it('hands what arrived to the reducer as one batch on the next drawn frame, in arrival order', () => {
    queue.push(frame(1));
    queue.push(event(1));
    queue.push(frame(2));
    expect(dispatched).toEqual([]);
    expect(frames.size).toBe(1);
    drawFrame();
    expect(dispatched).toEqual([{ type: 'batch', actions: [frame(1), event(1), frame(2)] }]);
  });

  it('flush hands over what waits at once and cancels the scheduled flush', () => {
    queue.push(frame(1));
    queue.push(frame(2));
    queue.flush();
    expect(batches()).toEqual([[frame(1), frame(2)]]);
    expect(frames.size).toBe(0);
    drawFrame();
    vi.advanceTimersByTime(RENDER_WAIT_MAX_MS);
    expect(dispatched).toHaveLength(1);
  });

  it('flush with nothing waiting hands over nothing', () => {
    queue.flush();
    expect(dispatched).toEqual([]);
  });

  it('flush hands over at once while the previous batch is still rendering', () => {
    queue.push(frame(1));
    drawFrame();
    queue.push(frame(2));
    queue.flush();
    expect(batches()).toEqual([[frame(1)], [frame(2)]]);
  });

  it('a window that draws no frames is flushed by the fallback timer', () => {
    queue.push(frame(1));
    vi.advanceTimersByTime(FLUSH_FALLBACK_MS - 1);
    expect(dispatched).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(batches()).toEqual([[frame(1)]]);
    // The frame it asked for is cancelled.
    expect(frames.size).toBe(0);
  });

  it('without animation frames at all the fallback timer flushes', () => {
    vi.stubGlobal('requestAnimationFrame', undefined);
    vi.stubGlobal('cancelAnimationFrame', undefined);
    queue.push(frame(1));
    vi.advanceTimersByTime(FLUSH_FALLBACK_MS - 1);
    expect(dispatched).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(batches()).toEqual([[frame(1)]]);
  });

  it('a new batch waits until the previous one is on screen', () => {
    queue.push(frame(1));
    drawFrame();
    queue.push(frame(2));
    vi.advanceTimersByTime(MIN_FLUSH_GAP_MS * 2);
    drawFrame();
    expect(batches()).toEqual([[frame(1)]]);
    queue.rendered();
    drawFrame();
    expect(batches()).toEqual([[frame(1)], [frame(2)]]);
  });

  it('batches under steady traffic are at least the minimum gap apart', () => {
    queue.push(frame(1));
    drawFrame();
    queue.rendered();
    queue.push(frame(2));
    drawFrame();
    expectSecondBatchAfter(MIN_FLUSH_GAP_MS);
  });

  it('a batch that never renders holds the queue for the render wait at most', () => {
    queue.push(frame(1));
    drawFrame();
    queue.push(frame(2));
    expectSecondBatchAfter(RENDER_WAIT_MAX_MS);
  });

  it('loses nothing and keeps the order across frames, timers, renders and flushes', () => {
    const pushed: (FrameAction | EventAction)[] = [];
    for (let i = 0; i < 300; i++) {
      const action = i % 5 === 0 ? event(i) : frame(i);
      pushed.push(action);
      queue.push(action);
      if (i % 7 === 0) drawFrame();
      if (i % 11 === 0) queue.rendered();
      if (i % 13 === 0) vi.advanceTimersByTime(37);
      if (i % 50 === 0) queue.flush();
    }
    queue.flush();
    expect(dispatched.every((action) => action.type === 'batch')).toBe(true);
    expect(dispatched.length).toBeGreaterThan(2);
    expect(batches().flat()).toEqual(pushed);
  });
});
