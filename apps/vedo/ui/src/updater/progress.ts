// The download's percentage from the shell's progress records.
import type { DownloadEvent } from '../shell';

export interface DownloadProgress {
  /** Announced size in bytes; 0 when the server did not say. */
  total: number;
  received: number;
  /** Whole percent 0 to 100, or null while the size is unknown. */
  progress: number | null;
}

export const NO_PROGRESS: DownloadProgress = { total: 0, received: 0, progress: null };

export function advanceProgress(state: DownloadProgress, event: DownloadEvent): DownloadProgress {
  switch (event.event) {
    case 'Started': {
      const total = event.data.contentLength ?? 0;
      return { total, received: 0, progress: total > 0 ? 0 : null };
    }
    case 'Progress': {
      const received = state.received + event.data.chunkLength;
      if (state.total <= 0) return { ...state, received };
      // Math.round takes halves upward for the non-negative values here.
      return { ...state, received, progress: Math.min(100, Math.round((received * 100) / state.total)) };
    }
    case 'Finished':
      return { ...state, progress: 100 };
  }
}
