// The page's entry: report policy violations first, then render the window.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installCspReporter } from './cspReporter';
import { Root } from './Root';
import { ThemeProvider } from './theme';

installCspReporter();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ThemeProvider>
      <Root />
    </ThemeProvider>
  </StrictMode>,
);
