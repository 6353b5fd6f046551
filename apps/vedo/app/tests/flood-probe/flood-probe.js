// The flood measure's probe, loaded after the production page's own script
// in a test build: with KX71R_TEST_MODE "flood" (or "flood
// without-animation-loop") it connects to the simulated
// tester, opens the raw-frame tab as a user would (a click on the tab) and
// reports {phase: "ready"} through probe_report. From then on it watches the
// page's main thread while the measure floods the tester:
//   - a 5 ms timer heartbeat and an animation-frame loop, keeping every gap
//     over 50 ms with its time since the report;
//   - the bridge's delivery handler (parse and listeners), timed from a
//     capturing listener on the window to a listener on the document added
//     after the bridge's own;
//   - the received frames and events.
// The flood ends with another frame than the flood's (the marker). Once the
// marker is the newest row drawn in the raw-frame list the page has caught
// up, and the probe reports {phase: "done", ...}.
const shell = window.__KX71R_SHELL__;

const STALL_MS = 50;
const BEAT_MS = 5;

const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));

async function until(ready) {
  while (!ready()) await frame();
  await frame();
}

const rawTab = () => document.getElementById('lower-tab-raw');
const rawList = () => document.querySelector('[data-testid="raw-frame-list"]');
const newestRow = () => {
  const rows = rawList()?.querySelectorAll('.frame');
  return rows && rows.length > 0 ? rows[rows.length - 1] : null;
};

// What ran on the main thread lately that the probe can see: deliveries
// (with their length), list commits (a mutation of the raw-frame list) and
// animation frames, for telling what filled a gap.
class Trace {
  constructor() {
    this.items = [];
  }

  add(kind, start, end) {
    this.items.push({ kind, start, end });
    if (this.items.length > 4096) this.items.splice(0, 2048);
  }

  within(from, to) {
    const out = { deliveries: 0, deliveryMs: 0, commits: 0, animationFrames: 0 };
    for (const item of this.items) {
      if (item.end < from || item.start > to) continue;
      if (item.kind === 'delivery') {
        out.deliveries++;
        out.deliveryMs += Math.min(item.end, to) - Math.max(item.start, from);
      } else if (item.kind === 'commit') {
        out.commits++;
      } else {
        out.animationFrames++;
      }
    }
    out.deliveryMs = Math.round(out.deliveryMs);
    return out;
  }
}

// Gaps of a loop over STALL_MS once the flood has begun (its first frame
// has reached the page): how many, the longest, and the longest few with
// when they ended (ms since that first frame, and since the page's time
// origin, for WebKit's own periodic work) and what the trace saw in them.
class Gaps {
  constructor(since, trace) {
    this.since = since;
    this.trace = trace;
    this.last = performance.now();
    this.count = 0;
    this.max = 0;
    this.top = [];
  }

  beat() {
    const now = performance.now();
    const gap = now - this.last;
    this.last = now;
    const t0 = this.since();
    if (gap <= STALL_MS || t0 === null) return;
    this.count++;
    this.max = Math.max(this.max, gap);
    this.top.push({
      at: Math.round(now - t0),
      sinceLoad: Math.round(now),
      ms: Math.round(gap),
      ...this.trace.within(now - gap, now),
    });
    this.top.sort((a, b) => b.ms - a.ms);
    this.top.length = Math.min(this.top.length, 10);
  }

  report() {
    return { count: this.count, max: Math.round(this.max), top: this.top };
  }
}

async function main() {
  const mode = await shell.invoke('probe_mode');
  if (mode !== 'flood' && mode !== 'flood without-animation-loop') return;
  // The animation-frame loop asks WebKit for a drawn frame every refresh,
  // which costs the web process CPU of its own; it can be left out.
  const animationLoop = mode === 'flood';
  await shell.invoke('connect', { port: await shell.invoke('probe_port') });
  await until(() => rawTab());
  rawTab().click();
  await until(() => rawList());

  let firstAt = null;
  let watching = true;
  const trace = new Trace();
  const timer = new Gaps(() => firstAt, trace);
  const animation = new Gaps(() => firstAt, trace);
  const commits = new MutationObserver(() => {
    const now = performance.now();
    trace.add('commit', now, now);
  });
  commits.observe(rawList(), { childList: true, subtree: true, characterData: true });
  const tick = () => {
    timer.beat();
    if (watching) setTimeout(tick, BEAT_MS);
  };
  setTimeout(tick, BEAT_MS);
  const paint = () => {
    const now = performance.now();
    trace.add('animationFrame', now, now);
    animation.beat();
    if (watching) requestAnimationFrame(paint);
  };
  if (animationLoop) requestAnimationFrame(paint);

  const delivery = { count: 0, totalMs: 0, maxMs: 0, over16: 0, over50: 0 };
  let deliveryStart = 0;
  const onDeliveryStart = () => {
    deliveryStart = performance.now();
  };
  const onDeliveryEnd = () => {
    const end = performance.now();
    const ms = end - deliveryStart;
    trace.add('delivery', deliveryStart, end);
    delivery.count++;
    delivery.totalMs += ms;
    delivery.maxMs = Math.max(delivery.maxMs, ms);
    if (ms > 16) delivery.over16++;
    if (ms > STALL_MS) delivery.over50++;
  };
  window.addEventListener('kx71r-shell:deliver', onDeliveryStart, true);
  document.addEventListener('kx71r-shell:deliver', onDeliveryEnd);

  let frames = 0;
  let events = 0;
  let floodHex = null;
  let marker = null;
  let markerAt = null;
  const unlistenFrames = await shell.listen('raw-frame', ({ payload }) => {
    if (payload.dir !== 'rx' || marker !== null) return;
    if (floodHex === null) {
      floodHex = payload.hex;
      firstAt = performance.now();
    }
    if (payload.hex === floodHex) {
      frames++;
    } else {
      marker = payload.hex;
      markerAt = performance.now();
    }
  });
  const unlistenEvents = await shell.listen('device-event', () => {
    if (marker === null) events++;
  });

  await shell.invoke('probe_report', { phase: 'ready' });
  await until(() => marker !== null && newestRow()?.textContent.includes(marker));
  const drawnAt = performance.now();
  watching = false;
  commits.disconnect();
  window.removeEventListener('kx71r-shell:deliver', onDeliveryStart, true);
  document.removeEventListener('kx71r-shell:deliver', onDeliveryEnd);
  unlistenFrames();
  unlistenEvents();
  await shell.invoke('probe_report', {
    phase: 'done',
    frames,
    events,
    // From the flood's first frame to the marker's arrival, and from there
    // to the marker drawn as the list's newest row.
    receivedMs: Math.round(markerAt - firstAt),
    drawnMs: Math.round(drawnAt - markerAt),
    timer: timer.report(),
    animationFrame: animation.report(),
    delivery: {
      count: delivery.count,
      meanMs: delivery.count > 0 ? delivery.totalMs / delivery.count : 0,
      maxMs: delivery.maxMs,
      over16: delivery.over16,
      over50: delivery.over50,
    },
    shownCount: document.querySelector('[data-testid="raw-count"]')?.textContent ?? null,
  });
}

main().catch((e) => shell.invoke('probe_report', { phase: 'error', error: String(e && e.stack ? e.stack : e) }));
