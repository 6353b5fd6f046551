// One item of the release notes, its kind shown as a bold label.
import Box from '@mui/material/Box';
import Typography from '@mui/material/Typography';
import { splitNoteLabel } from './releaseNotes';

export function ReleaseNoteItem({ text }: { text: string }) {
  const { label, rest } = splitNoteLabel(text);
  return (
    <Typography component="li" variant="body2">
      {label !== null && (
        <Box component="span" sx={{ fontWeight: 600, mr: 0.5 }}>
          {`${label}:`}
        </Box>
      )}
      {rest}
    </Typography>
  );
}
