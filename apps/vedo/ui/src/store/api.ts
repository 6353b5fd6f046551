// The backend calls and event subscriptions of the store: one method per
// command, one helper per event, and the error record of a failed connect.
import { invoke, listen, type Unlisten } from '../shell';
import type {
  ConnectionInfo,
  ConnectionState,
  DeviceErrorRecord,
  DeviceEvent,
  FirmwareInfo,
  FirmwareVersion,
  FwUpdateProgress,
  PortInfo,
  RawFrameRecord,
} from '../types';

/** What a failed connect rejects with; its text is its message alone. */
export class ConnectError extends Error {
  override name = 'ConnectError';
  readonly kind: string;
  readonly path?: string;
  readonly can_fix?: boolean;

  constructor(fields: { message: string; kind: string; path?: string; can_fix?: boolean }) {
    super(fields.message);
    this.kind = fields.kind;
    if (fields.path !== undefined) this.path = fields.path;
    if (fields.can_fix !== undefined) this.can_fix = fields.can_fix;
  }

  override toString(): string {
    return this.message;
  }
}

export function toConnectError(error: unknown): ConnectError {
  if (error instanceof ConnectError) return error;
  if (typeof error === 'object' && error !== null) {
    const r = error as Record<string, unknown>;
    if (typeof r.message === 'string' && typeof r.kind === 'string') {
      return new ConnectError({
        message: r.message,
        kind: r.kind,
        ...(typeof r.path === 'string' ? { path: r.path } : {}),
        ...(typeof r.can_fix === 'boolean' ? { can_fix: r.can_fix } : {}),
      });
    }
  }
  return new ConnectError({ message: errorText(error), kind: 'other', can_fix: false });
}

/** The text of a rejection: a string as it is, a ConnectError its message. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return String(error);
  if (typeof error === 'object' && error !== null) {
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

export const api = {
  listPorts: () => invoke<PortInfo[]>('list_ports'),
  connect: (port?: string | null) =>
    invoke<ConnectionInfo>('connect', { port: port ?? null }).catch((e: unknown) => {
      throw toConnectError(e);
    }),
  installUdevRule: () => invoke<null>('install_udev_rule'),
  disconnect: () => invoke<null>('disconnect'),
  getConnection: () => invoke<ConnectionInfo | null>('get_connection'),
  ping: () => invoke<FirmwareVersion>('ping'),
  setConfig: (sensitivity: number, buzzer: number) => invoke<null>('set_config', { sensitivity, buzzer }),
  detectInsert: () => invoke<null>('detect_insert'),
  detectRemove: () => invoke<null>('detect_remove'),
  mesStatic: () => invoke<null>('mes_static'),
  mesButtonMech: () => invoke<null>('mes_button_mech'),
  mesButtonCap: (pins: number[]) => invoke<null>('mes_button_cap', { pins }),
  buzErr: () => invoke<null>('buz_err'),
  buzOk: () => invoke<null>('buz_ok'),
  idle: () => invoke<null>('idle'),
  saveTextFile: (path: string, contents: string) => invoke<null>('save_text_file', { path, contents }),
  firmwareInfo: () => invoke<FirmwareInfo>('firmware_info'),
  updateFirmware: () => invoke<FirmwareVersion>('update_firmware'),
  updateCheckPolicy: () => invoke<string>('update_check_policy'),
};

export type Api = typeof api;

function subscribe<T>(event: string) {
  return (handler: (payload: T) => void): Promise<Unlisten> =>
    listen<T>(event, (envelope) => handler(envelope.payload));
}

export const onDeviceEvent = subscribe<DeviceEvent>('device-event');
export const onRawFrame = subscribe<RawFrameRecord>('raw-frame');
export const onConnectionState = subscribe<ConnectionState>('connection-state');
export const onDeviceError = subscribe<DeviceErrorRecord>('device-error');
export const onFwUpdate = subscribe<FwUpdateProgress>('fw-update');
