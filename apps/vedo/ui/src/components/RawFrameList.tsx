// The scrolling list of raw frames: time, direction arrow and hex, with the
// decoded description under each; draws only the newest frames.
import { memo, useEffect, useRef } from 'react';
import Box from '@mui/material/Box';
import Typography from '@mui/material/Typography';
import { useTheme as useMuiTheme } from '@mui/material/styles';
import { formatTime } from '../format';
import type { RawFrameRecord } from '../types';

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

interface FrameRowProps {
  frame: RawFrameRecord;
  showDecoded: boolean;
  txColor: string;
  rxColor: string;
  secondary: string;
}

// Plain elements with inline styles: up to 500 of these are drawn, and new
// ones arrive many times a second.
const FrameRow = memo(function FrameRow({ frame, showDecoded, txColor, rxColor, secondary }: FrameRowProps) {
  const color = frame.dir === 'tx' ? txColor : rxColor;
  return (
    <div data-dir={frame.dir}>
      <span style={{ color: secondary }}>{formatTime(frame.ts)} </span>
      <span style={{ color, fontWeight: 600 }}>{frame.dir === 'tx' ? '=> ' : '<= '}</span>
      <span style={{ color }}>{frame.hex}</span>
      {showDecoded && frame.decoded !== '' && (
        <div style={{ color: secondary, paddingLeft: 48 }} data-decoded="">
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

  useEffect(() => {
    if (autoScroll) endRef.current?.scrollIntoView?.({ block: 'end' });
  }, [count, autoScroll]);

  const txColor = theme.palette.info.main;
  const rxColor = theme.palette.error.main;
  const secondary = theme.palette.text.secondary;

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
      }}
    >
      {shown.length === 0 ? (
        <Typography variant="caption" color="text.secondary">
          No traffic yet.
        </Typography>
      ) : (
        shown.map((frame) => (
          <FrameRow
            key={frameKey(frame)}
            frame={frame}
            showDecoded={showDecoded}
            txColor={txColor}
            rxColor={rxColor}
            secondary={secondary}
          />
        ))
      )}
      <div ref={endRef} />
    </Box>
  );
}
