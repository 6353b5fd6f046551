// The list of device events: receipt time, a coloured label chip and a
// one-line description per event, oldest first.
import { memo, useEffect, useRef } from 'react';
import Box from '@mui/material/Box';
import Chip from '@mui/material/Chip';
import Typography from '@mui/material/Typography';
import { describeEvent, eventColor, eventLabel, formatTime } from '../format';
import type { EventEntry } from '../store/reducer';

const EventRow = memo(function EventRow({ entry }: { entry: EventEntry }) {
  return (
    <Box data-event-kind={entry.event.kind} sx={{ display: 'flex', alignItems: 'baseline', gap: 1, py: '2px' }}>
      <Typography variant="caption" color="text.secondary" sx={{ fontFamily: 'monospace' }}>
        {formatTime(entry.ts)}
      </Typography>
      <Chip
        size="small"
        color={eventColor(entry.event.kind)}
        label={eventLabel(entry.event.kind)}
        sx={{ minWidth: 120, flexShrink: 0 }}
      />
      <Typography variant="body2" sx={{ wordBreak: 'break-word' }}>
        {describeEvent(entry.event)}
      </Typography>
    </Box>
  );
});

export function EventList({ events, autoScroll }: { events: readonly EventEntry[]; autoScroll: boolean }) {
  const endRef = useRef<HTMLDivElement>(null);
  const count = events.length;
  useEffect(() => {
    if (autoScroll) endRef.current?.scrollIntoView?.({ block: 'end' });
  }, [count, autoScroll]);

  return (
    <Box
      data-testid="event-list"
      sx={{ height: '100%', overflow: 'auto', px: 1, py: '4px', boxSizing: 'border-box' }}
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
}
