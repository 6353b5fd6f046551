// Release notes of an offered update, read from the feed's plain text: a
// light subset of Markdown (headings and bulleted items), never HTML.

export interface ReleaseNoteEntry {
  kind: 'item' | 'heading';
  text: string;
}

export type NoteKind = 'feature' | 'fix' | 'improvement' | 'breaking';

export const NOTE_LABELS: Record<NoteKind, string> = {
  feature: 'New',
  fix: 'Fixed',
  improvement: 'Improved',
  breaking: 'Breaking',
};

const ITEM_MARKER = /^[-*]\s+/;
const HEADING_MARKER = /^#{1,6}\s+/;

export function parseReleaseNotes(body: string | null | undefined): ReleaseNoteEntry[] {
  const entries: ReleaseNoteEntry[] = [];
  for (const raw of (body ?? '').split('\n')) {
    const line = raw.trim();
    if (line === '') continue;
    const item = ITEM_MARKER.exec(line);
    if (item) {
      entries.push({ kind: 'item', text: line.slice(item[0].length) });
      continue;
    }
    const heading = HEADING_MARKER.exec(line);
    if (heading) {
      entries.push({ kind: 'heading', text: line.slice(heading[0].length) });
      continue;
    }
    const last = entries[entries.length - 1];
    if (last?.kind === 'item') last.text = `${last.text} ${line}`;
    else entries.push({ kind: 'item', text: line });
  }
  return entries;
}

const LABELLED = /^(feature|fix|improvement|breaking):\s*/;

/** The label of an item that starts with a kind and a colon, and the rest of its text. */
export function splitNoteLabel(text: string): { label: string | null; rest: string } {
  const match = LABELLED.exec(text);
  if (!match) return { label: null, rest: text };
  return { label: NOTE_LABELS[match[1] as NoteKind], rest: text.slice(match[0].length) };
}
