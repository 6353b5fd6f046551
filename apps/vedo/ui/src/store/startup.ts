// The page's start-up calls and subscriptions, sent as soon as its script
// runs (sendStartupCalls, from the entry) rather than from the first
// render's effects: the backend then answers while React builds and draws
// the window. The code that needs a call (the store, the updater) takes the
// early one once, in place of making it; after that, and wherever the calls
// were never sent early (tests, a second mount), it asks the backend itself.
import type { Unlisten } from '../shell';
import type {
  ConnectionInfo,
  ConnectionState,
  DeviceErrorRecord,
  DeviceEvent,
  FwUpdateProgress,
  PortInfo,
  RawFrameRecord,
} from '../types';
import { api, onConnectionState, onDeviceError, onDeviceEvent, onFwUpdate, onRawFrame } from './api';

type Subscribe<T> = (handler: (payload: T) => void) => Promise<Unlisten>;

class EarlyCall<T> {
  private sent: Promise<T> | null = null;

  constructor(private readonly call: () => Promise<T>) {}

  send(): void {
    this.sent = this.call();
    // Whoever takes it handles its failure; until then it is not unhandled.
    this.sent.catch(() => {});
  }

  take(): Promise<T> {
    const sent = this.sent;
    this.sent = null;
    return sent ?? this.call();
  }
}

// What arrives before the store is there is kept and handed over first, in
// arrival order, so nothing is lost that a later subscription would have
// seen.
class EarlySubscription<T> {
  private early: { unlisten: Promise<Unlisten>; held: T[]; attach: (handler: (payload: T) => void) => void } | null =
    null;

  constructor(private readonly subscribe: Subscribe<T>) {}

  send(): void {
    const held: T[] = [];
    let handler: ((payload: T) => void) | null = null;
    const unlisten = this.subscribe((payload) => {
      if (handler) handler(payload);
      else held.push(payload);
    });
    this.early = { unlisten, held, attach: (h) => (handler = h) };
  }

  take(handler: (payload: T) => void): Promise<Unlisten> {
    const early = this.early;
    this.early = null;
    if (!early) return this.subscribe(handler);
    for (const payload of early.held.splice(0)) handler(payload);
    early.attach(handler);
    return early.unlisten;
  }
}

export const startup = {
  deviceEvent: new EarlySubscription<DeviceEvent>(onDeviceEvent),
  rawFrame: new EarlySubscription<RawFrameRecord>(onRawFrame),
  connectionState: new EarlySubscription<ConnectionState>(onConnectionState),
  deviceError: new EarlySubscription<DeviceErrorRecord>(onDeviceError),
  fwUpdate: new EarlySubscription<FwUpdateProgress>(onFwUpdate),
  connection: new EarlyCall<ConnectionInfo | null>(() => api.getConnection()),
  ports: new EarlyCall<PortInfo[]>(() => api.listPorts()),
  updateCheckPolicy: new EarlyCall<string>(() => api.updateCheckPolicy()),
};

/** Sends every start-up call, in the order the store would: the
 * subscriptions, the connection, the ports, the update policy. */
export function sendStartupCalls(): void {
  startup.deviceEvent.send();
  startup.rawFrame.send();
  startup.connectionState.send();
  startup.deviceError.send();
  startup.fwUpdate.send();
  startup.connection.send();
  startup.ports.send();
  startup.updateCheckPolicy.send();
}
