// The dialog shown when the system refused to open the tester's port for the
// user account: the commands that grant access on Linux, and the install
// button where the backend can install the rule itself. The group opens the
// serial port only; the tester in update mode needs the rule.
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import Stack from '@mui/material/Stack';
import Typography from '@mui/material/Typography';
import LockOpenIcon from '@mui/icons-material/LockOpen';
import type { ReactNode } from 'react';
import { CommandBlock } from './CommandBlock';

/** The udev rule file the program ships (docs/udev/ in the sources). */
export const UDEV_RULE_FILE = '70-kx71r.rules';

export interface SerialAccessDialogProps {
  open: boolean;
  path: string | null;
  canFix: boolean;
  busy: boolean;
  error: string | null;
  onFix: () => void;
  onClose: () => void;
}

function Code({ children }: { children: ReactNode }) {
  return (
    <Box component="code" sx={{ fontFamily: 'monospace', whiteSpace: 'nowrap' }}>
      {children}
    </Box>
  );
}

export function SerialAccessDialog({ open, path, canFix, busy, error, onFix, onClose }: SerialAccessDialogProps) {
  return (
    <Dialog open={open} onClose={busy ? undefined : onClose} maxWidth="sm" fullWidth>
      <DialogTitle sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <LockOpenIcon color="primary" />
        Serial port access needed
      </DialogTitle>
      <DialogContent dividers>
        <Stack spacing={1.5}>
          <Typography variant="body2">
            {`The KX71R was found${path !== null ? ` on ${path}` : ''}, but the system refused to open the port for your user account.`}
          </Typography>
          {canFix ? (
            <Typography variant="body2">
              Install the KX71R udev rule to grant access permanently. An administrator password prompt will appear;
              the device becomes usable right away, no replug needed.
            </Typography>
          ) : (
            <>
              <Typography variant="body2">
                {'On Linux, either install the udev rule shipped with the app ('}
                <Code>{`docs/udev/${UDEV_RULE_FILE}`}</Code>
                {' in the sources, '}
                <Code>/usr/lib/udev/rules.d/</Code>
                {' from the .deb package):'}
              </Typography>
              <CommandBlock>
                {`sudo cp ${UDEV_RULE_FILE} /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger`}
              </CommandBlock>
            </>
          )}
          <Typography variant="body2" color="text.secondary">
            {canFix ? 'Alternatively, add' : 'Or add'}
            {' your user to the '}
            <Code>dialout</Code>
            {' group and log out and back in:'}
          </Typography>
          <CommandBlock>sudo usermod -aG dialout $USER</CommandBlock>
          <Typography variant="body2" color="text.secondary">
            Firmware updates need the udev rule; the dialout group covers only the serial port.
          </Typography>
          {error !== null && <Alert severity="error">{error}</Alert>}
        </Stack>
      </DialogContent>
      <DialogActions>
        <Button onClick={onClose} disabled={busy}>
          Close
        </Button>
        {canFix && (
          <Button variant="contained" startIcon={<LockOpenIcon />} onClick={onFix} disabled={busy}>
            {busy ? 'Installing…' : 'Install udev rule'}
          </Button>
        )}
      </DialogActions>
    </Dialog>
  );
}
