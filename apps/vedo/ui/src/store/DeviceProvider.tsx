// The store's provider: owns the reducer, subscribes to the backend's events,
// makes the start-up calls and offers the actions every component uses.
import {
  createContext,
  useContext,
  useEffect,
  useMemo,
  useReducer,
  useRef,
  useState,
  type ReactNode,
} from 'react';
import { formatVersion } from '../format';
import { computePinStates } from '../pins';
import { openUrl, type Unlisten } from '../shell';
import type { FirmwareVersion, FwUpdateProgress, PortInfo } from '../types';
import { api, ConnectError, errorText } from './api';
import { ArrivalQueue } from './arrivalQueue';
import {
  AUTO_PORT,
  deviceReducer,
  initialUiState,
  type Config,
  type DeviceAction,
  type Severity,
  type UiState,
} from './reducer';
import { startup } from './startup';

export interface DeviceActions {
  refreshPorts: () => Promise<void>;
  selectPort: (port: string) => void;
  connect: () => Promise<void>;
  disconnect: () => Promise<void>;
  setConfig: (config: Partial<Config>) => void;
  toggleCapPin: (pin: number) => void;
  setCapPins: (pins: boolean[]) => void;
  clearLog: () => void;
  clearResults: () => void;
  setAutoScroll: (value: boolean) => void;
  notify: (message: string, severity?: Severity) => void;
  /** Opens a web address in the system browser; a failure is a notice naming the address and why. */
  openUrl: (url: string) => void;
  dismissSnackbar: () => void;
  fixSerialAccess: () => Promise<void>;
  dismissSerialAccess: () => void;
  openFirmwareUpdate: () => void;
  closeFirmwareUpdate: () => void;
  updateFirmware: () => Promise<void>;
  run: (label: string, operation: () => Promise<unknown>) => Promise<void>;
}

export interface DeviceContextValue {
  state: UiState;
  actions: DeviceActions;
  pinStates: string[];
  connected: boolean;
}

export const DeviceContext = createContext<DeviceContextValue | null>(null);

export function useDevice(): DeviceContextValue {
  const value = useContext(DeviceContext);
  if (!value) throw new Error('useDevice must be used within a DeviceProvider');
  return value;
}

function isFirmwareVersion(value: unknown): value is FirmwareVersion {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.major === 'number' && typeof v.minor === 'number' && typeof v.patch === 'number';
}

interface Store {
  actions: DeviceActions;
  queue: ArrivalQueue;
  start: () => () => void;
  refreshPortsAtStart: () => Promise<void>;
}

