// The window tests' layout probe, loaded after the production page's own
// script in a test build: with KX71R_TEST_MODE "layout WxH" it says
// (probe_confirm) when the page is drawn at the window's first size, waits
// until the window has been brought to WxH, then measures what of the page
// is in view, disconnected and again after a static scan of the simulated
// tester (then also the connector picture against its row), and the Roboto
// faces the page loaded, and reports it through probe_report. It clicks
// nothing: the connection and the scan go straight to the program, and the
// page shows them as it shows any others.
const shell = window.__KX71R_SHELL__;

const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));

// Waits, a drawn frame at a time, until `ready` holds; then one frame more,
// so that what is measured has been laid out and drawn.
async function until(ready) {
  while (!ready()) await frame();
  await frame();
}

const panel = () => document.querySelector('[data-testid="command-panel"]');
const stopButton = () =>
  Array.from(panel()?.querySelectorAll('button') ?? []).find((b) => b.textContent === 'Stop (IDLE)');
const hint = () =>
  Array.from(panel()?.querySelectorAll('span') ?? []).find((s) => s.textContent.trim() === 'Connect a device to enable commands.');
const resultRows = () => Array.from(document.querySelectorAll('[data-testid="results-table"] tr'));

// The element's box and the part of it in view: inside the window and inside
// the client area of every ancestor that clips its overflow.
function inView(el) {
  if (!el) return null;
  const r = el.getBoundingClientRect();
  const box = { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  const shown = {
    top: Math.max(r.top, 0),
    bottom: Math.min(r.bottom, window.innerHeight),
    left: Math.max(r.left, 0),
    right: Math.min(r.right, window.innerWidth),
  };
  for (let a = el.parentElement; a; a = a.parentElement) {
    const style = getComputedStyle(a);
    const c = a.getBoundingClientRect();
    const top = c.top + a.clientTop;
    const left = c.left + a.clientLeft;
    if (style.overflowY !== 'visible') {
      shown.top = Math.max(shown.top, top);
      shown.bottom = Math.min(shown.bottom, top + a.clientHeight);
    }
    if (style.overflowX !== 'visible') {
      shown.left = Math.max(shown.left, left);
      shown.right = Math.min(shown.right, left + a.clientWidth);
    }
  }
  return { box, shown };
}

// The connector picture as drawn (its view box on the screen) and its row's
// box inside the row's padding.
function pictureInRow() {
  const row = document.querySelector('[data-testid="connector-row"]');
  const picture = row && row.querySelector('svg[aria-label="DB25 connector"]');
  if (!picture) return null;
  const edges = (r) => ({ top: r.top, bottom: r.bottom, left: r.left, right: r.right });
  const r = row.getBoundingClientRect();
  const style = getComputedStyle(row);
  const content = {
    top: r.top + parseFloat(style.paddingTop),
    bottom: r.bottom - parseFloat(style.paddingBottom),
    left: r.left + parseFloat(style.paddingLeft),
    right: r.right - parseFloat(style.paddingRight),
  };
  const toScreen = picture.getScreenCTM();
  const v = picture.viewBox.baseVal;
  const from = new DOMPoint(v.x, v.y).matrixTransform(toScreen);
  const to = new DOMPoint(v.x + v.width, v.y + v.height).matrixTransform(toScreen);
  return { row: edges(r), content, picture: { top: from.y, bottom: to.y, left: from.x, right: to.x } };
}

async function main() {
  const size = /^layout (\d+)x(\d+)$/.exec(await shell.invoke('probe_mode'));
  if (!size) return;
  const [width, height] = [Number(size[1]), Number(size[2])];
  // Drawn at the window's first size before the test shrinks it, as a user
  // does: an engine may keep sizes from the first layout.
  await until(() => stopButton() && hint());
  await shell.invoke('probe_confirm', { drawn: [window.innerWidth, window.innerHeight] });
  await until(() => window.innerWidth === width && window.innerHeight === height && stopButton() && hint());
  const report = { viewport: [window.innerWidth, window.innerHeight] };
  // The Roboto faces the page carries, as the window loaded them.
  report.fonts = Array.from(document.fonts)
    .filter((f) => f.family.replace(/["']/g, '') === 'Roboto')
    .map((f) => `${f.weight} ${f.style} ${f.status}`)
    .sort();
  report.disconnected = { stop: inView(stopButton()), hint: inView(hint()) };

  await shell.invoke('connect', { port: await shell.invoke('probe_port') });
  await until(() => stopButton() && !stopButton().disabled);
  await shell.invoke('mes_static');
  // The header row and the scan's four pairs.
  await until(() => resultRows().length >= 5);
  report.connected = { stop: inView(stopButton()), rows: resultRows().slice(0, 4).map(inView), picture: pictureInRow() };
  await shell.invoke('probe_report', report);
}

main().catch((e) => shell.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
