// The About dialog: product, version, the connected tester and the maker.
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import Link from '@mui/material/Link';
import Stack from '@mui/material/Stack';
import Typography from '@mui/material/Typography';
import { APP_VERSION, MAKER_URL, PRODUCT_NAME } from '../constants';
import { formatVersion } from '../format';
import { useDevice } from '../store/DeviceProvider';

export function AboutDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { state, actions } = useDevice();
  const connection = state.connection;
  return (
    <Dialog open={open} onClose={onClose} maxWidth="xs" fullWidth>
      <DialogTitle sx={{ textAlign: 'center', pt: 3 }}>About {PRODUCT_NAME}</DialogTitle>
      <DialogContent>
        <Stack spacing={1.5} sx={{ alignItems: 'center', textAlign: 'center' }}>
          <Typography variant="h5" sx={{ fontWeight: 500 }}>
            {PRODUCT_NAME}
          </Typography>
          <Typography color="text.secondary">Version {APP_VERSION}</Typography>
          <Typography variant="body2" color="text.secondary">
            {connection.state === 'connected'
              ? `Device firmware ${formatVersion(connection.info.firmware)} on ${connection.info.port}`
              : 'No device connected'}
          </Typography>
        </Stack>
        <Stack sx={{ alignItems: 'center', mt: 2 }}>
          <Typography variant="body2" color="text.secondary">
            by TESSOLUX
          </Typography>
          <Link
            component="button"
            variant="body2"
            underline="hover"
            onClick={() => actions.openUrl(MAKER_URL)}
          >
            {new URL(MAKER_URL).host}
          </Link>
        </Stack>
      </DialogContent>
      <DialogActions sx={{ justifyContent: 'center', pb: 3 }}>
        <Button variant="contained" onClick={onClose}>
          OK
        </Button>
      </DialogActions>
    </Dialog>
  );
}
