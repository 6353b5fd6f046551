// The list of device events: receipt time, a coloured label chip and a
// one-line description per event, oldest first; only the rows in view are
// in the page.
import { memo } from 'react';
import Chip from '@mui/material/Chip';
import Typography from '@mui/material/Typography';
import type { Theme } from '@mui/material/styles';
import { describeEvent, eventColor, eventLabel, formatTime } from '../format';
import type { EventEntry } from '../store/reducer';
import { VirtualRows } from './VirtualRows';

// Sizes of a row for its estimate before it is drawn: a small chip (24 px)
// with 2 px above and below; the description in body2 (20 px a line) beside
// the time (about 90 px) and the chip (at least 120 px), 8 px apart.
const ONE_LINE_ROW = 28;
const TEXT_LINE = 20;
const BESIDE_TEXT = 90 + 8 + 120 + 8;
const TEXT_CHAR = 7.5;

export function eventRowHeight(entry: EventEntry, width: number): number {
  const room = width - BESIDE_TEXT;
  if (!(room > 0)) return ONE_LINE_ROW;
  const lines = Math.ceil((describeEvent(entry.event).length * TEXT_CHAR) / room);
  return lines <= 1 ? ONE_LINE_ROW : lines * TEXT_LINE + 8;
}

// Under a flood most drawn rows are new at every update: each row is plain
// elements styled once by the list's classes, beside its chip.
const EventRow = memo(function EventRow({ entry }: { entry: EventEntry }) {
  return (
    <div className="event-row" data-event-kind={entry.event.kind}>
      <span className="event-time">{formatTime(entry.ts)}</span>
      <Chip
        size="small"
        color={eventColor(entry.event.kind)}
        label={eventLabel(entry.event.kind)}
        sx={{ minWidth: 120, flexShrink: 0 }}
      />
      <span className="event-text">{describeEvent(entry.event)}</span>
    </div>
  );
});

const LIST_SX = (theme: Theme) => ({
  height: '100%',
  px: 1,
  py: '4px',
  '& .event-row': { display: 'flex', alignItems: 'baseline', gap: 1, py: '2px' },
  '& .event-time': { ...theme.typography.caption, fontFamily: 'monospace', color: theme.palette.text.secondary },
  '& .event-text': { ...theme.typography.body2, wordBreak: 'break-word' },
});

const renderRow = (entry: EventEntry) => <EventRow key={entry.id} entry={entry} />;

export const EventList = memo(function EventList({ events, autoScroll }: { events: readonly EventEntry[]; autoScroll: boolean }) {
  return (
    <VirtualRows
      items={events}
      renderRow={renderRow}
      estimateHeight={eventRowHeight}
      count={events.length}
      autoScroll={autoScroll}
      testId="event-list"
      empty={
        <Typography variant="caption" color="text.secondary">
          Device events will appear here.
        </Typography>
      }
      sx={LIST_SX}
    />
  );
});
