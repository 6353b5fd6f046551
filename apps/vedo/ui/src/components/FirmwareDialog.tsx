// The firmware dialog: the connected tester's firmware status, the offer to
// update it over USB, and the progress of a running update until it ends.
// Everything it shows comes from the store; while an update runs it cannot
// be closed.
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogContentText from '@mui/material/DialogContentText';
import DialogTitle from '@mui/material/DialogTitle';
import LinearProgress from '@mui/material/LinearProgress';
import Typography from '@mui/material/Typography';
import { CONTACT_URL } from '../constants';
import { formatVersion } from '../format';
import { useDevice } from '../store/DeviceProvider';
import type { FirmwareInfo, FwUpdateProgress } from '../types';

/**
 * How the backend's error begins when the image was written but the tester
 * did not come back: it then runs its new firmware, not the update mode.
 */
const FLASHED_NOT_BACK = 'Flashed, but the device did not come back: ';

/**
 * The whole percent of a flashing progress, halves upward. The backend writes
 * each 32-bit progress as its shortest decimal text, and that decimal is what
 * is rounded: 0.145 read as a double times 100 is 14.499999999999998, so the
 * product is first cut to 12 significant digits (the text has at most 9).
 */
export function progressPercent(progress: FwUpdateProgress | null): number | null {
  if (progress === null || progress.phase !== 'flashing' || typeof progress.progress !== 'number') return null;
  return Math.round(Number((progress.progress * 100).toPrecision(12)));
}

function Body({ progress, firmware }: { progress: FwUpdateProgress | null; firmware: FirmwareInfo | null }) {
  const phase = progress?.phase;
  if (progress !== null && phase !== 'done' && phase !== 'error') {
    const percent = progressPercent(progress);
    return (
      <Box sx={{ py: 1 }}>
        <Typography variant="body2" sx={{ mb: 1.5 }}>
          {`${progress.message || 'Updating…'} Do not unplug the device.`}
        </Typography>
        {percent !== null ? (
          <LinearProgress variant="determinate" value={percent} />
        ) : (
          <LinearProgress variant="indeterminate" />
        )}
        {percent !== null && (
          <Typography variant="caption" color="text.secondary">
            {`${percent}%`}
          </Typography>
        )}
      </Box>
    );
  }
  if (phase === 'done') return <Alert severity="success">{progress?.message || 'Firmware updated.'}</Alert>;
  if (phase === 'error') {
    const message = progress?.message || 'The update failed.';
    if (message.startsWith(FLASHED_NOT_BACK)) return <Alert severity="error">{message}</Alert>;
    return <Alert severity="error">{`${message} The device stays in update mode and can be retried.`}</Alert>;
  }
  if (firmware === null) return <DialogContentText>Checking firmware version…</DialogContentText>;
  const current = firmware.current;
  if (current === undefined || current === null) {
    return <DialogContentText>Connect a device to check its firmware.</DialogContentText>;
  }
  if (firmware.update_available && firmware.can_self_update) {
    return (
      <DialogContentText>
        {'A new firmware is available: '}
        <strong>{formatVersion(current)}</strong>
        {' → '}
        <strong>{formatVersion(firmware.bundled)}</strong>
        {'. The update takes a few seconds over USB; the device restarts automatically.'}
      </DialogContentText>
    );
  }
  if (firmware.update_available) {
    return (
      <Alert severity="warning">
        {`This device (firmware ${formatVersion(current)}) predates USB firmware updates and cannot be updated in the field. Please contact Tessolux for a free update.`}
      </Alert>
    );
  }
  return <Alert severity="success">{`Firmware is up to date (${formatVersion(current)}).`}</Alert>;
}

export function FirmwareDialog() {
  const { state, actions } = useDevice();
  const { fwDialogOpen, firmware, fwProgress } = state;
  const phase = fwProgress?.phase;
  const updating = fwProgress !== null && phase !== 'done' && phase !== 'error';
  const finished = phase === 'done';
  const failed = phase === 'error';
  const offer = !updating && !finished && firmware !== null && firmware.update_available && firmware.can_self_update;
  const contact = !updating && firmware !== null && firmware.update_available && !firmware.can_self_update;

  return (
    <Dialog
      open={fwDialogOpen}
      onClose={() => {
        if (!updating) actions.closeFirmwareUpdate();
      }}
      maxWidth="xs"
      fullWidth
    >
      <DialogTitle>Firmware update</DialogTitle>
      <DialogContent>
        <Body progress={fwProgress} firmware={firmware} />
      </DialogContent>
      <DialogActions>
        {contact && (
          <Button onClick={() => actions.openUrl(CONTACT_URL)}>
            Contact Tessolux
          </Button>
        )}
        <Button onClick={actions.closeFirmwareUpdate} disabled={updating}>
          {finished || failed ? 'Close' : 'Cancel'}
        </Button>
        {offer && (
          <Button
            variant="contained"
            onClick={() => {
              void actions.updateFirmware();
            }}
          >
            {failed ? 'Retry' : 'Update firmware'}
          </Button>
        )}
      </DialogActions>
    </Dialog>
  );
}
