// The page's only road to the program: backend commands, backend events and
// the shell's facilities (log, save dialog, window close, URL opener,
// application update and restart).
//
// Two transports, one bundle: in the program's window the shell injects a
// bridge object (windowTransport.ts); without it, the page is being served by
// the loopback test host (testHostTransport.ts). pickTransport() in
// transport.ts chooses between them at run time.
export { invoke, listen, pickTransport, setTransportForTests } from './transport';
export type { EventEnvelope, Transport, Unlisten } from './transport';
export { SHELL_GLOBAL } from './windowTransport';
export {
  ANSWER_HOLD_LIMIT_MS,
  LAST_EVENT_HEADER,
  sseData,
  sseId,
  TEST_SAVE_PATH_PROPERTY,
} from './testHostTransport';
export {
  AppUpdate,
  callerLocation,
  checkForUpdate,
  closeWindow,
  LOG_LEVEL_ERROR,
  openUrl,
  restartProcess,
  saveDialog,
  writeLog,
} from './facilities';
export type { DownloadEvent, FileFilter, SaveDialogOptions } from './facilities';
