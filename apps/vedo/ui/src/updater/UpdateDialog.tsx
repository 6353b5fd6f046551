// The dialog that offers a newer version of the program, with its release
// notes, and shows the download and installation.
import { memo, useRef } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import LinearProgress from '@mui/material/LinearProgress';
import Typography from '@mui/material/Typography';
import SystemUpdateAltIcon from '@mui/icons-material/SystemUpdateAlt';
import type { AppUpdate } from '../shell';
import { parseReleaseNotes } from './releaseNotes';
import { ReleaseNoteItem } from './ReleaseNoteItem';
import type { AppUpdater } from './useAppUpdater';

export interface UpdateDialogProps {
  updater: AppUpdater;
  productName: string;
}

/** "You have 0.1.4", with " · released {date}" when the date reads as one. */
export function versionLine(update: Pick<AppUpdate, 'currentVersion' | 'date'>): string {
  let line = `You have ${update.currentVersion}`;
  if (update.date !== undefined) {
    const date = new Date(update.date);
    if (!Number.isNaN(date.getTime())) line += ` · released ${date.toLocaleDateString()}`;
  }
  return line;
}

function progressCaption(progress: number | null): string {
  if (progress === null) return 'Downloading…';
  return progress < 100 ? `Downloading… ${progress}%` : 'Installing…';
}

function ReleaseNotes({ body }: { body: string | undefined }) {
  const entries = parseReleaseNotes(body);
  if (entries.length === 0) {
    return <Typography variant="body2">No release notes provided.</Typography>;
  }
  return (
    <Box data-testid="release-notes">
      {entries.map((entry, i) =>
        entry.kind === 'heading' ? (
          <Typography key={i} variant="subtitle2" sx={{ mt: 1 }}>
            {entry.text}
          </Typography>
        ) : (
          <Box key={i} component="ul" sx={{ my: 0.25, pl: 3 }}>
            <ReleaseNoteItem text={entry.text} />
          </Box>
        ),
      )}
    </Box>
  );
}

export const UpdateDialog = memo(function UpdateDialog({ updater, productName }: UpdateDialogProps) {
  const { update, installing, progress, error, install, dismiss } = updater;
  // The dialog fades out after dismiss; it keeps showing what it offered.
  const shown = useRef(update);
  if (update) shown.current = update;
  const offer = shown.current;

  return (
    <Dialog open={update !== null} onClose={dismiss} maxWidth="sm" fullWidth>
      {offer && (
        <>
          <DialogTitle sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
            <SystemUpdateAltIcon color="primary" />
            {`${productName} ${offer.version} is available`}
          </DialogTitle>
          <DialogContent dividers>
            <Typography variant="body2" color="text.secondary" sx={{ mb: 1 }}>
              {versionLine(offer)}
            </Typography>
            <ReleaseNotes body={offer.body} />
            {installing && (
              <Box sx={{ mt: 2 }}>
                <Typography
                  variant="caption"
                  color="text.secondary"
                  component="div"
                  sx={{ mb: 0.5 }}
                  data-testid="update-progress"
                >
                  {progressCaption(progress)}
                </Typography>
                {progress === null ? (
                  <LinearProgress variant="indeterminate" />
                ) : (
                  <LinearProgress variant="determinate" value={progress} />
                )}
              </Box>
            )}
            {error !== null && (
              <Alert severity="error" sx={{ mt: 2 }}>
                {`Update failed: ${error}`}
              </Alert>
            )}
          </DialogContent>
          <DialogActions>
            <Button onClick={dismiss} disabled={installing}>
              Later
            </Button>
            <Button variant="contained" onClick={install} disabled={installing}>
              {installing ? 'Installing…' : 'Install now'}
            </Button>
          </DialogActions>
        </>
      )}
    </Dialog>
  );
});
