// The window test's page: drives the bridge and reports what it saw through
// the "report" command; the native side checks the report.
const shell = window.__KX71R_SHELL__;
const TICKS = 1000;

async function main() {
  const report = {};
  report.inline_blocked = window.inlineRan !== true;
  report.charset = document.characterSet;
  report.title_text = document.getElementById('title').textContent;
  report.handler_hidden = !(window.webkit && window.webkit.messageHandlers &&
                            window.webkit.messageHandlers.kx71r);
  report.inner = [window.innerWidth, window.innerHeight];
  report.secure = window.isSecureContext;

  const ticks = [];
  const unlisten = await shell.listen('tick', (e) => ticks.push(e.payload.n));
  let early = 0;
  const unlistenEarly = await shell.listen('tick', () => { early += 1; });
  unlistenEarly();

  report.echo = await shell.invoke('echo', { text: 'a"b\\c</script>\u2026', nested: [1, { x: null }] });
  try { await shell.invoke('fail', {}); report.rejection = 'resolved'; } catch (e) { report.rejection = e; }
  try { await shell.invoke('no_such_command'); } catch (e) { report.not_found = e; }
  try { await shell.invoke('window|set_title', { title: 'x' }); } catch (e) { report.shell_refused = e; }
  try { await shell.invoke('echo', [1, 2]); } catch (e) { report.bad_args = e; }

  // The answer is sent after the ticks, from the same foreign thread, so all
  // ticks must have arrived when it resolves.
  await shell.invoke('start_ticks', { count: TICKS });
  report.ticks_at_answer = ticks.length;
  report.ticks_in_order = ticks.every((v, i) => v === i);
  report.unlistened_got = early;
  unlisten();

  // The opener's page script takes only a target="_blank" (or Ctrl/Shift)
  // primary click on an http(s)/mailto/tel link; a plain link click, a
  // script navigation to another origin and a pop-up without a gesture are
  // dropped by the window and never reach the opener.
  const click = (href, target, init = {}) => {
    const link = document.createElement('a');
    link.href = href;
    if (target) link.target = target;
    document.body.appendChild(link);
    const event = new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, init));
    link.dispatchEvent(event);
    link.remove();
    return event.defaultPrevented;
  };
  report.opener_taken = [
    click('https://example.invalid/blank', '_blank'),
    click('https://example.invalid/ctrl', '', { ctrlKey: true }),
    click('https://example.invalid/plain', ''),
    click('https://example.invalid/meta', '_blank', { metaKey: true }),
    click('file:///etc/passwd', '_blank'),
  ];
  window.open('https://example.invalid/popup');
  location.href = 'https://example.invalid/navigated';
  await new Promise((resolve) => setTimeout(resolve, 300));
  report.location_kept = location.href;

  report.stored_before = localStorage.getItem('kx71r-shell-test');
  localStorage.setItem('kx71r-shell-test', 'kept');
  document.getElementById('status').textContent = 'done';
  await shell.invoke('report', report);
}

// The update mode: check, download and install with the progress events
// under a name of the page's choosing, then a restart into the new program.
async function updateMain() {
  const report = {};
  report.offer = await shell.invoke('updater|check', {});
  try { await shell.invoke('updater|download_and_install', { handle: report.offer.handle }); } catch (e) { report.bad_args = e; }
  const events = [];
  const unlisten = await shell.listen('updater-progress-1', (e) => events.push(e.payload));
  await shell.invoke('updater|download_and_install', { handle: report.offer.handle, event: 'updater-progress-1' });
  report.events_at_answer = events.slice();
  unlisten();
  try { await shell.invoke('resources|close', { handle: 4000000000 }); report.close_unknown = 'resolved'; } catch (e) { report.close_unknown = e; }
  await shell.invoke('report', report);
  await shell.invoke('process|restart', {});
}

shell.invoke('mode').then((mode) => (mode === 'update' ? updateMain() : main()))
  .catch((e) => shell.invoke('report', { error: String(e) }));
