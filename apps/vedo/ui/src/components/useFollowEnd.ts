// Auto-scroll of the event and raw-frame lists: brings the marker after the
// last row into view when the count or the switch changes.
import { useLayoutEffect, type RefObject } from 'react';

/**
 * Before the paint, so that a list drawing only the rows in view can draw
 * those at its end (told through `followed`) before anything is shown.
 */
export function useFollowEnd(
  marker: RefObject<HTMLElement | null>,
  count: number,
  autoScroll: boolean,
  followed?: () => void,
): void {
  useLayoutEffect(() => {
    if (!autoScroll) return;
    marker.current?.scrollIntoView?.({ block: 'end' });
    followed?.();
    // The follow is asked for by a change of the count or the switch only.
  }, [marker, count, autoScroll]);
}
