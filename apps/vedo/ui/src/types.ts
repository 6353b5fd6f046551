// The backend's JSON records as the page receives them: command answers and
// event payloads.

export type PinStateName =
  | 'NOT_CONNECTED'
  | 'LED_A'
  | 'LED_C'
  | 'LED_AC'
  | 'SHORT'
  | 'COM'
  | 'BUT0'
  | 'BUT1'
  | 'TCH0'
  | 'TCH1';

export interface PairRecord {
  pin_a: number;
  state_a: string;
  pin_b: number;
  state_b: string;
  vdrop_ab: number;
  vdrop_ba: number;
}

export interface PinRecord {
  pin: number;
  state: string;
}

export interface FirmwareVersion {
  major: number;
  minor: number;
  patch: number;
}

export interface ConnectionInfo {
  port: string;
  firmware: FirmwareVersion;
  serial_number: string | null;
}

export type ConnectionState =
  | { state: 'disconnected'; reason?: string }
  | { state: 'connecting'; port?: string }
  | { state: 'connected'; info: ConnectionInfo };

export interface PortInfo {
  path: string;
  vid: number | null;
  pid: number | null;
  serial_number: string | null;
  manufacturer: string | null;
  product: string | null;
  interface: number | null;
  is_kx71r: boolean;
}

export interface RawFrameRecord {
  dir: 'tx' | 'rx';
  ts: number;
  bytes: number[];
  hex: string;
  decoded: string;
}

export type DeviceEvent =
  | { kind: 'insert' | 'remove' | 'calib_done' }
  | { kind: 'static_measure' | 'button_mech'; payload: { pairs: PairRecord[] } }
  | { kind: 'button_cap'; payload: { pins: PinRecord[] } }
  | { kind: 'ack'; payload: { endpoint: string } }
  | { kind: 'unknown'; payload: { endpoint: number; data: number[] } };

export interface DeviceErrorRecord {
  message: string;
}

export interface FirmwareInfo {
  bundled: FirmwareVersion;
  current?: FirmwareVersion;
  update_available: boolean;
  can_self_update: boolean;
}

export interface FwUpdateProgress {
  phase: 'entering' | 'flashing' | 'verifying' | 'done' | 'error';
  progress?: number;
  message?: string;
}
