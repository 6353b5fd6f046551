// The isolated-world half of the shell bridge (top frame only): forwards the
// page world's call strings to the native message handler and hands native
// batches back as strings. Only strings cross between the worlds.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.@KX71R_SHELL_HANDLER@;
  const doc = document;
  doc.addEventListener('kx71r-shell:call', (e) => {
    if (typeof e.detail === 'string') handler.postMessage(e.detail);
  });
  window.__kx71rDeliver = (batch) => {
    doc.dispatchEvent(new CustomEvent('kx71r-shell:deliver', { detail: batch }));
  };
})();
