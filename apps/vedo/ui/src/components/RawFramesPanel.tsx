// The raw-frame tab: a header with the count, the shared auto-scroll switch
// and the save and clear buttons, above the frame list.
import { memo } from 'react';
import Box from '@mui/material/Box';
import FormControlLabel from '@mui/material/FormControlLabel';
import IconButton from '@mui/material/IconButton';
import Switch from '@mui/material/Switch';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import DeleteSweepIcon from '@mui/icons-material/DeleteSweep';
import SaveIcon from '@mui/icons-material/Save';
import { useDevice, type DeviceActions } from '../store/DeviceProvider';
import { RawFrameList } from './RawFrameList';

// Drawn again only when the count or the switch changes, not for every batch
// of frames once the log is full.
const PanelHeader = memo(function PanelHeader({
  count,
  autoScroll,
  onSave,
  actions,
}: {
  count: number;
  autoScroll: boolean;
  onSave: () => void;
  actions: DeviceActions;
}) {
  const empty = count === 0;
  return (
    <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, px: 1 }}>
      <Typography variant="subtitle2">Raw frames</Typography>
      <Typography variant="caption" color="text.secondary" data-testid="raw-count">
        ({count})
      </Typography>
      <Box sx={{ flexGrow: 1 }} />
      <FormControlLabel
        control={<Switch size="small" checked={autoScroll} onChange={(e) => actions.setAutoScroll(e.target.checked)} />}
        label={<Typography variant="caption">Auto-scroll</Typography>}
      />
      <Tooltip title="Save log…">
        <span>
          <IconButton size="small" onClick={onSave} disabled={empty} aria-label="Save log…">
            <SaveIcon fontSize="small" />
          </IconButton>
        </span>
      </Tooltip>
      <Tooltip title="Clear log">
        <span>
          <IconButton size="small" onClick={actions.clearLog} disabled={empty} aria-label="Clear log">
            <DeleteSweepIcon fontSize="small" />
          </IconButton>
        </span>
      </Tooltip>
    </Box>
  );
});

export function RawFramesPanel({ onSave }: { onSave: () => void }) {
  const { state, actions } = useDevice();
  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', height: '100%', minHeight: 0 }}>
      <PanelHeader count={state.log.length} autoScroll={state.autoScroll} onSave={onSave} actions={actions} />
      <Box sx={{ flexGrow: 1, minHeight: 0, borderTop: 1, borderColor: 'divider' }}>
        <RawFrameList frames={state.log} autoScroll={state.autoScroll} />
      </Box>
    </Box>
  );
}
