// The list of device events: receipt time, a coloured label chip and a
// one-line description per event, oldest first.
import { memo, useRef } from 'react';
import Box from '@mui/material/Box';
import Chip from '@mui/material/Chip';
import Typography from '@mui/material/Typography';
import { describeEvent, eventColor, eventLabel, formatTime } from '../format';
import type { EventEntry } from '../store/reducer';
import { skipFarRows, useFollowEnd } from './useFollowEnd';

// Up to 500 rows, and under a flood most of them new at every update: each
// row is plain elements styled once by the list's classes, beside its chip.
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

export const EventList = memo(function EventList({ events, autoScroll }: { events: readonly EventEntry[]; autoScroll: boolean }) {
  const endRef = useRef<HTMLDivElement>(null);
  const count = events.length;
  useFollowEnd(endRef, count, autoScroll);

  return (
    <Box
      data-testid="event-list"
      sx={(theme) => ({
        height: '100%',
        overflow: 'auto',
        px: 1,
        py: '4px',
        boxSizing: 'border-box',
        contain: 'strict',
        '& .event-row': { display: 'flex', alignItems: 'baseline', gap: 1, py: '2px' },
        ...skipFarRows('.event-row', 28),
        '& .event-time': { ...theme.typography.caption, fontFamily: 'monospace', color: theme.palette.text.secondary },
        '& .event-text': { ...theme.typography.body2, wordBreak: 'break-word' },
      })}
    >
      {events.length === 0 ? (
        <Typography variant="caption" color="text.secondary">
          Device events will appear here.
        </Typography>
      ) : (
        events.map((entry) => <EventRow key={entry.id} entry={entry} />)
      )}
      <div ref={endRef} />
    </Box>
  );
});
