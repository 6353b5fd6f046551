// The page's side of the self-update: the start-up and manual checks, the
// offered update, and its download, installation and restart.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { AppUpdate, checkForUpdate, restartProcess } from '../shell';
import { startup } from '../store/startup';
import type { Severity } from '../store/reducer';
import { errorMessage } from './errorMessage';
import { advanceProgress, NO_PROGRESS } from './progress';

export interface AppUpdaterOptions {
  notify: (message: string, severity: Severity) => void;
}

export interface AppUpdater {
  update: AppUpdate | null;
  installing: boolean;
  progress: number | null;
  error: string | null;
  checkNow: () => void;
  install: () => void;
  dismiss: () => void;
}

export function useAppUpdater({ notify }: AppUpdaterOptions): AppUpdater {
  const [update, setUpdate] = useState<AppUpdate | null>(null);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);

  // The actions keep one identity for the page's lifetime and read the
  // latest values through these.
  const notifyRef = useRef(notify);
  notifyRef.current = notify;
  const updateRef = useRef(update);
  updateRef.current = update;
  const installingRef = useRef(false);
  const mounted = useRef(false);
  const policyAsked = useRef(false);

  const check = useCallback(async (manual: boolean) => {
    let found: AppUpdate | null;
    try {
      found = await checkForUpdate();
    } catch (e) {
      if (manual) notifyRef.current(`Could not check for updates: ${errorMessage(e)}`, 'warning');
      return;
    }
    if (found) {
      setError(null);
      setUpdate(found);
    } else if (manual) {
      notifyRef.current('You are running the latest version.', 'success');
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    // Once per page, even when a development build mounts the hook twice.
    if (!policyAsked.current) {
      policyAsked.current = true;
      startup.updateCheckPolicy
        .take()
        .catch(() => 'none')
        .then((policy) => {
          if (policy === 'boot' && mounted.current) void check(false);
        });
    }
    return () => {
      mounted.current = false;
    };
  }, [check]);

  const checkNow = useCallback(() => {
    void check(true);
  }, [check]);

  const install = useCallback(() => {
    const offered = updateRef.current;
    // The button is disabled while installing; a second click that beats the
    // redraw must not start a second download of the same handle.
    if (!offered || installingRef.current) return;
    installingRef.current = true;
    setInstalling(true);
    setError(null);
    setProgress(null);
    let tracked = NO_PROGRESS;
    void (async () => {
      try {
        await offered.downloadAndInstall((event) => {
          tracked = advanceProgress(tracked, event);
          setProgress(tracked.progress);
        });
        await restartProcess();
      } catch (e) {
        installingRef.current = false;
        setError(errorMessage(e));
        setInstalling(false);
        setProgress(null);
      }
    })();
  }, []);

  const dismiss = useCallback(() => {
    if (installingRef.current) return;
    const offered = updateRef.current;
    offered?.close().catch(() => {});
    updateRef.current = null;
    setUpdate(null);
    setError(null);
  }, []);

  return useMemo(
    () => ({ update, installing, progress, error, checkNow, install, dismiss }),
    [update, installing, progress, error, checkNow, install, dismiss],
  );
}
