// The scrolling list of raw frames: time, direction arrow and hex, with the
// decoded description under each; draws only the newest frames.
import { memo, useRef } from 'react';
import Box from '@mui/material/Box';
import Typography from '@mui/material/Typography';
import { useTheme as useMuiTheme } from '@mui/material/styles';
import { formatTime } from '../format';
import type { RawFrameRecord } from '../types';
import { skipFarRows, useFollowEnd } from './useFollowEnd';

export interface RawFrameListProps {
  frames: readonly RawFrameRecord[];
  autoScroll?: boolean;
  renderMax?: number;
  showDecoded?: boolean;
  height?: string;
}

export const MONO_FONT = 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace';

// Frames carry no id; a key per record object keeps each drawn block in place
// while the window slides, so only new blocks are rendered.
const frameKeys = new WeakMap<RawFrameRecord, number>();
let nextFrameKey = 1;
function frameKey(frame: RawFrameRecord): number {
  let key = frameKeys.get(frame);
  if (key === undefined) {
    key = nextFrameKey++;
    frameKeys.set(frame, key);
  }
  return key;
}

// Up to 500 blocks, and under a flood most of them new at every update:
// plain elements styled once by the list's classes.
const FrameRow = memo(function FrameRow({ frame, showDecoded }: { frame: RawFrameRecord; showDecoded: boolean }) {
  return (
    <div className={frame.dir === 'tx' ? 'frame tx' : 'frame rx'} data-dir={frame.dir}>
      <span className="frame-time">{formatTime(frame.ts)} </span>
      <span className="frame-arrow">{frame.dir === 'tx' ? '=> ' : '<= '}</span>
      <span>{frame.hex}</span>
      {showDecoded && frame.decoded !== '' && (
        <div className="frame-decoded" data-decoded="">
          {frame.decoded}
        </div>
      )}
    </div>
  );
});

export function RawFrameList({
  frames,
  autoScroll = true,
  renderMax = 500,
  showDecoded = true,
  height = '100%',
}: RawFrameListProps) {
  const theme = useMuiTheme();
  const endRef = useRef<HTMLDivElement>(null);
  const shown = frames.length > renderMax ? frames.slice(frames.length - renderMax) : frames;
  const count = frames.length;

  useFollowEnd(endRef, count, autoScroll);

  return (
    <Box
      data-testid="raw-frame-list"
      sx={{
        height,
        overflow: 'auto',
        fontFamily: MONO_FONT,
        fontSize: 12,
        lineHeight: 1.5,
        px: 1,
        py: '4px',
        boxSizing: 'border-box',
        bgcolor: theme.palette.mode === 'dark' ? 'grey.900' : 'grey.50',
        whiteSpace: 'pre-wrap',
        wordBreak: 'break-all',
        contain: 'strict',
        ...skipFarRows('.frame', 36),
        '& .tx': { color: theme.palette.info.main },
        '& .rx': { color: theme.palette.error.main },
        '& .frame-time, & .frame-decoded': { color: theme.palette.text.secondary },
        '& .frame-arrow': { fontWeight: 600 },
        '& .frame-decoded': { pl: '48px' },
      }}
    >
      {shown.length === 0 ? (
        <Typography variant="caption" color="text.secondary">
          No traffic yet.
        </Typography>
      ) : (
        shown.map((frame) => (
          <FrameRow key={frameKey(frame)} frame={frame} showDecoded={showDecoded} />
        ))
      )}
      <div ref={endRef} />
    </Box>
  );
}
