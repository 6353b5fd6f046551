// The window tests' probe page: calls the program through the shell bridge
// as the real page does, reports what it saw through probe_report, then asks
// a native confirmation and reports the answer through probe_confirm.
const shell = window.__KX71R_SHELL__;

// As the real page does: every policy violation goes to the log at Error.
document.addEventListener('securitypolicyviolation', (e) => {
  const text = `CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline'} ` +
    `(${e.sourceFile || 'unknown'}:${e.lineNumber})`;
  shell.invoke('log|log', { level: 5, message: text, location: 'probe.js' }).catch(() => {});
});

const refusal = (promise) => promise.then((v) => ({ resolved: v }), (e) => e);

// KX71R_TEST_MODE=restart: connect to the simulated tester when there is
// one and restart once through the process facility; the new image connects
// again, reports with the exit codes refused, and exits with 7.
// KX71R_TEST_MODE=restart-missing or restart-not-a-program: connect, break
// the program's file so that the restart fails, and report what the restart
// answered and the connection after it; the test closes the window.
// KX71R_TEST_MODE=throw: a command that throws on the main thread.
async function special(mode) {
  if (mode === 'throw') {
    await shell.invoke('probe_throw');
    return true;
  }
  const port = mode.startsWith('restart') ? await shell.invoke('probe_port') : null;
  if (mode === 'restart-missing' || mode === 'restart-not-a-program') {
    if (port !== null) await shell.invoke('connect', { port });
    await shell.invoke('probe_break_program', { as: mode === 'restart-missing' ? 'missing' : 'text' });
    const report = { restart: await refusal(shell.invoke('process|restart')) };
    report.connection = await shell.invoke('get_connection');
    await shell.invoke('probe_report', report);
    return true;
  }
  if (mode !== 'restart') return false;
  if (localStorage.getItem('probe-restarted') === null) {
    localStorage.setItem('probe-restarted', 'yes');
    if (port !== null) await shell.invoke('connect', { port });
    await shell.invoke('process|restart');
  } else {
    localStorage.removeItem('probe-restarted');
    const report = { restarted: true };
    if (port !== null) report.reconnected = (await shell.invoke('connect', { port })).port;
    report.exit_refused = [
      await refusal(shell.invoke('process|exit', { code: 256 })),
      await refusal(shell.invoke('process|exit', { code: -1 })),
    ];
    await shell.invoke('probe_report', report);
    await shell.invoke('process|exit', { code: 7 });
  }
  return true;
}

async function main() {
  if (await special(await shell.invoke('probe_mode'))) return;
  const report = {};
  report.first_connection = await shell.invoke('get_connection');
  report.ports_is_list = Array.isArray(await shell.invoke('list_ports'));
  report.update_policy = await shell.invoke('update_check_policy');
  const port = await shell.invoke('probe_port');
  if (port !== null) {
    report.connected = await shell.invoke('connect', { port });
    report.connection = await shell.invoke('get_connection');
  }

  // A script from another origin must not load.
  report.foreign_script_blocked = await new Promise((resolve) => {
    const script = document.createElement('script');
    script.src = 'https://example.invalid/foreign.js';
    script.onload = () => resolve(false);
    script.onerror = () => resolve(true);
    document.head.appendChild(script);
  });
  report.inline_style = getComputedStyle(document.body).backgroundColor;

  report.refused = {
    set_title: await refusal(shell.invoke('window|set_title', { title: 'x' })),
    dialog_ask: await refusal(shell.invoke('dialog|ask', { message: 'x' })),
    open_file: await refusal(shell.invoke('opener|open_url', { url: 'file:///etc/passwd' })),
    open_javascript: await refusal(shell.invoke('opener|open_url', { url: 'javascript:alert(1)' })),
    // Allowed and reaches the updater without contacting the feed.
    updater_close: await refusal(shell.invoke('resources|close', { handle: 999 })),
    unknown: await refusal(shell.invoke('no_such_command', {})),
  };
  // Kept across runs: the second run of a data folder finds it.
  report.stored_before = localStorage.getItem('theme-mode');
  localStorage.setItem('theme-mode', 'light');
  report.local_storage = localStorage.getItem('theme-mode');

  document.getElementById('status').textContent = 'probe done';
  document.getElementById('answers').textContent = JSON.stringify(report, null, 2);
  await shell.invoke('probe_report', report);

  // The dialog facility's script: confirm asks natively and answers later.
  const asked = window.confirm('Close this dialog to continue.');
  const answer = { is_promise: asked instanceof Promise, answer: await asked };
  await shell.invoke('probe_confirm', answer);
}

main().catch((e) => shell.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
