// Auto-scroll of the event and raw-frame lists: brings the marker after the
// last row into view when the count or the switch changes.
import { useEffect, type RefObject } from 'react';

export function useFollowEnd(marker: RefObject<HTMLElement | null>, count: number, autoScroll: boolean): void {
  useEffect(() => {
    if (autoScroll) marker.current?.scrollIntoView?.({ block: 'end' });
  }, [marker, count, autoScroll]);
}

/**
 * Styles for the rows of a long list: rows far from its end are not laid out
 * or painted until scrolled to (sized by estimate meanwhile); the rows at the
 * end, where the list follows new entries, are always laid out exactly.
 */
export function skipFarRows(rowSelector: string, estimatedHeight: number) {
  return {
    [`& ${rowSelector}:nth-last-child(n+${EXACT_TAIL_ROWS})`]: {
      contentVisibility: 'auto',
      containIntrinsicSize: `auto ${estimatedHeight}px`,
    },
  };
}

const EXACT_TAIL_ROWS = 48;
