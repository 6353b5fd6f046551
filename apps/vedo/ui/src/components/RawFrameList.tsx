// The scrolling list of raw frames: time, direction arrow and hex, with the
// decoded description under each; draws only the newest frames, and of
// those only the rows in view.
import { memo, useCallback, useRef, useState } from 'react';
import Typography from '@mui/material/Typography';
import { useTheme as useMuiTheme } from '@mui/material/styles';
import { formatTime } from '../format';
import type { RawFrameRecord } from '../types';
import { VirtualRows } from './VirtualRows';

export interface RawFrameListProps {
  frames: readonly RawFrameRecord[];
  autoScroll?: boolean;
  renderMax?: number;
  showDecoded?: boolean;
  height?: string;
}

export const MONO_FONT = 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace';

const FONT_SIZE = 12;
const LINE_HEIGHT = 1.5;
const LINE_PX = FONT_SIZE * LINE_HEIGHT;
const DECODED_INDENT = 48;
/** "14:03:07.042 => ": the time as an English locale writes it, a blank and the arrow. */
const PREFIX_CHARS = 16;
const PROBE_TEXT = '0000000000';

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

// Under a flood most drawn blocks are new at every update: plain elements
// styled once by the list's classes.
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

/**
 * The height of a block in a monospace font wrapped at any character: the
 * lines of the time, arrow and hex, and those of the indented decoded text.
 */
export function frameHeight(frame: RawFrameRecord, width: number, charWidth: number, showDecoded: boolean): number {
  if (!(width > 0 && charWidth > 0)) return showDecoded && frame.decoded !== '' ? 2 * LINE_PX : LINE_PX;
  const lines = (chars: number, room: number) => Math.max(1, Math.ceil(chars / Math.max(1, Math.floor(room / charWidth))));
  let n = lines(PREFIX_CHARS + frame.hex.length, width);
  if (showDecoded && frame.decoded !== '') n += lines(frame.decoded.length, width - DECODED_INDENT);
  return n * LINE_PX;
}

export function RawFrameList({
  frames,
  autoScroll = true,
  renderMax = 500,
  showDecoded = true,
  height = '100%',
}: RawFrameListProps) {
  const theme = useMuiTheme();
  const shown = frames.length > renderMax ? frames.slice(frames.length - renderMax) : frames;
  const probeRef = useRef<HTMLSpanElement>(null);
  const [charWidth, setCharWidth] = useState(0);

  const onResize = useCallback(() => {
    const probe = probeRef.current;
    if (probe) setCharWidth(probe.getBoundingClientRect().width / PROBE_TEXT.length);
  }, []);
  const estimateHeight = useCallback(
    (frame: RawFrameRecord, width: number) => frameHeight(frame, width, charWidth, showDecoded),
    [charWidth, showDecoded],
  );
  const renderRow = useCallback(
    (frame: RawFrameRecord) => <FrameRow key={frameKey(frame)} frame={frame} showDecoded={showDecoded} />,
    [showDecoded],
  );

  return (
    <VirtualRows
      items={shown}
      renderRow={renderRow}
      estimateHeight={estimateHeight}
      count={frames.length}
      autoScroll={autoScroll}
      onResize={onResize}
      testId="raw-frame-list"
      empty={
        <Typography variant="caption" color="text.secondary">
          No traffic yet.
        </Typography>
      }
      sx={{
        height,
        position: 'relative',
        fontFamily: MONO_FONT,
        fontSize: FONT_SIZE,
        lineHeight: LINE_HEIGHT,
        px: 1,
        py: '4px',
        bgcolor: theme.palette.mode === 'dark' ? 'grey.900' : 'grey.50',
        whiteSpace: 'pre-wrap',
        wordBreak: 'break-all',
        '& .tx': { color: theme.palette.info.main },
        '& .rx': { color: theme.palette.error.main },
        '& .frame-time, & .frame-decoded': { color: theme.palette.text.secondary },
        '& .frame-arrow': { fontWeight: 600 },
        '& .frame-decoded': { pl: `${DECODED_INDENT}px` },
      }}
    >
      {/* Measures one character of the font, for the heights of blocks not drawn. */}
      <span
        ref={probeRef}
        aria-hidden
        style={{ position: 'absolute', top: 0, left: 0, visibility: 'hidden', whiteSpace: 'pre', pointerEvents: 'none' }}
      >
        {PROBE_TEXT}
      </span>
    </VirtualRows>
  );
}