function createStore(rawDispatch: (action: DeviceAction) => void, latest: { current: UiState }): Store {
  const queue = new ArrivalQueue(rawDispatch);
  // Anything else the store does goes after the frames and events that came
  // before it, so the reducer sees everything in arrival order.
  const dispatch = (action: DeviceAction) => {
    queue.flush();
    rawDispatch(action);
  };

  let nextId = 1;
  const takeId = () => nextId++;

  const notify = (message: string, severity: Severity = 'info') =>
    dispatch({ type: 'snackbar', snackbar: { id: takeId(), message, severity } });

  const run = async (label: string, operation: () => Promise<unknown>) => {
    dispatch({ type: 'busy', value: true });
    try {
      await operation();
    } catch (e) {
      notify(`${label}: ${errorText(e)}`, 'error');
    } finally {
      dispatch({ type: 'busy', value: false });
    }
  };

  const refreshFirmwareInfo = async () => {
    try {
      dispatch({ type: 'firmware', firmware: await api.firmwareInfo() });
    } catch {
      // The firmware status stays as it was.
    }
  };

  const refreshPorts = async (list: () => Promise<PortInfo[]> = api.listPorts) => {
    try {
      dispatch({ type: 'ports', ports: await list() });
    } catch (e) {
      notify(`Cannot list ports: ${errorText(e)}`, 'error');
    }
  };

  const connect = () => {
    const selected = latest.current.selectedPort;
    return run('Connect', async () => {
      try {
        const info = await api.connect(selected === AUTO_PORT ? null : selected);
        notify(`Connected to ${info.port} (firmware ${formatVersion(info.firmware)})`, 'success');
      } catch (e) {
        if (e instanceof ConnectError && e.kind === 'permission') {
          dispatch({
            type: 'serialAccess',
            serialAccess: { path: e.path ?? null, canFix: e.can_fix === true, busy: false, error: null },
          });
          return;
        }
        throw e;
      }
    });
  };

  const fixSerialAccess = async () => {
    const record = latest.current.serialAccess;
    if (!record) return;
    dispatch({ type: 'serialAccess', serialAccess: { ...record, busy: true, error: null } });
    try {
      await api.installUdevRule();
    } catch (e) {
      dispatch({ type: 'serialAccess', serialAccess: { ...record, busy: false, error: errorText(e) } });
      return;
    }
    dispatch({ type: 'serialAccess', serialAccess: null });
    notify('Serial port access granted', 'success');
    await connect();
  };

  // The answer can overtake the update's last events (they travel apart) or
  // come without them (a lost event). It ends the update unless the backend's
  // own end came first; after it, only that end is still taken, so the
  // progress view never opens again with its button disabled.
  let updateEndSeen = false;
  let updateAnswered = false;
  const onFwProgress = (progress: FwUpdateProgress) => {
    const ends = progress.phase === 'done' || progress.phase === 'error';
    if (updateAnswered && !ends) return;
    if (ends) {
      updateEndSeen = true;
      updateAnswered = false;
    }
    dispatch({ type: 'fwProgress', progress });
  };

  const updateFirmware = async () => {
    updateEndSeen = false;
    updateAnswered = false;
    dispatch({ type: 'fwProgress', progress: { phase: 'entering' } });
    let version: unknown;
    try {
      version = await api.updateFirmware();
    } catch (e) {
      updateAnswered = !updateEndSeen;
      dispatch({ type: 'fwAnswer', progress: { phase: 'error', message: errorText(e) } });
      return;
    }
    updateAnswered = !updateEndSeen;
    dispatch({
      type: 'fwAnswer',
      progress: isFirmwareVersion(version)
        ? { phase: 'done', message: `Updated to firmware ${formatVersion(version)}.` }
        : { phase: 'done' },
    });
    await refreshFirmwareInfo();
  };

  const actions: DeviceActions = {
    refreshPorts: () => refreshPorts(),
    selectPort: (port) => dispatch({ type: 'selectPort', port }),
    connect,
    disconnect: () => run('Disconnect', () => api.disconnect()),
    setConfig: (config) => dispatch({ type: 'config', config }),
    toggleCapPin: (pin) => dispatch({ type: 'toggleCapPin', pin }),
    setCapPins: (pins) => dispatch({ type: 'setCapPins', pins }),
    clearLog: () => dispatch({ type: 'clearLog' }),
    clearResults: () => dispatch({ type: 'clearResults' }),
    setAutoScroll: (value) => dispatch({ type: 'autoScroll', value }),
    notify,
    openUrl: (url) => {
      openUrl(url).catch((e: unknown) => notify(`Could not open ${url}: ${errorText(e)}`, 'error'));
    },
    dismissSnackbar: () => dispatch({ type: 'snackbar', snackbar: null }),
    fixSerialAccess,
    dismissSerialAccess: () => dispatch({ type: 'serialAccess', serialAccess: null }),
    openFirmwareUpdate: () => {
      dispatch({ type: 'fwProgress', progress: null });
      dispatch({ type: 'fwDialog', open: true });
      void refreshFirmwareInfo();
    },
    closeFirmwareUpdate: () => {
      dispatch({ type: 'fwDialog', open: false });
      dispatch({ type: 'fwProgress', progress: null });
    },
    updateFirmware,
    run,
  };

  // The subscriptions and the start-up call; returns what undoes them.
  const start = () => {
    const pending: Promise<Unlisten>[] = [
      startup.deviceEvent.take((event) => queue.push({ type: 'event', id: takeId(), ts: Date.now(), event })),
      startup.rawFrame.take((frame) => queue.push({ type: 'frame', frame })),
      startup.connectionState.take((state) => {
        dispatch({ type: 'connection', state });
        if (state.state === 'disconnected' && typeof state.reason === 'string' && state.reason !== '') {
          notify(`Disconnected: ${state.reason}`, 'warning');
        }
        if (state.state === 'connected') {
          api.firmwareInfo().then(
            (info) => {
              dispatch({ type: 'firmware', firmware: info });
              if (info.update_available && info.can_self_update) {
                const b = info.bundled;
                notify(
                  `A firmware update (V${b.major}.${b.minor}.${b.patch}) is available. Open Help ▸ Update device firmware…`,
                  'info',
                );
              } else if (info.update_available) {
                notify(
                  'This device is outdated and cannot be updated over USB. Contact Tessolux for a free update.',
                  'warning',
                );
              }
            },
            () => {},
          );
        } else {
          dispatch({ type: 'firmware', firmware: null });
        }
      }),
      startup.deviceError.take((record) => notify(record.message, 'warning')),
      startup.fwUpdate.take(onFwProgress),
    ];
    startup.connection.take().then(
      (info) => {
        if (info !== null && info !== undefined) dispatch({ type: 'connection', state: { state: 'connected', info } });
      },
      () => {},
    );
    return () => {
      for (const p of pending) {
        p.then(
          (unlisten) => {
            try {
              unlisten();
            } catch {
              // Nothing to do about a failed unsubscribe.
            }
          },
          () => {},
        );
      }
    };
  };

  return { actions, queue, start, refreshPortsAtStart: () => refreshPorts(() => startup.ports.take()) };
}

export function DeviceProvider({ children }: { children: ReactNode }) {
  const [state, dispatch] = useReducer(deviceReducer, initialUiState);
  // The actions read the latest rendered state through this reference
  // without being rebuilt.
  const latest = useRef(state);
  latest.current = state;
  const [store] = useState(() => createStore(dispatch, latest));

  useEffect(() => {
    const stop = store.start();
    return () => {
      store.queue.flush();
      stop();
    };
  }, [store]);

  useEffect(() => {
    void store.refreshPortsAtStart();
  }, [store]);

  useEffect(() => {
    store.queue.rendered();
  }, [store, state.log, state.events]);

  const pinStates = useMemo(
    () => computePinStates(state.lastStatic, state.lastMech, state.lastCap),
    [state.lastStatic, state.lastMech, state.lastCap],
  );
  const connected = state.connection.state === 'connected';
  const value = useMemo<DeviceContextValue>(
    () => ({ state, actions: store.actions, pinStates, connected }),
    [state, store, pinStates, connected],
  );
  return <DeviceContext.Provider value={value}>{children}</DeviceContext.Provider>;
}
