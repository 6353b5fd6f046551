import { afterEach, describe, expect, it, vi } from 'vitest';
import { cspViolationText, installCspReporter } from './cspReporter';
import { FakeShell, uninstallFakeShell } from './test/fakeShell';

afterEach(() => uninstallFakeShell());

describe('cspViolationText', () => {
  it.each([
    [
      'every field given',
      { violatedDirective: 'script-src-elem', blockedURI: 'https://evil.example/x.js', sourceFile: 'http://app/index.html', lineNumber: 12 },
      'CSP violation: script-src-elem blocked https://evil.example/x.js (http://app/index.html:12)',
    ],
    [
      'an empty address reads inline',
      { violatedDirective: 'style-src-elem', blockedURI: '', sourceFile: 'http://app/assets/index.js', lineNumber: 3 },
      'CSP violation: style-src-elem blocked inline (http://app/assets/index.js:3)',
    ],
    [
      'an empty file reads unknown, the line as given',
      { violatedDirective: 'img-src', blockedURI: 'http://x/y.png', sourceFile: '', lineNumber: 0 },
      'CSP violation: img-src blocked http://x/y.png (unknown:0)',
    ],
  ])('%s', (_name, fields, text) => {
    expect(cspViolationText(fields)).toBe(text);
  });
});

function violation(fields: Record<string, unknown>): Event {
  const e = new Event('securitypolicyviolation');
  Object.assign(e, fields);
  return e;
}

it('writes each violation to the console and to the log at level Error; a failing log is ignored', async () => {
  const shell = new FakeShell().answer('log|log', () => Promise.reject('log refused')).install();
  const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
  installCspReporter();
  document.dispatchEvent(violation({ violatedDirective: 'script-src', blockedURI: '', sourceFile: 'a.js', lineNumber: 7 }));
  await new Promise((r) => setTimeout(r, 0));
  const text = 'CSP violation: script-src blocked inline (a.js:7)';
  expect(consoleError).toHaveBeenCalledWith(text);
  const [args] = shell.argsOf('log|log');
  expect(args).toMatchObject({ level: 5, message: text });
  expect(String(args.location)).toMatch(/cspReporter\.ts:\d+:\d+$/);
});
