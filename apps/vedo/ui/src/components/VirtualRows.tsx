// A scrolling list that puts only the rows near the view into the page: the
// rows above and below are stood in for by two spacers of their height, so
// the scroll bar and the scroll range stay those of the whole list. Rows may
// wrap to any height: each is sized by an estimate until it has been drawn
// once, then by what it measured.
import { useCallback, useLayoutEffect, useRef, useState, type ReactElement, type ReactNode } from 'react';
import Box from '@mui/material/Box';
import type { SxProps, Theme } from '@mui/material/styles';
import { useFollowEnd } from './useFollowEnd';

export interface VirtualRowsProps<T extends object> {
  items: readonly T[];
  /** One keyed element per item, a single box without margins (its height is measured). */
  renderRow: (item: T) => ReactElement;
  /** The height of a row not drawn yet, for rows laid out `width` pixels wide. */
  estimateHeight: (item: T, width: number) => number;
  /**
   * What auto-scroll follows: the list is brought to its end when this
   * changes; once there, it stays at its end through every draw until the
   * user scrolls away or the switch goes off.
   */
  count: number;
  autoScroll: boolean;
  /** Shown in place of the rows when there are none. */
  empty: ReactNode;
  testId: string;
  /** The scrolling box's further styles; its padding is kept out of the row width. */
  sx: SxProps<Theme>;
  /** Told the box whenever it is resized (and once at the start). */
  onResize?: (box: HTMLElement) => void;
  children?: ReactNode;
}

/** Rows this far above and below the view are drawn too, so a short scroll shows no gap. */
export const OVERSCAN_PX = 160;
/** Taken for the view's height before the box has reported its size (or when it has no layout). */
export const UNKNOWN_VIEW_HEIGHT = 300;

// The box scrolls by itself and nothing outside it depends on its content.
// The browser's own scroll anchoring stays off: when a full list slides
// while the user reads it away from its end, the view keeps its place while
// the rows move up, and during a scroll the list keeps the rows in view in
// place by itself.
const BOX_SX = { overflow: 'auto', contain: 'strict', overflowAnchor: 'none', boxSizing: 'border-box' } as const;

interface RowHeight {
  width: number;
  height: number;
  measured: boolean;
  estimate: unknown;
}

interface View {
  scrollTop: number;
  height: number;
  width: number;
}

/** A drawn row and where its top stood within the content, taken before a scroll is drawn. */
interface Anchor<T> {
  items: readonly T[];
  item: T;
  top: number;
}

