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
        // A scroll bar of its own below the text: WebKitGTK's overlay scroll
        // bar lies over the lower two thirds of the line and takes the click
        // that should select the command.
        '&::-webkit-scrollbar': { height: 6 },
        '&::-webkit-scrollbar-thumb': { borderRadius: 3, bgcolor: 'action.disabled' },
      }}
    >
      {children}
    </Box>
  );
}
