import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { describeEvent, eventColor, eventLabel, formatTime, formatVersion, portLabel, resetTimeFormatForTests } from './format';
import type { DeviceEvent, PortInfo } from './types';

const port = (over: Partial<PortInfo>): PortInfo => ({
  path: '/dev/ttyACM0',
  vid: null,
  pid: null,
  serial_number: null,
  manufacturer: null,
  product: null,
  interface: null,
  is_kx71r: false,
  ...over,
});

describe('portLabel', () => {
  it.each([
    ['a tester shows KX71R, never its product', port({ is_kx71r: true, product: 'Tester', serial_number: 'SN1' }), '/dev/ttyACM0 · KX71R · SN1'],
    ['another port shows its product', port({ product: 'FT232R', serial_number: 'A1' }), '/dev/ttyACM0 · FT232R · A1'],
    ['no product and no serial: the path alone', port({}), '/dev/ttyACM0'],
    ['empty texts count as absent', port({ product: '', serial_number: '' }), '/dev/ttyACM0'],
    ['a tester without serial', port({ path: 'COM5', is_kx71r: true }), 'COM5 · KX71R'],
  ])('%s', (_name, p, text) => {
    expect(portLabel(p)).toBe(text);
  });
});

it('formatVersion joins the numbers after a V', () => {
  expect(formatVersion({ major: 1, minor: 2, patch: 0 })).toBe('V1.2.0');
  expect(formatVersion({ major: 10, minor: 0, patch: 255 })).toBe('V10.0.255');
});

describe('formatTime', () => {
  const savedTz = process.env.TZ;
  beforeEach(() => {
    process.env.TZ = 'UTC';
    resetTimeFormatForTests();
  });
  afterEach(() => {
    process.env.TZ = savedTz;
    resetTimeFormatForTests();
  });

  it.each([
    ['an afternoon time', Date.UTC(2026, 11, 14, 14, 3, 7, 42), '14:03:07.042'],
    ['the first hour after midnight stays 00', Date.UTC(2026, 11, 14, 0, 0, 7, 5), '00:00:07.005'],
    ['the last millisecond of the day', Date.UTC(2026, 11, 14, 23, 59, 59, 999), '23:59:59.999'],
    ['a whole second', Date.UTC(2026, 11, 14, 9, 5, 0, 0), '09:05:00.000'],
  ])('%s', (_name, ms, text) => {
    expect(formatTime(ms)).toBe(text);
  });
});

describe('describeEvent', () => {
  const p = (a: number, sa: string, b: number, sb: string, ab: number, ba: number) => ({
    pin_a: a,
    state_a: sa,
    pin_b: b,
    state_b: sb,
    vdrop_ab: ab,
    vdrop_ba: ba,
  });
  const cases: [string, DeviceEvent, string][] = [
    ['insert', { kind: 'insert' }, 'Keypad inserted'],
    ['remove', { kind: 'remove' }, 'Keypad removed'],
    ['calibration', { kind: 'calib_done' }, 'Capacitive calibration done'],
    ['ack', { kind: 'ack', payload: { endpoint: 'MES_STATIC' } }, 'ACK MES_STATIC'],
    ['static without pairs', { kind: 'static_measure', payload: { pairs: [] } }, 'no connected pairs'],
    [
      'static pairs in millivolts',
      { kind: 'static_measure', payload: { pairs: [p(3, 'LED_A', 7, 'COM', 92, 0), p(1, 'SHORT', 2, 'SHORT', -1, -128)] } },
      '3:LED_A ↔ 7:COM (1840/0 mV); 1:SHORT ↔ 2:SHORT (-20/-2560 mV)',
    ],
    ['mechanical without pairs', { kind: 'button_mech', payload: { pairs: [] } }, 'no connected pairs'],
    ['capacitive without pins', { kind: 'button_cap', payload: { pins: [] } }, 'no pins'],
    [
      'capacitive pins',
      { kind: 'button_cap', payload: { pins: [{ pin: 3, state: 'TCH1' }, { pin: 4, state: 'TCH0' }] } },
      '3:TCH1; 4:TCH0',
    ],
    ['unknown endpoint 0x1A', { kind: 'unknown', payload: { endpoint: 0x1a, data: [1] } }, 'unknown endpoint 0x1a'],
    ['unknown endpoint 0x10', { kind: 'unknown', payload: { endpoint: 0x10, data: [] } }, 'unknown endpoint 0x10'],
  ];
  it.each(cases)('%s', (_name, event, text) => {
    expect(describeEvent(event)).toBe(text);
  });
});

it('labels and colours each event kind, and nothing for an unknown kind', () => {
  const kinds = ['insert', 'remove', 'calib_done', 'static_measure', 'button_mech', 'button_cap', 'ack', 'unknown', 'other'];
  expect(kinds.map((k) => [eventLabel(k), eventColor(k)])).toEqual([
    ['ON_INSERT', 'success'],
    ['ON_REMOVE', 'warning'],
    ['ON_CALIB_DONE', 'info'],
    ['ON_STATIC_MES', 'primary'],
    ['ON_BUTTON_MECH', 'secondary'],
    ['ON_BUTTON_CAP', 'secondary'],
    ['ACK', 'default'],
    ['UNKNOWN', 'warning'],
    ['', 'default'],
  ]);
});