/** First index i with offsets[i + 1] > y (offsets ascending, offsets[0] = 0). */
export function rowAt(offsets: Float64Array, n: number, y: number): number {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (offsets[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

function atEnd(box: HTMLElement): boolean {
  return box.scrollTop + box.clientHeight >= box.scrollHeight - 2;
}

export function VirtualRows<T extends object>({
  items,
  renderRow,
  estimateHeight,
  count,
  autoScroll,
  empty,
  testId,
  sx,
  onResize,
  children,
}: VirtualRowsProps<T>) {
  const boxRef = useRef<HTMLDivElement>(null);
  const rowsRef = useRef<HTMLDivElement>(null);
  const endRef = useRef<HTMLDivElement>(null);
  const heights = useRef(new WeakMap<T, RowHeight>()).current;
  const [view, setView] = useState<View>({ scrollTop: 0, height: 0, width: 0 });
  // Bumped when drawn rows measured other than their estimate.
  const [, setMeasured] = useState(0);
  // The count and switch auto-scroll last followed: until it has followed a
  // change, the rows are drawn as the list will stand at its end.
  const followedRef = useRef<{ count: number; autoScroll: boolean } | null>(null);
  // Set when auto-scroll has brought the list to its end; while the switch is
  // on the list stays at its end until the user scrolls away from it: rows
  // drawn there for the first time may differ from their estimate, and a full
  // list slides under new rows without its count changing, the rows it
  // brings above the view sized only by their estimate.
  const stickToEnd = useRef(false);
  const anchorRef = useRef<Anchor<T> | null>(null);
  // The drawn rows' boxes and their items, for the resize observer.
  const rowItems = useRef(new WeakMap<Element, T>()).current;
  const observed = useRef(new Set<Element>()).current;
  // The items and width of the draw on screen (not of one still in the making).
  const drawnItems = useRef<readonly T[] | null>(null);
  const widthRef = useRef(0);

  const n = items.length;
  const offsets = new Float64Array(n + 1);
  for (let i = 0; i < n; i++) {
    const item = items[i];
    let h = heights.get(item);
    if (!h || h.width !== view.width || (!h.measured && h.estimate !== estimateHeight)) {
      h = { width: view.width, height: estimateHeight(item, view.width), measured: false, estimate: estimateHeight };
      heights.set(item, h);
    }
    offsets[i + 1] = offsets[i] + h.height;
  }
  const total = offsets[n];
  // Until the box has reported its size (the draw that mounts the list) only
  // the likely view is drawn: the frame that first lays out the list has the
  // fewest rows to lay out, and the margins follow with the size.
  const viewHeight = view.height > 0 ? view.height : UNKNOWN_VIEW_HEIGHT;
  const overscan = view.height > 0 ? OVERSCAN_PX : 0;
  const followed = followedRef.current;
  const toEnd =
    autoScroll && (stickToEnd.current || followed === null || followed.count !== count || !followed.autoScroll);
  const scrollTop = Math.max(0, Math.min(toEnd ? Infinity : view.scrollTop, total - viewHeight));
  const start = n === 0 ? 0 : Math.min(n - 1, rowAt(offsets, n, scrollTop - overscan));
  const end = n === 0 ? 0 : Math.min(n, rowAt(offsets, n, scrollTop + viewHeight + overscan) + 1);
  const drawn = items.slice(start, end);

  const readView = useCallback(() => {
    const box = boxRef.current;
    if (!box) return;
    const style = getComputedStyle(box);
    const padding = (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0);
    const width = Math.max(0, box.clientWidth - padding);
    setView((v) =>
      v.scrollTop === box.scrollTop && v.height === box.clientHeight && v.width === width
        ? v
        : { scrollTop: box.scrollTop, height: box.clientHeight, width },
    );
  }, []);

  // Notes the first drawn row in view and where it stands, so that the draw
  // that follows a scroll or a resize can keep it in place.
  const takeAnchor = useCallback(() => {
    const box = boxRef.current;
    const rows = rowsRef.current;
    anchorRef.current = null;
    if (!box || !rows) return;
    const viewTop = box.getBoundingClientRect().top;
    for (const row of Array.from(rows.children)) {
      const rect = row.getBoundingClientRect();
      const item = rowItems.get(row);
      if (item && rect.bottom > viewTop) {
        anchorRef.current = { items: drawnItems.current ?? [], item, top: rect.top - viewTop + box.scrollTop };
        return;
      }
    }
  }, [rowItems]);

  // The size of the box, as the browser lays it out: its first report comes
  // with the first frame drawn, so the draw that mounts the list forces no
  // layout of its own.
  useLayoutEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    if (typeof ResizeObserver !== 'function') {
      readView();
      onResize?.(box);
      return;
    }
    const observer = new ResizeObserver(() => {
      takeAnchor();
      readView();
      onResize?.(box);
    });
    observer.observe(box);
    return () => observer.disconnect();
  }, [readView, takeAnchor, onResize]);

  // The heights of drawn rows, as the browser lays them out: no layout is
  // forced for them.
  const rowObserver = useRef<ResizeObserver | null>(null);
  useLayoutEffect(() => {
    if (typeof ResizeObserver !== 'function') return;
    const observer = new ResizeObserver((entries) => {
      let changed = false;
      for (const entry of entries) {
        const item = rowItems.get(entry.target);
        const size = entry.borderBoxSize?.[0]?.blockSize ?? entry.contentRect.height;
        // No layout (a hidden box): keep the estimate.
        if (!item || !(size > 0)) continue;
        const known = heights.get(item);
        if (known?.measured && known.width === widthRef.current && Math.abs(known.height - size) < 0.5) continue;
        if (!known || Math.abs(known.height - size) >= 0.5) changed = true;
        heights.set(item, { width: widthRef.current, height: size, measured: true, estimate: null });
      }
      if (changed) setMeasured((v) => v + 1);
    });
    rowObserver.current = observer;
    return () => {
      observer.disconnect();
      observed.clear();
      rowObserver.current = null;
    };
  }, [heights, rowItems, observed]);

  // After every draw, before the paint: the drawn rows are observed; a list
  // that follows its end is kept there; after a scroll or a resize, what the
  // user sees is kept in place where rows drawn for the first time differed
  // from their estimate.
  useLayoutEffect(() => {
    const rows = rowsRef.current;
    const observer = rowObserver.current;
    const current = new Set<Element>();
    if (rows) {
      for (let i = 0; i < rows.children.length && i < drawn.length; i++) {
        const row = rows.children[i];
        rowItems.set(row, drawn[i]);
        current.add(row);
        if (observer && !observed.has(row)) {
          observer.observe(row);
          observed.add(row);
        }
      }
    }
    for (const row of observed) {
      if (!current.has(row)) {
        observer?.unobserve(row);
        observed.delete(row);
      }
    }

    const sameItems = drawnItems.current === items;
    drawnItems.current = items;
    widthRef.current = view.width;
    const anchor = anchorRef.current;
    anchorRef.current = null;
    const box = boxRef.current;
    if (!box || !rows) return;
    if (autoScroll && stickToEnd.current) {
      if (!atEnd(box)) {
        box.scrollTop = box.scrollHeight;
        readView();
      }
      return;
    }
    // Not following: a new list (or the first draw) keeps the scroll
    // position as it is.
    if (!sameItems || !anchor || anchor.items !== items) return;
    const i = drawn.indexOf(anchor.item);
    if (i < 0) return;
    const top = rows.children[i].getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
    const shift = top - anchor.top;
    if (Math.abs(shift) >= 1) {
      box.scrollTop += shift;
      readView();
    }
  });

  const onFollowed = useCallback(() => {
    followedRef.current = { count, autoScroll };
    // The marker brought into view leaves the box's bottom padding below it:
    // the scroll event of that position, when it comes before the next draw,
    // would take the list as scrolled away from its end and stop following.
    const box = boxRef.current;
    if (box) box.scrollTop = box.scrollHeight;
    stickToEnd.current = true;
    readView();
  }, [count, autoScroll, readView]);
  useFollowEnd(endRef, count, autoScroll, onFollowed);

  const onScroll = useCallback(() => {
    const box = boxRef.current;
    if (!box) return;
    if (!atEnd(box)) stickToEnd.current = false;
    takeAnchor();
    readView();
  }, [readView, takeAnchor]);

  return (
    <Box ref={boxRef} data-testid={testId} onScroll={onScroll} sx={[BOX_SX, ...(Array.isArray(sx) ? sx : [sx])]}>
      {children}
      {n === 0 ? (
        empty
      ) : (
        <>
          <div style={{ height: offsets[start] }} />
          <div ref={rowsRef}>{drawn.map(renderRow)}</div>
          <div style={{ height: total - offsets[end] }} />
        </>
      )}
      <div ref={endRef} />
    </Box>
  );
}
