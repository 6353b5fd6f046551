// One shell command shown for copying: pre-formatted, scrolling sideways when
// it is wider than its dialog, selected whole by one click (the page otherwise
// forbids selecting text).
import Box from '@mui/material/Box';

export function CommandBlock({ children }: { children: string }) {
  return (
    <Box
      component="pre"
      sx={{
        m: 0,
        px: 1.5,
        py: 1,
        borderRadius: '4px',
        bgcolor: 'action.hover',
        fontSize: '0.8rem',
        overflowX: 'auto',
        userSelect: 'all',
        WebkitUserSelect: 'all',
      }}
    >
      {children}
    </Box>
  );
}
