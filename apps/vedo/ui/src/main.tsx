// The page's entry: report policy violations first, send the start-up calls,
// then render the window.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installCspReporter } from './cspReporter';
import { Root } from './Root';
import { sendStartupCalls } from './store/startup';
import { ThemeProvider } from './theme';

installCspReporter();
sendStartupCalls();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ThemeProvider>
      <Root />
    </ThemeProvider>
  </StrictMode>,
);
