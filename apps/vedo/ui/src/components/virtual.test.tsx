// The lists that draw only the rows near their view: the row heights they
// estimate, the row search, and what they put into the page (jsdom has no
// layout, so the view is taken as unknown and the estimates stand).
import { act, fireEvent, render } from '@testing-library/react';
import { ThemeProvider, createTheme } from '@mui/material/styles';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { EventEntry } from '../store/reducer';
import type { RawFrameRecord } from '../types';
import { EventList, eventRowHeight } from './EventList';
import { RawFrameList, frameHeight } from './RawFrameList';
import { UNKNOWN_VIEW_HEIGHT, VirtualRows, rowAt } from './VirtualRows';

const themed = (n: ReactNode) => <ThemeProvider theme={createTheme({ palette: { mode: 'dark' } })}>{n}</ThemeProvider>;

const frame = (i: number, hexBytes = 7, decoded = `ON_INSERT #${i}`): RawFrameRecord => ({
  dir: i % 2 === 0 ? 'tx' : 'rx',
  ts: 1_700_000_000_000 + i,
  bytes: [],
  hex: Array.from({ length: hexBytes }, (_, k) => ((i + k) & 0xff).toString(16).toUpperCase().padStart(2, '0')).join(' '),
  decoded,
});

const insert = (id: number): EventEntry => ({ id, ts: 1_700_000_000_000 + id, event: { kind: 'insert' } } as EventEntry);

describe('frameHeight', () => {
  // 18 px a line; 7 px characters; the time and arrow take 16 characters.
  it.each([
    ['a short frame and its decoded line', frame(0, 7), 700, 2 * 18],
    ['no decoded text: one line', frame(0, 7, ''), 700, 18],
    // 16 + 3 * 40 - 1 = 135 characters in 100 a line.
    ['hex over two lines', frame(0, 40), 700, 3 * 18],
    // The decoded text has 48 px less: 652 / 7 = 93 a line.
    ['decoded text over two lines', frame(0, 7, 'x'.repeat(94)), 700, 3 * 18],
    ['no width known yet: one line each', frame(0, 300), 0, 2 * 18],
  ])('%s', (_name, f, width, height) => {
    expect(frameHeight(f, width, 7, true)).toBe(height);
  });

  it('without decoded lines shown, the decoded text takes no room', () => {
    expect(frameHeight(frame(0, 7, 'x'.repeat(500)), 700, 7, false)).toBe(18);
  });
});

describe('eventRowHeight', () => {
  it('one line for a short description, more for a long one, one line while the width is unknown', () => {
    const pins = (n: number) =>
      ({ id: 1, ts: 0, event: { kind: 'button_cap', payload: { pins: Array.from({ length: n }, (_, i) => ({ pin: i, state: 'TCH1' })) } } }) as EventEntry;
    expect(eventRowHeight(insert(1), 800)).toBe(28);
    expect(eventRowHeight(pins(25), 800)).toBeGreaterThan(2 * 20);
    expect(eventRowHeight(pins(25), 0)).toBe(28);
  });
});

describe('rowAt', () => {
  const offsets = Float64Array.from([0, 10, 30, 60]);
  it.each([
    [-5, 0],
    [0, 0],
    [9.9, 0],
    [10, 1],
    [59, 2],
    [60, 3],
    [1000, 3],
  ])('y %d is in row %d', (y, row) => {
    expect(rowAt(offsets, 3, y)).toBe(row);
  });
});

const drawnRows = (c: HTMLElement) => Array.from(c.querySelectorAll('[data-dir], [data-event-kind], [data-row]'));
const spacers = (list: Element) => {
  const [top, , bottom] = Array.from(list.children).filter((e) => e.tagName === 'DIV');
  return [parseFloat((top as HTMLElement).style.height), parseFloat((bottom as HTMLElement).style.height)];
};

