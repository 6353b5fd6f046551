// Release notes: how the feed's text splits into headings and items, and which items carry a kind's label.
import { describe, expect, it } from 'vitest';
import { parseReleaseNotes, splitNoteLabel, type ReleaseNoteEntry } from './releaseNotes';

const item = (text: string): ReleaseNoteEntry => ({ kind: 'item', text });
const heading = (text: string): ReleaseNoteEntry => ({ kind: 'heading', text });

describe('parseReleaseNotes', () => {
  it.each<[string, string | null | undefined, ReleaseNoteEntry[]]>([
    [
      'five lines: heading, two items each continued by the next line',
      '## Changes\n- feature: Faster scans\n   continued here\n* fix: typo\nplain',
      [heading('Changes'), item('feature: Faster scans continued here'), item('fix: typo plain')],
    ],
    ['carriage returns and blank lines between entries', '# Fixes\r\n\r\n- one\r\n  \r\n- two\r\n', [heading('Fixes'), item('one'), item('two')]],
    ['marker followed by a tab or several blanks', '-\tone\n*    two', [item('one'), item('two')]],
    ['one to six # make a heading', '# a\n###### f', [heading('a'), heading('f')]],
    ['seven # make no heading; the line starts an item', '####### seven', [item('####### seven')]],
    ['seven # after an item continue it', '- x\n####### seven', [item('x ####### seven')]],
    ['# without a blank is no heading', '#tag', [item('#tag')]],
    ['dash directly followed by a letter starts an item with the dash kept', '-dash', [item('-dash')]],
    ['dash directly followed by a letter continues the item before it', '- one\n-dash', [item('one -dash')]],
    ['a line after a heading is an item of its own', '## New\nplain text\nmore', [heading('New'), item('plain text more')]],
    ['a lone marker is text', '-\n*', [item('- *')]],
    ['the text after the marker keeps its inner blanks', '-  a  b ', [item('a  b')]],
    ['only blank lines', '\n   \n\t\r\n', []],
    ['empty body', '', []],
    ['absent body', undefined, []],
    ['null body', null, []],
  ])('%s', (_name, body, entries) => {
    expect(parseReleaseNotes(body)).toEqual(entries);
  });
});

describe('splitNoteLabel', () => {
  it.each([
    ['feature: Faster scans', 'New', 'Faster scans'],
    ['fix: typo plain', 'Fixed', 'typo plain'],
    ['improvement:quicker', 'Improved', 'quicker'],
    ['breaking:   new wire format', 'Breaking', 'new wire format'],
    ['fix:', 'Fixed', ''],
    ['Feature: capitals', null, 'Feature: capitals'],
    ['FIX: capitals', null, 'FIX: capitals'],
    ['feature : blank before the colon', null, 'feature : blank before the colon'],
    ['features: plural', null, 'features: plural'],
    ['see fix: later', null, 'see fix: later'],
  ])('%s', (text, label, rest) => {
    expect(splitNoteLabel(text)).toEqual({ label, rest });
  });
});
