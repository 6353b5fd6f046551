// Frames and device events can arrive far faster than the screen refreshes.
// They are queued and handed to the reducer as one batch per animation frame,
// rendered as a transition: React then draws in short slices between which
// the page keeps answering input and reading the event stream. A new batch
// waits until the previous one is on screen, so a flood is drawn as fast as
// the machine allows without starving anything.
import { startTransition } from 'react';
import type { DeviceAction, EventAction, FrameAction } from './reducer';

// The timers cover a window that draws no frames (hidden or minimised) and a
// batch that never renders.
export const FLUSH_FALLBACK_MS = 100;
export const RENDER_WAIT_MAX_MS = 1000;
// Under steady traffic the lists are redrawn at most this often: a person
// cannot follow more, and each redraw of a full list costs the same.
export const MIN_FLUSH_GAP_MS = 100;

export class ArrivalQueue {
  private pending: (FrameAction | EventAction)[] = [];
  private frameHandle: number | null = null;
  private timerHandle: ReturnType<typeof setTimeout> | null = null;
  private renderTimer: ReturnType<typeof setTimeout> | null = null;
  private rendering = false;
  private lastFlush = -Infinity;

  constructor(private readonly dispatch: (action: DeviceAction) => void) {}

  push(action: FrameAction | EventAction): void {
    this.pending.push(action);
    this.schedule();
  }

  /** Hands over whatever waits, at once; used before every other store action. */
  flush(): void {
    this.cancel();
    if (this.pending.length === 0) return;
    const actions = this.pending;
    this.pending = [];
    this.dispatch({ type: 'batch', actions });
  }

  /** The store's lists as the last batch left them are on screen. */
  rendered(): void {
    if (this.renderTimer !== null) clearTimeout(this.renderTimer);
    this.renderTimer = null;
    this.rendering = false;
    this.schedule();
  }

  cancel(): void {
    if (this.timerHandle !== null) clearTimeout(this.timerHandle);
    if (this.frameHandle !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(this.frameHandle);
    this.timerHandle = null;
    this.frameHandle = null;
  }

  private schedule(): void {
    if (this.pending.length === 0 || this.rendering || this.timerHandle !== null) return;
    const wait = Math.max(0, this.lastFlush + MIN_FLUSH_GAP_MS - performance.now());
    if (wait > 0) {
      this.timerHandle = setTimeout(() => {
        this.timerHandle = null;
        this.schedule();
      }, wait);
      return;
    }
    this.timerHandle = setTimeout(() => this.flushAsTransition(), FLUSH_FALLBACK_MS);
    if (typeof requestAnimationFrame === 'function') {
      this.frameHandle = requestAnimationFrame(() => this.flushAsTransition());
    }
  }

  private flushAsTransition(): void {
    this.cancel();
    if (this.pending.length === 0) return;
    const actions = this.pending;
    this.pending = [];
    this.lastFlush = performance.now();
    this.rendering = true;
    this.renderTimer = setTimeout(() => this.rendered(), RENDER_WAIT_MAX_MS);
    startTransition(() => this.dispatch({ type: 'batch', actions }));
  }
}