describe('VirtualRows', () => {
  const items = Array.from({ length: 1000 }, (_, i) => ({ i }));
  const element = (autoScroll: boolean, list: readonly { i: number }[] = items) =>
    themed(
      <VirtualRows
          items={list}
          renderRow={(it) => (
            <div key={it.i} data-row={it.i}>
              row {it.i}
            </div>
          )}
          estimateHeight={() => 20}
          count={list.length}
          autoScroll={autoScroll}
          empty={<span>none</span>}
          testId="v"
          sx={{ height: 300 }}
        />,
    );
  const list = (autoScroll: boolean) => render(element(autoScroll));

  /**
   * Renders the list following its end in a box of the given geometry (jsdom
   * lays nothing out) and runs the follow's animation frame: scrollIntoView
   * leaves the end marker's bottom where a padded box has it, 4 px above the
   * scrollable end.
   */
  function followed() {
    const geometry = { scrollTop: 0, clientHeight: 300, scrollHeight: 20_004 };
    // jsdom has no scrollIntoView.
    Element.prototype.scrollIntoView = function () {
      geometry.scrollTop = geometry.scrollHeight - geometry.clientHeight - 4;
    };
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    vi.stubGlobal('cancelAnimationFrame', () => {});
    const result = list(true);
    const box = result.getByTestId('v');
    Object.defineProperty(box, 'clientHeight', { get: () => geometry.clientHeight });
    Object.defineProperty(box, 'scrollHeight', { get: () => geometry.scrollHeight });
    Object.defineProperty(box, 'scrollTop', {
      get: () => geometry.scrollTop,
      set: (v: number) => {
        geometry.scrollTop = Math.max(0, Math.min(v, geometry.scrollHeight - geometry.clientHeight));
      },
    });
    act(() => {
      for (const cb of frames.splice(0)) cb(0);
    });
    const atEnd = () => geometry.scrollTop + geometry.clientHeight === geometry.scrollHeight;
    return { ...result, box, geometry, atEnd };
  }

  afterEach(() => {
    delete (Element.prototype as Partial<Element>).scrollIntoView;
    vi.unstubAllGlobals();
  });

  it('before its size is known, draws the rows of the likely view at the top, with spacers for the rest', () => {
    const { container, getByTestId } = list(false);
    const rows = drawnRows(container).map((r) => Number(r.getAttribute('data-row')));
    const expected = Math.ceil(UNKNOWN_VIEW_HEIGHT / 20) + 1;
    expect(rows).toEqual(Array.from({ length: expected }, (_, i) => i));
    expect(spacers(getByTestId('v'))).toEqual([0, (1000 - expected) * 20]);
  });

  it('following the end, draws the last rows with the spacer above them', () => {
    const { container, getByTestId } = list(true);
    const rows = drawnRows(container).map((r) => Number(r.getAttribute('data-row')));
    expect(rows[rows.length - 1]).toBe(999);
    expect(rows.length).toBeLessThan(60);
    const [top, bottom] = spacers(getByTestId('v'));
    expect(top).toBe(rows[0] * 20);
    expect(bottom).toBe(0);
  });

  it("the follow reaches the box's very end, below the end marker, so the scroll it makes keeps the list at its end", () => {
    const { box, geometry, atEnd, rerender } = followed();
    // The follow's scroll event before the draw it asked for (a busy
    // machine): the list must still stand at its very end.
    fireEvent.scroll(box);
    expect(atEnd()).toBe(true);
    // Rows drawn at the end then measure taller than their estimate: the
    // next draw brings the list back to its end.
    geometry.scrollHeight += 60;
    rerender(element(true));
    expect(atEnd()).toBe(true);
  });

  // A full list slides: the same count of items, the oldest gone and a new
  // one at the end, and the content 40 px taller (a long row came above the
  // drawn ones). No follow is asked for, as the count did not change.
  const slid = [...items.slice(1), { i: 1000 }];
  it.each([
    ['following its end, it stays there', true, false, true],
    ['with the switch off, the view keeps its place', false, false, false],
    ['scrolled away from its end, the view keeps its place', true, true, false],
  ])('a full list slides under a new batch: %s', (_name, autoScroll, scrolledAway, atEndAfter) => {
    const { box, geometry, atEnd, rerender } = followed();
    fireEvent.scroll(box);
    if (scrolledAway) {
      geometry.scrollTop -= 500;
      fireEvent.scroll(box);
    }
    if (!autoScroll) rerender(element(false));
    const kept = geometry.scrollTop;
    geometry.scrollHeight += 40;
    rerender(element(autoScroll, slid));
    expect(atEnd()).toBe(atEndAfter);
    if (!atEndAfter) expect(geometry.scrollTop).toBe(kept);
  });
});

describe('RawFrameList and EventList', () => {
  it('a log of 2000 frames: the spacers and rows stand for the last 500 only', () => {
    const frames = Array.from({ length: 2000 }, (_, i) => frame(i));
    const { container, getByTestId } = render(themed(<RawFrameList frames={frames} autoScroll={false} />));
    const rows = drawnRows(container);
    // Not following the end: the first shown frame is the 1501st.
    expect(rows[0].textContent).toContain('ON_INSERT #1500');
    expect(rows.length).toBeLessThan(60);
    const [top, bottom] = spacers(getByTestId('raw-frame-list'));
    // Before the width is known every frame is two lines of 18 px.
    expect(top + bottom + rows.length * 36).toBe(500 * 36);
  });

  it('an empty log or event list shows only its caption', () => {
    const a = render(themed(<RawFrameList frames={[]} />));
    a.getByText('No traffic yet.');
    expect(drawnRows(a.container)).toEqual([]);
    a.unmount();
    const b = render(themed(<EventList events={[]} autoScroll />));
    expect(b.getByTestId('event-list').textContent).toBe('Device events will appear here.');
  });

  it('500 events following the end: the newest are drawn, the oldest stood in for', () => {
    const events = Array.from({ length: 500 }, (_, i) => insert(i + 1));
    const { container } = render(themed(<EventList events={events} autoScroll />));
    const kinds = drawnRows(container);
    expect(kinds.length).toBeLessThan(40);
    expect(kinds[kinds.length - 1].textContent).toContain('Keypad inserted');
  });
});
