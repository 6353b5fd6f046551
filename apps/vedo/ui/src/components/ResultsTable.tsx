// The table of measured pin pairs and capacitive pins under the connector picture.
import { memo } from 'react';
import Box from '@mui/material/Box';
import Chip from '@mui/material/Chip';
import Table from '@mui/material/Table';
import TableBody from '@mui/material/TableBody';
import TableCell from '@mui/material/TableCell';
import TableHead from '@mui/material/TableHead';
import TableRow from '@mui/material/TableRow';
import Typography from '@mui/material/Typography';
import { vdropToMv } from '../pins';
import type { PairRecord, PinRecord } from '../types';

export function PairRows({ pairs, source }: { pairs: readonly PairRecord[]; source: string }) {
  return (
    <>
      {pairs.map((p, i) => (
        <TableRow key={`${source}-${i}`} hover data-source={source}>
          <TableCell>
            <Chip size="small" variant="outlined" label={source} />
          </TableCell>
          <TableCell align="right">{p.pin_a}</TableCell>
          <TableCell>{p.state_a}</TableCell>
          <TableCell align="right">{p.pin_b}</TableCell>
          <TableCell>{p.state_b}</TableCell>
          <TableCell align="right">{vdropToMv(p.vdrop_ab)}</TableCell>
          <TableCell align="right">{vdropToMv(p.vdrop_ba)}</TableCell>
        </TableRow>
      ))}
    </>
  );
}

// With the table cells' own 16 px sides the table is about 750 px wide (the
// widest state name, NOT_CONNECTED, twice). A narrower box, such as the
// 574 px of the window's least width, gives every column 6 px sides (12 px
// at the table's edges) and lets the two millivolt headers break before
// their unit, on 20 px lines: the seven columns then need about 560 px, so
// they fit beside a vertical scroll bar too.
const NARROW = '@container (max-width: 760px)';
const TABLE_SX = {
  [NARROW]: {
    '& th, & td': { px: '6px' },
    '& th:first-of-type, & td:first-of-type': { pl: '12px' },
    '& th:last-of-type, & td:last-of-type': { pr: '12px' },
    '& th': { lineHeight: '20px' },
  },
} as const;
// One line but for the millivolt headers (which break only where the box is
// too narrow for them); a header of two lines reads from its bottom line, in
// line with the one-line headers.
const HEAD_SX = {
  '& th': { whiteSpace: 'nowrap', verticalAlign: 'bottom' },
  '& th.unit': { whiteSpace: 'normal' },
} as const;

export interface ResultsTableProps {
  staticPairs: readonly PairRecord[];
  mechPairs: readonly PairRecord[];
  touchPins: readonly PinRecord[];
}

export const ResultsTable = memo(function ResultsTable({ staticPairs, mechPairs, touchPins }: ResultsTableProps) {
  const empty = staticPairs.length === 0 && mechPairs.length === 0 && touchPins.length === 0;
  return (
    <Box data-testid="results-table" sx={{ height: '100%', overflow: 'auto', containerType: 'inline-size' }}>
      {empty ? (
        <Typography variant="body2" color="text.secondary" sx={{ p: 2 }}>
          No measurement yet — run a static scan or a button measurement.
        </Typography>
      ) : (
        <Table size="small" stickyHeader sx={TABLE_SX}>
          <TableHead sx={HEAD_SX}>
            <TableRow>
              <TableCell>Source</TableCell>
              <TableCell align="right">Pin A</TableCell>
              <TableCell>State A</TableCell>
              <TableCell align="right">Pin B</TableCell>
              <TableCell>State B</TableCell>
              <TableCell align="right" className="unit">
                A→B (mV)
              </TableCell>
              <TableCell align="right" className="unit">
                B→A (mV)
              </TableCell>
            </TableRow>
          </TableHead>
          <TableBody>
            <PairRows pairs={staticPairs} source="static" />
            <PairRows pairs={mechPairs} source="mech" />
            {touchPins.map((p, i) => (
              <TableRow key={`touch-${i}`} hover data-source="touch">
                <TableCell>
                  <Chip size="small" variant="outlined" label="touch" />
                </TableCell>
                <TableCell align="right">{p.pin}</TableCell>
                <TableCell>{p.state}</TableCell>
                <TableCell colSpan={4} />
              </TableRow>
            ))}
          </TableBody>
        </Table>
      )}
    </Box>
  );
});
