// The model of the tester's 25 connector pins: the constants, colours and
// labels of each pin state, the picture's geometry, and the precedence rules
// that fold the static, mechanical and capacitive results into one state per pin.
import type { PairRecord, PinRecord, PinStateName } from './types';

export const PIN_COUNT = 25;
export const VDROP_MV_PER_UNIT = 20;
export const PIN_RADIUS = 16;
export const PIN_PITCH = 40;
export const TOP_ROW_Y = 40;
export const BOTTOM_ROW_Y = 88;
export const CONNECTOR_VIEW_WIDTH = 13 * PIN_PITCH + 40;
export const CONNECTOR_VIEW_HEIGHT = 128;

const TOP_ROW_PINS = 13;

export const STATE_COLORS: Record<PinStateName, string> = {
  NOT_CONNECTED: 'transparent',
  LED_A: '#72FF54',
  LED_C: '#72FF54',
  LED_AC: '#72FF54',
  SHORT: '#BCBCBC',
  COM: '#54B4FF',
  BUT0: '#FFD354',
  BUT1: '#FFD354',
  TCH0: '#C77DFF',
  TCH1: '#C77DFF',
};

const SHORT_LABELS: Record<string, string> = {
  LED_A: 'A',
  LED_C: 'C',
  LED_AC: 'AC',
  SHORT: 'S',
  COM: 'COM',
  BUT0: 'B',
  BUT1: 'B',
  TCH0: 'T',
  TCH1: 'T',
};

export interface LegendItem {
  state: PinStateName;
  text: string;
}

export const LEGEND_ITEMS: readonly LegendItem[] = [
  { state: 'LED_A', text: 'LED (A / C / AC)' },
  { state: 'SHORT', text: 'Short' },
  { state: 'COM', text: 'Common line' },
  { state: 'BUT1', text: 'Button pressed' },
  { state: 'BUT0', text: 'Button released' },
  { state: 'TCH1', text: 'Touch active' },
  { state: 'TCH0', text: 'Touch idle' },
];

export function vdropToMv(units: number): number {
  return units * VDROP_MV_PER_UNIT;
}

/** The colour of a state; a name the table does not know draws nothing. */
export function stateColor(state: string): string {
  return Object.hasOwn(STATE_COLORS, state) ? STATE_COLORS[state as PinStateName] : 'transparent';
}

export function stateShortLabel(state: string): string {
  return Object.hasOwn(SHORT_LABELS, state) ? SHORT_LABELS[state] : '';
}

export function isFilledState(state: string): boolean {
  return state !== 'BUT0' && state !== 'TCH0' && state !== 'NOT_CONNECTED';
}

export function pairKey(a: number, b: number): string {
  return a <= b ? `${a}-${b}` : `${b}-${a}`;
}

function isValidPin(i: number): boolean {
  return Number.isInteger(i) && i >= 0 && i < PIN_COUNT;
}

export function computePinStates(
  staticPairs: readonly PairRecord[],
  mechPairs: readonly PairRecord[] = [],
  capPins: readonly PinRecord[] = [],
): string[] {
  const states: string[] = Array.from({ length: PIN_COUNT }, () => 'NOT_CONNECTED');
  const staticKeys = new Set<string>();
  const staticPins = new Set<number>();

  for (const p of staticPairs) {
    staticKeys.add(pairKey(p.pin_a, p.pin_b));
    for (const [pin, state] of [
      [p.pin_a, p.state_a],
      [p.pin_b, p.state_b],
    ] as const) {
      if (!isValidPin(pin)) continue;
      staticPins.add(pin);
      // A pin that already holds a state and is named again is a common
      // line, whatever this end measured; a not-connected end on a free pin
      // leaves it free for a later pair.
      states[pin] = states[pin] !== 'NOT_CONNECTED' ? 'COM' : state;
    }
  }

  for (const p of mechPairs) {
    if (staticKeys.has(pairKey(p.pin_a, p.pin_b))) continue;
    for (const [pin, state] of [
      [p.pin_a, p.state_a],
      [p.pin_b, p.state_b],
    ] as const) {
      if (isValidPin(pin) && states[pin] !== 'BUT1') states[pin] = state;
    }
  }

  for (const r of capPins) {
    if (isValidPin(r.pin) && !staticPins.has(r.pin) && states[r.pin] !== 'TCH1') states[r.pin] = r.state;
  }

  return states;
}

export function pinPosition(i: number): { x: number; y: number } {
  if (i < TOP_ROW_PINS) return { x: 40 + i * PIN_PITCH, y: TOP_ROW_Y };
  return { x: 40 + PIN_PITCH / 2 + (i - TOP_ROW_PINS) * PIN_PITCH, y: BOTTOM_ROW_Y };
}
