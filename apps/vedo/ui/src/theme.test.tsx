import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { THEME_STORAGE_KEY, ThemeProvider, useTheme, type ThemeContextValue } from './theme';

let theme: ThemeContextValue;
function Probe() {
  theme = useTheme();
  return null;
}

afterEach(() => localStorage.clear());

describe('ThemeProvider', () => {
  it.each([
    ['nothing stored starts dark', null, 'dark'],
    ['a stored light mode', 'light', 'light'],
    ['a stored dark mode', 'dark', 'dark'],
    ['a capitalised word starts dark', 'Light', 'dark'],
    ['anything else starts dark', 'blue', 'dark'],
  ])('%s and writes the mode back', (_name, stored, mode) => {
    if (stored !== null) localStorage.setItem(THEME_STORAGE_KEY, stored);
    render(<ThemeProvider><Probe /></ThemeProvider>);
    expect(theme.mode).toBe(mode);
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe(mode);
  });

  it('toggling flips the mode and remembers it', () => {
    render(<ThemeProvider><Probe /></ThemeProvider>);
    act(() => theme.toggleTheme());
    expect(theme.mode).toBe('light');
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('light');
    act(() => theme.toggleTheme());
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('dark');
  });

  it('works without local storage: dark, and toggling still works', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    render(<ThemeProvider><Probe /></ThemeProvider>);
    expect(theme.mode).toBe('dark');
    act(() => theme.toggleTheme());
    expect(theme.mode).toBe('light');
  });

  it('useTheme outside a provider throws', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow('useTheme must be used within a ThemeProvider');
  });
});
