// Flood benchmark, measured and printed, not asserted: the simulated tester
// sends frames for 10 seconds at ten times what a tester can deliver over
// 115200 baud (about 1,650 frames a second) while the page shows one of its
// lists; records what reached the page, what the store kept and in which
// order, the main thread's long tasks, click answers and memory.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { expect, it } from 'vitest';
import { ARTIFACTS_DIR, BrowserFixture, watchEvents } from './harness';

const LINK_CEILING_FPS = 1650;
const RATE = 10 * LINK_CEILING_FPS;
const SECONDS = Number(process.env.FLOOD_SECONDS ?? 10);
const SLICE_MS = 100;

interface SlowFrame {
  at: number;
  duration: number;
  blocking: number;
  script: number;
  forcedLayout: number;
  styleLayout: number;
  render: number;
  scripts: string[];
}

interface LoafEntry {
  startTime: number;
  duration: number;
  blockingDuration: number;
  renderStart: number;
  styleAndLayoutStart: number;
  scripts: { invoker: string; invokerType: string; duration: number; forcedStyleAndLayoutDuration: number }[];
}

// Installed before the page's own script: counts what the event stream hands
// the page, keeps the times of the last 2000 frames, and watches long tasks
// and the answer times of clicks.
function instrument() {
  const w = window as unknown as Record<string, unknown>;
  const bench = {
    raw: 0,
    device: 0,
    /** The times of the last n raw frames the stream brought. */
    tail: (_n: number): number[] => [],
    longTasks: [] as number[],
    clicks: [] as number[],
    wheels: [] as number[],
    slowFrames: [] as SlowFrame[],
  };
  w.__bench = bench;
  // From the wheel event's time stamp to the next frame the page draws.
  document.addEventListener(
    'wheel',
    (e) => requestAnimationFrame(() => bench.wheels.push(performance.now() - e.timeStamp)),
    { capture: true, passive: true },
  );
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) bench.longTasks.push(e.duration);
  }).observe({ type: 'longtask', buffered: true });
  // Where the time of a long task went: the animation frame it belongs to,
  // split into script (with the callers that took longest), style and
  // layout, and the rest of the rendering.
  new PerformanceObserver((list) => {
    for (const e of list.getEntries() as unknown as LoafEntry[]) {
      if (e.duration <= 50) continue;
      const end = e.startTime + e.duration;
      bench.slowFrames.push({
        at: Math.round(e.startTime),
        duration: Math.round(e.duration),
        blocking: Math.round(e.blockingDuration),
        script: Math.round(e.scripts.reduce((t, x) => t + x.duration, 0)),
        forcedLayout: Math.round(e.scripts.reduce((t, x) => t + x.forcedStyleAndLayoutDuration, 0)),
        styleLayout: e.styleAndLayoutStart > 0 ? Math.round(end - e.styleAndLayoutStart) : 0,
        render: e.renderStart > 0 ? Math.round(end - e.renderStart) : 0,
        scripts: [...e.scripts]
          .sort((a, b) => b.duration - a.duration)
          .slice(0, 3)
          .map((x) => `${x.invoker || x.invokerType} ${Math.round(x.duration)}ms`),
      });
    }
  }).observe({ type: 'long-animation-frame', buffered: true });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) if (e.name === 'click') bench.clicks.push(e.duration);
  }).observe({ type: 'event', durationThreshold: 16, buffered: true } as PerformanceObserverInit);
  // A tee on the event stream the page reads: counts the messages and keeps
  // the text of the newest ones, before the page's own parsing. It runs on
  // the page's main thread, so it does the least it can per chunk (a native
  // decode and a search); the times of the last frames are read from the
  // kept text after the flood.
  const realFetch = window.fetch.bind(window);
  const decoder = new TextDecoder();
  const RAW = 'data: {"event":"raw-frame"';
  const DEVICE = 'data: {"event":"device-event"';
  const CARRY = Math.max(RAW.length, DEVICE.length) - 1;
  let carry = '';
  // Newest last: each piece of text with the number of frames that begin in it.
  const kept: { text: string; raw: number }[] = [];
  let keptRaw = 0;
  const count = (text: string, pattern: string) => {
    let n = 0;
    // A match that ends inside the carried text was counted with the chunk before.
    for (let i = text.indexOf(pattern); i >= 0; i = text.indexOf(pattern, i + pattern.length)) {
      if (i + pattern.length > carry.length) n++;
    }
    return n;
  };
  bench.tail = (n: number) => {
    const ts: number[] = [];
    for (const message of kept.map((k) => k.text).join('').split('\n\n')) {
      // A message may open with its id line.
      if (message.startsWith(RAW) || message.includes(`\n${RAW}`)) ts.push(Number(/"ts":(\d+)/.exec(message)?.[1]));
    }
    return ts.slice(Math.max(0, ts.length - n));
  };
  window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
    const response = await realFetch(input, init);
    if (String(input) !== '/events' || !response.body) return response;
    const counted = response.body.pipeThrough(
      new TransformStream<Uint8Array, Uint8Array>({
        transform(chunk, controller) {
          controller.enqueue(chunk);
          const fresh = decoder.decode(chunk, { stream: true });
          const text = carry + fresh;
          const raw = count(text, RAW);
          bench.raw += raw;
          bench.device += count(text, DEVICE);
          carry = text.slice(-CARRY);
          kept.push({ text: fresh, raw });
          keptRaw += raw;
          while (kept.length > 1 && keptRaw - kept[0].raw > 2100) keptRaw -= kept.shift()!.raw;
        },
      }),
    );
    return new Response(counted, { status: response.status, headers: response.headers });
  };
}

