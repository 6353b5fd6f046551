// The dialog facility's page script (page world, after the bridge): the
// page's alert shows the native message dialog and returns at once; its
// confirm asks through the native confirmation dialog and returns a promise
// of the answer, since a native dialog cannot block the page's thread.
(() => {
  'use strict';
  const shell = window.__KX71R_SHELL__;
  if (!shell) return;
  const text = (message) => (message === undefined ? '' : String(message));
  window.alert = (message) => {
    shell.invoke('dialog|message', { message: text(message), kind: 'info' }).catch(() => {});
  };
  window.confirm = (message) =>
    shell.invoke('dialog|message', { message: text(message), kind: 'info', buttons: 'ok_cancel' });
})();
