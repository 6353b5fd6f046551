// The update dialog's states as a person sees them, from offer to failure.
import { fireEvent, render, screen, within } from '@testing-library/react';
import { createTheme, ThemeProvider } from '@mui/material/styles';
import { describe, expect, it, vi } from 'vitest';
import { AppUpdate } from '../shell';
import { ReleaseNoteItem } from './ReleaseNoteItem';
import { UpdateDialog, versionLine } from './UpdateDialog';
import type { AppUpdater } from './useAppUpdater';

const FIVE_LINES = '## Changes\n- feature: Faster scans\n   continued here\n* fix: typo\nplain';

function offer(fields: Partial<ConstructorParameters<typeof AppUpdate>[0]> = {}) {
  return new AppUpdate({ handle: 1, version: '0.2.0', currentVersion: '0.1.4', body: FIVE_LINES, ...fields });
}

function show(state: Partial<AppUpdater> = {}) {
  const updater: AppUpdater = {
    update: offer(),
    installing: false,
    progress: null,
    error: null,
    checkNow: vi.fn(),
    install: vi.fn(),
    dismiss: vi.fn(),
    ...state,
  };
  render(
    <ThemeProvider theme={createTheme()}>
      <UpdateDialog updater={updater} productName="KX71R Vedo" />
    </ThemeProvider>,
  );
  return updater;
}

const button = (name: string) => screen.getByRole('button', { name });

describe('versionLine', () => {
  it.each([
    ['no date', undefined, 'You have 0.1.4'],
    ['a date that does not parse', 'next Tuesday', 'You have 0.1.4'],
    ['an empty date', '', 'You have 0.1.4'],
    ['a valid date', '2026-12-01T10:00:00Z', `You have 0.1.4 · released ${new Date('2026-12-01T10:00:00Z').toLocaleDateString()}`],
  ])('%s', (_name, date, line) => {
    expect(versionLine({ currentVersion: '0.1.4', ...(date === undefined ? {} : { date }) })).toBe(line);
  });
});

describe('ReleaseNoteItem', () => {
  it.each([
    ['feature: Faster scans', 'New:', 'Faster scans'],
    ['fix: typo plain', 'Fixed:', 'typo plain'],
    ['improvement: quicker start', 'Improved:', 'quicker start'],
    ['breaking: new wire format', 'Breaking:', 'new wire format'],
    ['Feature: capitals', null, 'Feature: capitals'],
    ['plain words', null, 'plain words'],
  ])('%s', (text, label, rest) => {
    const { container } = render(<ReleaseNoteItem text={text} />);
    const li = container.querySelector('li')!;
    const bold = li.querySelector('span');
    if (label === null) {
      expect(bold).toBeNull();
      expect(li.textContent).toBe(rest);
    } else {
      expect(bold!.textContent).toBe(label);
      expect(getComputedStyle(bold!).fontWeight).toBe('600');
      expect(li.textContent).toBe(`${label}${rest}`);
    }
  });
});

describe('UpdateDialog', () => {
  it('offered: title, versions, notes by kind, both buttons doing their part', () => {
    const updater = show({ update: offer({ date: '2026-12-01T10:00:00Z' }) });
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByRole('heading', { level: 2 }).textContent).toBe('KX71R Vedo 0.2.0 is available');
    expect(dialog.querySelector('[data-testid="SystemUpdateAltIcon"]')).not.toBeNull();
    expect(within(dialog).getByText(/^You have 0\.1\.4/).textContent).toBe(
      `You have 0.1.4 · released ${new Date('2026-12-01T10:00:00Z').toLocaleDateString()}`,
    );
    const notes = screen.getByTestId('release-notes');
    expect(Array.from(notes.children, (c) => [c.tagName, c.textContent])).toEqual([
      ['H6', 'Changes'],
      ['UL', 'New:Faster scans continued here'],
      ['UL', 'Fixed:typo plain'],
    ]);
    expect(within(dialog).queryByRole('progressbar')).toBeNull();
    expect(within(dialog).queryByRole('alert')).toBeNull();
    fireEvent.click(button('Later'));
    fireEvent.click(button('Install now'));
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(updater.dismiss).toHaveBeenCalledTimes(2);
    expect(updater.install).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['no body', undefined],
    ['only blank lines', '\n  \r\n\t\n'],
  ])('%s: "No release notes provided."', (_name, body) => {
    show({ update: offer(body === undefined ? { body: undefined } : { body }) });
    expect(screen.getByText('No release notes provided.')).toBeTruthy();
    expect(screen.queryByTestId('release-notes')).toBeNull();
  });

  it('shows markup in the notes as text', () => {
    show({ update: offer({ body: '- <img src=x onerror="window.hacked=1"> <b>bold</b>\n## <i>head</i>' }) });
    const notes = screen.getByTestId('release-notes');
    expect(notes.querySelector('img, b, i')).toBeNull();
    expect(notes.textContent).toBe('<img src=x onerror="window.hacked=1"> <b>bold</b><i>head</i>');
  });

  it.each<[string, number | null, string, number | null]>([
    ['size unknown', null, 'Downloading…', null],
    ['started', 0, 'Downloading… 0%', 0],
    ['downloading', 42, 'Downloading… 42%', 42],
    ['99 %', 99, 'Downloading… 99%', 99],
    ['all received', 100, 'Installing…', 100],
  ])('installing, %s: caption, bar and locked buttons', (_name, progress, caption, value) => {
    const updater = show({ installing: true, progress });
    expect(screen.getByTestId('update-progress').textContent).toBe(caption);
    const bar = screen.getByRole('progressbar');
    expect(bar.getAttribute('aria-valuenow')).toBe(value === null ? null : String(value));
    expect(bar.className).toContain(value === null ? 'MuiLinearProgress-indeterminate' : 'MuiLinearProgress-determinate');
    expect((button('Later') as HTMLButtonElement).disabled).toBe(true);
    expect((button('Installing…') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByRole('button', { name: 'Install now' })).toBeNull();
    // Escape reaches dismiss, which ignores it while installing.
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(updater.dismiss).toHaveBeenCalledTimes(1);
  });

  it('failed: the offer with the error alert, ready for another attempt', () => {
    show({ error: 'the signature of the package does not match' });
    expect(screen.getByRole('alert').textContent).toBe('Update failed: the signature of the package does not match');
    expect((button('Install now') as HTMLButtonElement).disabled).toBe(false);
    expect((button('Later') as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByRole('progressbar')).toBeNull();
  });

  it('is closed without an update', () => {
    show({ update: null });
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
