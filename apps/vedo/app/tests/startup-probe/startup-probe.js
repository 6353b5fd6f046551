// The start-up measure's probe, loaded after the production page's own
// script in a test build. It calls nothing until the page's disconnected
// view is drawn: then it reports, through probe_report, when that frame was
// done ({paint: milliseconds since the epoch}). The time is taken in the
// task after the frame, when its painting is over.
const shell = window.__KX71R_SHELL__;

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
      void shell.invoke('probe_report', { paint: performance.timeOrigin + performance.now() });
    };
    after.port2.postMessage(null);
  });
}

if (ready()) {
  reportNextFrame();
} else {
  const watch = new MutationObserver(() => {
    if (!ready()) return;
    watch.disconnect();
    reportNextFrame();
  });
  watch.observe(document, { subtree: true, childList: true, characterData: true });
}
