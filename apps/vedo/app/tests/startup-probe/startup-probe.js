// The start-up measure's probe, loaded after the production page's own
// script in a test build. It calls nothing until the page's disconnected
// view is drawn: then it reports, through probe_report, when that frame was
// done ({paint: milliseconds since the epoch}), taken in the task after the
// frame, when its painting is over; and when the steps before it happened
// (stages: the document's arrival, the page's script run, React's first
// commit, the view complete), for finding where the time goes.
const shell = window.__KX71R_SHELL__;
const epoch = (t) => performance.timeOrigin + t;
const nav = performance.getEntriesByType('navigation')[0];
const stages = {
  document: nav ? epoch(nav.responseEnd) : null,
  script: epoch(performance.now()),
  commit: null,
  view: null,
};
const root = document.getElementById('root');

const ready = () => {
  const panel = document.querySelector('[data-testid="command-panel"]');
  return (
    !!panel &&
    panel.textContent.includes('Connect a device to enable commands.') &&
    !!document.querySelector('[data-testid="results-table"]') &&
    !!document.querySelector('[role="tablist"]')
  );
};

function reportNextFrame() {
  requestAnimationFrame(() => {
    const after = new MessageChannel();
    after.port1.onmessage = () => {
      void shell.invoke('probe_report', { paint: epoch(performance.now()), stages });
    };
    after.port2.postMessage(null);
  });
}

if (ready()) {
  reportNextFrame();
} else {
  const watch = new MutationObserver(() => {
    if (stages.commit === null && root && root.firstChild) stages.commit = epoch(performance.now());
    if (!ready()) return;
    stages.view = epoch(performance.now());
    watch.disconnect();
    reportNextFrame();
  });
  watch.observe(document, { subtree: true, childList: true, characterData: true });
}
