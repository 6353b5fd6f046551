// The page's entry: report policy violations first, send the start-up calls,
// then render the window once its fonts are loaded.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installCspReporter } from './cspReporter';
import { loadFonts } from './fonts';
import { Root } from './Root';
import { sendStartupCalls } from './store/startup';
import { ThemeProvider } from './theme';

installCspReporter();
sendStartupCalls();

void loadFonts().then(() =>
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <ThemeProvider>
        <Root />
      </ThemeProvider>
    </StrictMode>,
  ),
);
