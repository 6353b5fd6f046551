// Reports every content-security-policy violation of the page to the console
// and to the program's log, so a blocked script or style is never silent.
import { LOG_LEVEL_ERROR, writeLog } from './shell';

export interface ViolationFields {
  violatedDirective: string;
  blockedURI: string;
  sourceFile: string;
  lineNumber: number;
}

export function cspViolationText(v: ViolationFields): string {
  const address = v.blockedURI === '' ? 'inline' : v.blockedURI;
  const file = v.sourceFile === '' ? 'unknown' : v.sourceFile;
  return `CSP violation: ${v.violatedDirective} blocked ${address} (${file}:${v.lineNumber})`;
}

export function installCspReporter(): void {
  if (typeof document === 'undefined') return;
  document.addEventListener('securitypolicyviolation', (event) => {
    const text = cspViolationText(event);
    console.error(text);
    try {
      writeLog(LOG_LEVEL_ERROR, text).catch(() => {});
    } catch {
      // The console line is written; a log that cannot be reached changes nothing.
    }
  });
}
