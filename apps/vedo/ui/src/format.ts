// Texts the page makes of the backend's records: versions, port items, times
// of day and the one-line descriptions of device events.
import { vdropToMv } from './pins';
import type { DeviceEvent, FirmwareVersion, PortInfo } from './types';

export function formatVersion(v: FirmwareVersion): string {
  return `V${v.major}.${v.minor}.${v.patch}`;
}

export function portLabel(port: PortInfo): string {
  const parts = [port.path];
  if (port.is_kx71r) parts.push('KX71R');
  else if (port.product) parts.push(port.product);
  if (port.serial_number) parts.push(port.serial_number);
  return parts.join(' · ');
}

// Built once: a formatter is costly to make and the raw-frame list calls this
// for every frame it draws. "h23" keeps the hour of the first hour after
// midnight at 00, where some engines write 24 for hour12: false.
let timeFormat: Intl.DateTimeFormat | null = null;

export function formatTime(ms: number): string {
  timeFormat ??= new Intl.DateTimeFormat(undefined, {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
  });
  const millis = ((Math.trunc(ms) % 1000) + 1000) % 1000;
  return `${timeFormat.format(ms)}.${String(millis).padStart(3, '0')}`;
}

/** For tests: forget the cached formatter after the locale or zone changed. */
export function resetTimeFormatForTests(): void {
  timeFormat = null;
}

export type ChipColor = 'default' | 'primary' | 'secondary' | 'error' | 'info' | 'success' | 'warning';

const EVENT_LABELS: Record<string, string> = {
  insert: 'ON_INSERT',
  remove: 'ON_REMOVE',
  calib_done: 'ON_CALIB_DONE',
  static_measure: 'ON_STATIC_MES',
  button_mech: 'ON_BUTTON_MECH',
  button_cap: 'ON_BUTTON_CAP',
  ack: 'ACK',
  unknown: 'UNKNOWN',
};

export const EVENT_COLORS: Record<string, ChipColor> = {
  insert: 'success',
  remove: 'warning',
  calib_done: 'info',
  static_measure: 'primary',
  button_mech: 'secondary',
  button_cap: 'secondary',
  ack: 'default',
  unknown: 'warning',
};

export function eventLabel(kind: string): string {
  return Object.hasOwn(EVENT_LABELS, kind) ? EVENT_LABELS[kind] : '';
}

export function eventColor(kind: string): ChipColor {
  return Object.hasOwn(EVENT_COLORS, kind) ? EVENT_COLORS[kind] : 'default';
}

export function describeEvent(event: DeviceEvent): string {
  switch (event.kind) {
    case 'insert':
      return 'Keypad inserted';
    case 'remove':
      return 'Keypad removed';
    case 'calib_done':
      return 'Capacitive calibration done';
    case 'ack':
      return `ACK ${event.payload.endpoint}`;
    case 'static_measure':
    case 'button_mech': {
      const pairs = event.payload.pairs;
      if (pairs.length === 0) return 'no connected pairs';
      return pairs
        .map(
          (p) =>
            `${p.pin_a}:${p.state_a} ↔ ${p.pin_b}:${p.state_b} (${vdropToMv(p.vdrop_ab)}/${vdropToMv(p.vdrop_ba)} mV)`,
        )
        .join('; ');
    }
    case 'button_cap': {
      const pins = event.payload.pins;
      if (pins.length === 0) return 'no pins';
      return pins.map((p) => `${p.pin}:${p.state}`).join('; ');
    }
    case 'unknown':
      return `unknown endpoint 0x${event.payload.endpoint.toString(16).padStart(2, '0')}`;
    default:
      return '';
  }
}
