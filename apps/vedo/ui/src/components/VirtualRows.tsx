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
  /** One keyed element per item, a single box (its height is measured). */
  renderRow: (item: T) => ReactElement;
  /** The height of a row not drawn yet, for rows laid out `width` pixels wide. */
  estimateHeight: (item: T, width: number) => number;
  /** What auto-scroll follows: the list is brought to its end when this changes. */
  count: number;
  autoScroll: boolean;
  /** Shown in place of the rows when there are none. */
  empty: ReactNode;
  testId: string;
  /** The scrolling box's further styles; its padding is kept out of the row width. */
  sx: SxProps<Theme>;
  /** Told the width rows are laid out in, and the box, whenever the box is resized. */
  onResize?: (box: HTMLElement) => void;
  children?: ReactNode;
}

/** Rows this far above and below the view are drawn too, so a short scroll shows no gap. */
export const OVERSCAN_PX = 240;
/** Taken for the view's height before the box has been laid out (or when it has no layout). */
const UNKNOWN_VIEW_HEIGHT = 600;

// The box scrolls by itself and nothing outside it depends on its content.
// The browser's own scroll anchoring stays off: when the list slides under a
// full log the view keeps its place while the rows move up, and the drawn
// slice is kept in place by the list itself.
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

interface Drawn<T> {
  items: readonly T[];
  start: number;
  /** Where the first row in view stood within the content, and which it was. */
  anchor: { item: T; top: number } | null;
}

/** First index i with offsets[i + 1] > y (offsets ascending, offsets[0] = 0). */
function rowAt(offsets: Float64Array, n: number, y: number): number {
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
  // Until the box reports its scroll position, a list that follows its end
  // is drawn from the end.
  const [view, setView] = useState<View>(() => ({
    scrollTop: autoScroll ? Number.MAX_SAFE_INTEGER : 0,
    height: 0,
    width: 0,
  }));
  const drawn = useRef<Drawn<T> | null>(null);
  // Set when auto-scroll has brought the list to its end; rows drawn for the
  // first time after that may be taller or shorter than estimated, and the
  // list stays at its end until the user scrolls away from it.
  const stickToEnd = useRef(false);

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
  const viewHeight = view.height > 0 ? view.height : UNKNOWN_VIEW_HEIGHT;
  const scrollTop = Math.max(0, Math.min(view.scrollTop, total - viewHeight));
  const start = n === 0 ? 0 : Math.min(n - 1, rowAt(offsets, n, scrollTop - OVERSCAN_PX));
  const end = n === 0 ? 0 : Math.min(n, rowAt(offsets, n, scrollTop + viewHeight + OVERSCAN_PX) + 1);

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

  // The size of the box: now, before the first paint, and on every change.
  useLayoutEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    readView();
    onResize?.(box);
    if (typeof ResizeObserver !== 'function') return;
    const observer = new ResizeObserver(() => {
      readView();
      onResize?.(box);
    });
    observer.observe(box);
    return () => observer.disconnect();
  }, [readView, onResize]);

  // After every draw, before the paint: take the heights of the rows drawn,
  // and keep what the user sees in place where rows drawn for the first time
  // differed from their estimate.
  useLayoutEffect(() => {
    const box = boxRef.current;
    const rows = rowsRef.current;
    if (!box || !rows) {
      drawn.current = null;
      return;
    }
    const viewTop = box.getBoundingClientRect().top;
    const boxTop = viewTop - box.scrollTop;
    const previous = drawn.current;
    let anchor: Drawn<T>['anchor'] = null;
    let previousAnchorTop: number | null = null;
    for (let i = 0; i < rows.children.length && start + i < end; i++) {
      const item = items[start + i];
      const rect = rows.children[i].getBoundingClientRect();
      // No layout (a hidden box, or a test without one): keep the estimate.
      if (rect.height > 0) heights.set(item, { width: view.width, height: rect.height, measured: true, estimate: null });
      const top = rect.top - boxTop;
      if (previous?.anchor?.item === item) previousAnchorTop = top;
      if (anchor === null && rect.bottom > viewTop) anchor = { item, top };
    }
    // The items are the same, only the drawn slice moved (a scroll or a resize).
    if (previous && previous.items === items) {
      if (stickToEnd.current && !atEnd(box)) {
        box.scrollTop = box.scrollHeight;
        readView();
      } else if (!stickToEnd.current && previous.anchor && previousAnchorTop !== null) {
        const shift = previousAnchorTop - previous.anchor.top;
        if (Math.abs(shift) >= 1) {
          box.scrollTop += shift;
          if (anchor) anchor = { item: anchor.item, top: anchor.top - shift };
          readView();
        }
      }
    }
    drawn.current = { items, start, anchor };
  });

  const followed = useCallback(() => {
    stickToEnd.current = true;
    readView();
  }, [readView]);
  useFollowEnd(endRef, count, autoScroll, followed);

  const onScroll = useCallback(() => {
    const box = boxRef.current;
    if (!box) return;
    if (!atEnd(box)) stickToEnd.current = false;
    readView();
  }, [readView]);

  return (
    <Box ref={boxRef} data-testid={testId} onScroll={onScroll} sx={[BOX_SX, ...(Array.isArray(sx) ? sx : [sx])]}>
      {children}
      {n === 0 ? (
        empty
      ) : (
        <>
          <div style={{ height: offsets[start] }} />
          <div ref={rowsRef}>{items.slice(start, end).map(renderRow)}</div>
          <div style={{ height: total - offsets[end] }} />
        </>
      )}
      <div ref={endRef} />
    </Box>
  );
}
