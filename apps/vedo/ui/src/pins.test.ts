import { describe, expect, it } from 'vitest';
import {
  computePinStates,
  isFilledState,
  pairKey,
  PIN_COUNT,
  pinPosition,
  stateColor,
  stateShortLabel,
  vdropToMv,
} from './pins';
import type { PairRecord, PinRecord } from './types';

const pair = (pin_a: number, state_a: string, pin_b: number, state_b: string): PairRecord => ({
  pin_a,
  state_a,
  pin_b,
  state_b,
  vdrop_ab: 0,
  vdrop_ba: 0,
});
const pin = (p: number, state: string): PinRecord => ({ pin: p, state });

describe('computePinStates', () => {
  const cases: {
    name: string;
    static?: PairRecord[];
    mech?: PairRecord[];
    cap?: PinRecord[];
    expect: Record<number, string>;
  }[] = [
    { name: 'no results leaves every pin free', expect: {} },
    {
      name: 'a pin named by two static pairs becomes COM',
      static: [pair(0, 'LED_A', 5, 'LED_C'), pair(0, 'LED_A', 7, 'LED_C')],
      expect: { 0: 'COM', 5: 'LED_C', 7: 'LED_C' },
    },
    { name: 'a static pair on one pin at both ends', static: [pair(4, 'SHORT', 4, 'SHORT')], expect: { 4: 'COM' } },
    {
      name: 'a not-connected end leaves the pin to a later pair',
      static: [pair(2, 'NOT_CONNECTED', 9, 'LED_C'), pair(2, 'LED_A', 11, 'LED_C')],
      expect: { 2: 'LED_A', 9: 'LED_C', 11: 'LED_C' },
    },
    {
      name: 'a not-connected end on a pin that already holds a state makes it COM',
      static: [pair(2, 'LED_A', 11, 'LED_C'), pair(2, 'NOT_CONNECTED', 9, 'LED_C')],
      expect: { 2: 'COM', 9: 'LED_C', 11: 'LED_C' },
    },
    {
      name: 'a pin named only by not-connected ends stays free',
      static: [pair(24, 'NOT_CONNECTED', 23, 'NOT_CONNECTED'), pair(24, 'NOT_CONNECTED', 22, 'SHORT')],
      expect: { 22: 'SHORT' },
    },
    {
      name: 'a free pin that a not-connected end leaves is still a static pin',
      static: [pair(6, 'NOT_CONNECTED', 7, 'LED_A')],
      cap: [pin(6, 'TCH1'), pin(8, 'TCH1')],
      expect: { 7: 'LED_A', 8: 'TCH1' },
    },
    {
      name: 'a mechanical pair equal to a static pair changes nothing',
      static: [pair(3, 'LED_A', 10, 'LED_C')],
      mech: [pair(10, 'BUT1', 3, 'BUT1')],
      expect: { 3: 'LED_A', 10: 'LED_C' },
    },
    {
      name: 'a mechanical pair sharing one pin replaces its static state',
      static: [pair(3, 'LED_A', 5, 'LED_C'), pair(3, 'LED_A', 6, 'LED_C')],
      mech: [pair(3, 'BUT0', 11, 'BUT0')],
      expect: { 3: 'BUT0', 5: 'LED_C', 6: 'LED_C', 11: 'BUT0' },
    },
    {
      name: 'BUT1 holds against a later released record',
      mech: [pair(3, 'BUT1', 11, 'BUT1'), pair(3, 'BUT0', 12, 'BUT0')],
      expect: { 3: 'BUT1', 11: 'BUT1', 12: 'BUT0' },
    },
    {
      name: 'BUT1 wins in the other order too',
      mech: [pair(3, 'BUT0', 12, 'BUT0'), pair(3, 'BUT1', 11, 'BUT1')],
      expect: { 3: 'BUT1', 11: 'BUT1', 12: 'BUT0' },
    },
    {
      name: 'a capacitive record never changes a static pin',
      static: [pair(1, 'SHORT', 2, 'SHORT')],
      cap: [pin(1, 'TCH1')],
      expect: { 1: 'SHORT', 2: 'SHORT' },
    },
    {
      name: 'a capacitive record replaces a pressed button',
      mech: [pair(6, 'BUT1', 7, 'BUT1')],
      cap: [pin(6, 'TCH0')],
      expect: { 6: 'TCH0', 7: 'BUT1' },
    },
    {
      name: 'TCH1 holds against a later capacitive record',
      cap: [pin(8, 'TCH1'), pin(8, 'TCH0')],
      expect: { 8: 'TCH1' },
    },
    {
      name: 'indices outside the connector change nothing but still hide an equal mechanical pair',
      static: [pair(25, 'LED_A', 3, 'LED_C'), pair(-1, 'SHORT', 4, 'SHORT')],
      mech: [pair(3, 'BUT1', 25, 'BUT1'), pair(30, 'BUT1', 9, 'BUT1')],
      cap: [pin(25, 'TCH1'), pin(-3, 'TCH1')],
      expect: { 3: 'LED_C', 4: 'SHORT', 9: 'BUT1' },
    },
  ];

  it.each(cases)('$name', (c) => {
    const want = Array.from({ length: PIN_COUNT }, (_, i) => c.expect[i] ?? 'NOT_CONNECTED');
    expect(computePinStates(c.static ?? [], c.mech, c.cap)).toEqual(want);
  });
});

describe('pin tables', () => {
  it.each([
    ['NOT_CONNECTED', 'transparent', '', false],
    ['LED_A', '#72FF54', 'A', true],
    ['LED_C', '#72FF54', 'C', true],
    ['LED_AC', '#72FF54', 'AC', true],
    ['SHORT', '#BCBCBC', 'S', true],
    ['COM', '#54B4FF', 'COM', true],
    ['BUT0', '#FFD354', 'B', false],
    ['BUT1', '#FFD354', 'B', true],
    ['TCH0', '#C77DFF', 'T', false],
    ['TCH1', '#C77DFF', 'T', true],
    ['toString', 'transparent', '', true],
  ])('%s: colour %s, label "%s", filled %s', (state, color, label, filled) => {
    expect(stateColor(state)).toBe(color);
    expect(stateShortLabel(state)).toBe(label);
    expect(isFilledState(state)).toBe(filled);
  });

  it('pairKey orders the ends numerically', () => {
    expect([pairKey(3, 5), pairKey(5, 3), pairKey(4, 4), pairKey(10, 3)]).toEqual(['3-5', '3-5', '4-4', '3-10']);
  });

  it('places the rows of a DB25 connector, the lower one offset by half a pitch', () => {
    expect([pinPosition(0), pinPosition(12), pinPosition(13), pinPosition(24)]).toEqual([
      { x: 40, y: 40 },
      { x: 520, y: 40 },
      { x: 60, y: 88 },
      { x: 500, y: 88 },
    ]);
  });

  it('converts voltage-drop units to millivolts, signed', () => {
    expect([vdropToMv(37), vdropToMv(-128), vdropToMv(0)]).toEqual([740, -2560, 0]);
  });
});
