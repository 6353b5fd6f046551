// The picture of the DB25 connector: its shell, the measured pairs as lines
// and the 25 pins coloured by state, each with a tooltip naming it.
import { memo } from 'react';
import Box from '@mui/material/Box';
import Tooltip from '@mui/material/Tooltip';
import { useTheme as useMuiTheme } from '@mui/material/styles';
import {
  CONNECTOR_VIEW_HEIGHT,
  CONNECTOR_VIEW_WIDTH,
  isFilledState,
  PIN_COUNT,
  PIN_RADIUS,
  pinPosition,
  stateColor,
  stateShortLabel,
} from '../pins';
import type { PairRecord } from '../types';

export interface Db25ConnectorProps {
  states: readonly string[];
  links?: readonly PairRecord[];
}

const SHELL_PATH = 'M 8 8 H 552 L 532 120 H 28 Z';

export const Db25Connector = memo(function Db25Connector({ states, links = [] }: Db25ConnectorProps) {
  const theme = useMuiTheme();
  const dark = theme.palette.mode === 'dark';
  const textColor = theme.palette.text.primary;
  const fontFamily = theme.typography.fontFamily;

  return (
    <Box
      sx={{
        width: '100%',
        height: '100%',
        // The ring of the pin the keyboard is on; a click leaves none.
        '& [data-pin]:focus-visible': { outline: `2px solid ${theme.palette.primary.main}`, outlineOffset: 2 },
      }}
    >
      <svg
        viewBox={`0 0 ${CONNECTOR_VIEW_WIDTH} ${CONNECTOR_VIEW_HEIGHT}`}
        width="100%"
        height="100%"
        // As large as fits in the box it is given, at its top; with no
        // height given, as tall as its width makes it.
        preserveAspectRatio="xMidYMin meet"
        // A group, not an image: an image's parts are hidden from screen
        // readers, and each pin is to be reached and read on its own.
        role="group"
        aria-label="DB25 connector"
        style={{ display: 'block' }}
      >
        <path
          d={SHELL_PATH}
          fill={dark ? theme.palette.grey[900] : theme.palette.grey[100]}
          stroke={textColor}
          strokeOpacity={0.4}
          strokeWidth={2}
        />
        {links.map((p, i) => {
          const a = pinPosition(p.pin_a);
          const b = pinPosition(p.pin_b);
          return (
            <line
              key={i}
              data-link={`${p.pin_a}-${p.pin_b}`}
              x1={a.x}
              y1={a.y}
              x2={b.x}
              y2={b.y}
              stroke={theme.palette.primary.main}
              strokeWidth={3}
              opacity={0.6}
            />
          );
        })}
        {Array.from({ length: PIN_COUNT }, (_, i) => {
          const state = states[i] ?? 'NOT_CONNECTED';
          const { x, y } = pinPosition(i);
          const color = stateColor(state);
          const filled = isFilledState(state);
          const label = stateShortLabel(state);
          const notConnected = state === 'NOT_CONNECTED';
          const name = `Index ${i} · DB25 pin ${i + 1} · ${state}`;
          return (
            <Tooltip key={i} title={name} placement="top" arrow>
              <g data-pin={i} data-state={state} role="img" aria-label={name} tabIndex={0} style={{ cursor: 'default' }}>
                {notConnected ? (
                  <circle
                    cx={x}
                    cy={y}
                    r={PIN_RADIUS}
                    fill={theme.palette.background.paper}
                    stroke={textColor}
                    strokeOpacity={0.5}
                    strokeWidth={3}
                  />
                ) : filled ? (
                  <circle cx={x} cy={y} r={PIN_RADIUS} fill={color} stroke={color} strokeWidth={1.5} />
                ) : (
                  // A ring: its whole disc, not only the painted outline, is the
                  // pin's to the pointer, so the tooltip shows at its centre.
                  <circle cx={x} cy={y} r={PIN_RADIUS} fill="none" stroke={color} strokeWidth={3} pointerEvents="all" />
                )}
                <text
                  x={x}
                  y={label ? y - 2 : y + 5}
                  textAnchor="middle"
                  fontSize={label ? 11 : 14}
                  fontFamily={fontFamily}
                  fontWeight={600}
                  fill={filled ? '#000' : textColor}
                  pointerEvents="none"
                >
                  {i}
                </text>
                {label && (
                  <text
                    x={x}
                    y={y + 11}
                    textAnchor="middle"
                    fontSize={label.length === 1 ? 9 : 7}
                    fontFamily={fontFamily}
                    fontWeight={400}
                    fill={filled ? '#000' : color}
                    pointerEvents="none"
                  >
                    {label}
                  </text>
                )}
              </g>
            </Tooltip>
          );
        })}
      </svg>
    </Box>
  );
});