interface StoreView {
  logLength: number;
  logTs: number[];
  eventIds: number[];
}

// The store as the provider hands it down, found through React's tree, so
// the product needs no hook for the benchmark.
async function readStore(page: Page): Promise<StoreView> {
  return page.evaluate(() => {
    const root = document.getElementById('root') as unknown as Record<string, unknown>;
    const key = Object.keys(root).find((k) => k.startsWith('__reactContainer$'))!;
    type Fiber = { child: Fiber | null; sibling: Fiber | null; memoizedProps?: { value?: Record<string, unknown> } };
    // The container points at the root fiber it was created with; the tree on
    // screen is the one the fiber root calls current.
    const stack: Fiber[] = [(root[key] as { stateNode: { current: Fiber } }).stateNode.current];
    while (stack.length) {
      const f = stack.pop()!;
      const v = f.memoizedProps?.value as { state?: { log: { ts: number }[]; events: { id: number }[] }; actions?: unknown } | undefined;
      if (v?.state && v.actions && Array.isArray(v.state.log)) {
        return { logLength: v.state.log.length, logTs: v.state.log.map((x) => x.ts), eventIds: v.state.events.map((e) => e.id) };
      }
      if (f.child) stack.push(f.child);
      if (f.sibling) stack.push(f.sibling);
    }
    throw new Error('store not found');
  });
}

// With FLOOD_TRACE set, Chromium's own trace of the flood (timeline and
// JavaScript samples), for the performance panel or a script to read.
async function startTrace(context: BrowserContext, page: Page) {
  const cdp = await context.newCDPSession(page);
  const complete = new Promise<string>((resolve) =>
    cdp.on('Tracing.tracingComplete', (e: { stream?: string }) => resolve(e.stream ?? '')),
  );
  await cdp.send('Tracing.start', {
    transferMode: 'ReturnAsStream',
    traceConfig: {
      includedCategories: [
        'devtools.timeline',
        'disabled-by-default-devtools.timeline',
        'disabled-by-default-devtools.timeline.frame',
        'v8.execute',
        'v8',
        'blink.user_timing',
        'disabled-by-default-v8.cpu_profiler',
      ],
    },
  } as never);
  return {
    async stop(path: string) {
      await cdp.send('Tracing.end');
      const stream = await complete;
      let text = '';
      for (;;) {
        const chunk = (await cdp.send('IO.read', { handle: stream, size: 1 << 20 })) as { data: string; eof: boolean; base64Encoded?: boolean };
        text += chunk.base64Encoded ? Buffer.from(chunk.data, 'base64').toString('utf8') : chunk.data;
        if (chunk.eof) break;
      }
      await cdp.send('IO.close', { handle: stream });
      mkdirSync(ARTIFACTS_DIR, { recursive: true });
      writeFileSync(path, text);
    },
  };
}

