// Auto-scroll of the event and raw-frame lists: brings the marker after the
// last row into view when the count or the switch changes (the list keeps
// itself there through the draws that follow).
import { useEffect, type RefObject } from 'react';

/**
 * The scroll is made in the next animation frame, just before that frame is
 * drawn: the rows it brings into view are in the page by then, and the
 * layout it needs is the one the frame makes anyway. `followed` is told
 * after the scroll.
 */
export function useFollowEnd(
  marker: RefObject<HTMLElement | null>,
  count: number,
  autoScroll: boolean,
  followed?: () => void,
): void {
  useEffect(() => {
    if (!autoScroll) return;
    const follow = () => {
      marker.current?.scrollIntoView?.({ block: 'end' });
      followed?.();
    };
    if (typeof requestAnimationFrame !== 'function') {
      follow();
      return;
    }
    const frame = requestAnimationFrame(follow);
    return () => cancelAnimationFrame(frame);
    // The follow is asked for by a change of the count or the switch only.
  }, [marker, count, autoScroll]);
}
