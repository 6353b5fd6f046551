// The download percentage from the shell's progress records: rounding, overshoot and unknown sizes.
import { describe, expect, it } from 'vitest';
import type { DownloadEvent } from '../shell';
import { advanceProgress, NO_PROGRESS } from './progress';

const started = (contentLength?: number): DownloadEvent => ({
  event: 'Started',
  data: contentLength === undefined ? {} : { contentLength },
});
const chunk = (chunkLength: number): DownloadEvent => ({ event: 'Progress', data: { chunkLength } });
const finished: DownloadEvent = { event: 'Finished' };

function progressions(events: DownloadEvent[]): (number | null)[] {
  let state = NO_PROGRESS;
  return events.map((e) => (state = advanceProgress(state, e)).progress);
}

describe('download progress', () => {
  it.each<[string, DownloadEvent[], (number | null)[]]>([
    ['known size, steady chunks', [started(400), chunk(100), chunk(100), chunk(200), finished], [0, 25, 50, 100, 100]],
    ['a half rounds upward', [started(200), chunk(1), chunk(2)], [0, 1, 2]],
    ['just below a half rounds down', [started(1000), chunk(4), chunk(1)], [0, 0, 1]],
    ['2.5 % and 97.5 % round upward', [started(40), chunk(1), chunk(38)], [0, 3, 98]],
    ['99.5 % shows 100 before Finished', [started(200), chunk(199)], [0, 100]],
    ['99.4 % stays below 100', [started(1000), chunk(994)], [0, 99]],
    ['bytes beyond the announced size stay at 100', [started(100), chunk(80), chunk(80), chunk(80)], [0, 80, 100, 100]],
    ['unknown size: null until Finished', [started(), chunk(5000), chunk(5000), finished], [null, null, null, 100]],
    ['announced size 0 counts as unknown', [started(0), chunk(10), finished], [null, null, 100]],
    ['empty chunks leave the percentage', [started(10), chunk(0), chunk(5), chunk(0)], [0, 0, 50, 50]],
    ['a second Started begins anew', [started(100), chunk(60), started(300), chunk(60)], [0, 60, 0, 20]],
    ['sizes beyond 32 bits', [started(2 ** 33), chunk(2 ** 32)], [0, 50]],
  ])('%s', (_name, events, expected) => {
    expect(progressions(events)).toEqual(expected);
  });
});