async function floodRun(tab: 'Events' | 'Raw frames') {
  const fx = new BrowserFixture('chromium');
  try {
    await fx.start();
    const { tester: sim } = fx;
    const { page, browser } = fx.chromium;
    await page.addInitScript(instrument);
    const witness = await watchEvents(fx.host.url);
    await fx.openConnected();
    await page.getByRole('tab', { name: new RegExp(`^${tab} \\(`) }).click();
    const tracing = process.env.FLOOD_TRACE ? await startTrace(browser.context, page) : null;
    const before = await page.evaluate(() => {
      const b = (window as unknown as { __bench: { raw: number; device: number; longTasks: number[]; slowFrames: unknown[]; clicks: number[]; wheels: number[] } }).__bench;
      b.longTasks.length = 0;
      b.slowFrames.length = 0;
      b.clicks.length = 0;
      b.wheels.length = 0;
      return { raw: b.raw, device: b.device };
    });

    // The flood, in slices of 100 ms, while a person clicks between the tabs
    // and scrolls the list shown.
    let sent = 0;
    const clickTimes: number[] = [];
    const start = Date.now();
    const clicking = (async () => {
      const tabs = ['Events', 'Raw frames'];
      for (let i = 0; Date.now() - start < SECONDS * 1000 - 500; i++) {
        await new Promise((r) => setTimeout(r, 700));
        const name = tabs[(tabs.indexOf(tab) + i + 1) % 2];
        const t0 = Date.now();
        await page.getByRole('tab', { name: new RegExp(`^${name} \\(`) }).click();
        await page.getByRole('tab', { name: new RegExp(`^${name} \\(`), selected: true }).waitFor();
        clickTimes.push(Date.now() - t0);

        const list = page.getByTestId(name === 'Events' ? 'event-list' : 'raw-frame-list');
        await list.waitFor();
        const box = await list.boundingBox();
        if (!box) continue;
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.wheel(0, -400);
      }
    })();
    for (let slice = 0; slice < (SECONDS * 1000) / SLICE_MS; slice++) {
      const reply = await sim.send(`flood ${(RATE * SLICE_MS) / 1000} ${SLICE_MS}`);
      sent += Number(/^ok (\d+)$/.exec(reply)?.[1] ?? 0);
      const wait = start + (slice + 1) * SLICE_MS - Date.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    }
    const floodMs = Date.now() - start;
    await clicking;
    if (tracing) await tracing.stop(join(ARTIFACTS_DIR, `flood-trace-${tab.replace(' ', '-')}.json`));

    // Let everything sent reach the page.
    const expectedRaw = before.raw + sent;
    const deadline = Date.now() + 60000;
    let got = 0;
    while (Date.now() < deadline) {
      got = await page.evaluate(() => (window as unknown as { __bench: { raw: number } }).__bench.raw);
      if (got >= expectedRaw) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    const drainedMs = Date.now() - start;
    await page.waitForTimeout(300);
    witness.close();

    // The last batch may still be rendering (as a transition) on a busy machine.
    const pageTail = (n: number) =>
      page.evaluate((k) => (window as unknown as { __bench: { tail: (n: number) => number[] } }).__bench.tail(k), n);
    const matches = async () => {
      const st = await readStore(page);
      const tail = await pageTail(st.logLength);
      return st.logTs.length === tail.length && st.logTs.every((ts, i) => ts === tail[i]);
    };
    const settleStart = Date.now();
    while (!(await matches()) && Date.now() - settleStart < 10000) await new Promise((r) => setTimeout(r, 100));
    const storeSettledMs = Date.now() - settleStart;
    const bench = await page.evaluate(() => {
      const b = (window as unknown as {
        __bench: { raw: number; device: number; longTasks: number[]; slowFrames: SlowFrame[]; clicks: number[]; wheels: number[] };
      }).__bench;
      return { raw: b.raw, device: b.device, longTasks: b.longTasks, slowFrames: b.slowFrames, clicks: b.clicks, wheels: b.wheels };
    });
    const store = await readStore(page);
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const metrics = Object.fromEntries(
      ((await cdp.send('Performance.getMetrics')) as { metrics: { name: string; value: number }[] }).metrics.map((m) => [m.name, m.value]),
    );

    const delivered = bench.raw - before.raw;
    const storeTail = store.logTs;
    const delivTail = await pageTail(store.logLength);
    const ordered = storeTail.length === delivTail.length && storeTail.every((ts, i) => ts === delivTail[i]);
    const idsConsecutive = store.eventIds.every((id, i) => i === 0 || id === store.eventIds[i - 1] + 1);
    const longTasks = bench.longTasks;
    const result = {
      shownTab: tab,
      framesSent: sent,
      floodMs,
      drainedMs,
      offeredFps: Math.round((sent * 1000) / floodMs),
      framesDeliveredToPage: delivered,
      framesSeenByHostStream: witness.events.filter((e) => e.event === 'raw-frame').length,
      framesLost: sent - delivered,
      storeLogLength: store.logLength,
      storeLogEqualsLast2000Delivered: ordered,
      storeSettledAfterDrainMs: storeSettledMs,
      storeEventIdsConsecutive: idsConsecutive,
      longTasksOver50ms: longTasks.filter((d) => d > 50).length,
      longTasks: longTasks.length,
      worstLongTaskMs: Math.round(Math.max(0, ...longTasks)),
      // Animation frames over 50 ms, in ms: total, blocking, script (and the
      // forced style and layout inside it), style and layout, rendering.
      slowFrames: bench.slowFrames,
      worstClickEventMs: Math.round(Math.max(0, ...bench.clicks)),
      // Playwright's click with its own waits for a stable target, then the tab selected.
      tabClickRoundTripMs: clickTimes,
      wheelToNextFrameMs: bench.wheels.map(Math.round),
      jsHeapUsedMB: +(metrics.JSHeapUsedSize / 2 ** 20).toFixed(1),
      jsHeapTotalMB: +(metrics.JSHeapTotalSize / 2 ** 20).toFixed(1),
      domNodes: metrics.Nodes,
    };
    return result;
  } finally {
    await fx.stop();
  }
}

it('flood: ten times the link ceiling for ten seconds', async () => {
  const results = [];
  for (const tab of (process.env.FLOOD_TABS ?? 'Events,Raw frames').split(',') as ('Events' | 'Raw frames')[]) {
    results.push(await floodRun(tab));
  }
  const text = JSON.stringify(results, null, 2);
  console.log(text);
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  writeFileSync(join(ARTIFACTS_DIR, 'flood-benchmark.json'), `${text}\n`);
  // The one thing that must hold: the store kept what arrived, in order.
  for (const r of results) expect(r.storeLogEqualsLast2000Delivered).toBe(true);
}, 300000);
