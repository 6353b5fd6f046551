// The MUI theme of the current mode, the base styles and the store around the window.
import { useMemo } from 'react';
import CssBaseline from '@mui/material/CssBaseline';
import { createTheme, ThemeProvider as MuiThemeProvider } from '@mui/material/styles';
import { App } from './App';
import { DeviceProvider } from './store/DeviceProvider';
import { useTheme } from './theme';

export function Root() {
  const { mode } = useTheme();
  const theme = useMemo(() => createTheme({ palette: { mode } }), [mode]);
  return (
    <MuiThemeProvider theme={theme}>
      <CssBaseline />
      <DeviceProvider>
        <App />
      </DeviceProvider>
    </MuiThemeProvider>
  );
}
