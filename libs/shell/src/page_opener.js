// The URL opener's page script (page world, after the bridge). A click with
// the primary button, without Meta or Alt, that the page has not cancelled,
// on a link whose target is "_blank" or clicked with Ctrl or Shift held, and
// whose address is http:, https:, mailto: or tel:, is cancelled and handed
// to the opener. Registered on the window in the bubbling phase, so the
// page's own handlers have had their say first. Every other link click is
// left to the webview, whose navigation stays on the page's origin.
(() => {
  'use strict';
  const shell = window.__KX71R_SHELL__;
  if (!shell) return;
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  const Url = URL;

  function linkOf(event) {
    const path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    for (const node of path) {
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) return node;
    }
    return null;
  }

  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = linkOf(event);
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new Url(link.href, document.baseURI);
    } catch (_) {
      return;
    }
    if (!schemes.includes(url.protocol)) return;
    event.preventDefault();
    shell.invoke('opener|open_url', { url: url.href }).catch(() => {});
  });
})();
