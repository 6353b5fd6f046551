// Roboto, the theme's first font, carried by the page: without it the page
// drew in whatever the machine mapped Roboto, Helvetica or Arial to, and its
// layout changed with the machine. The files (Latin, the weights the page
// draws) are emitted beside the script and served from the page's own origin,
// as the policy's font-src allows. Never inlined as data: URLs.
import roboto400 from '@fontsource/roboto/files/roboto-latin-400-normal.woff2';
import roboto500 from '@fontsource/roboto/files/roboto-latin-500-normal.woff2';
import roboto600 from '@fontsource/roboto/files/roboto-latin-600-normal.woff2';
import roboto700 from '@fontsource/roboto/files/roboto-latin-700-normal.woff2';

/** The weights the page draws: text 400; buttons, titles and table heads 500;
 * the connector's pin numbers and a tester's port 600; <strong> 700. */
const ROBOTO_FACES: ReadonlyArray<{ weight: string; url: string }> = [
  { weight: '400', url: roboto400 },
  { weight: '500', url: roboto500 },
  { weight: '600', url: roboto600 },
  { weight: '700', url: roboto700 },
];

// The characters the Latin files hold (the package's own range for them);
// any other character is drawn from the theme's next fonts.
const LATIN_RANGE =
  'U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, ' +
  'U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD';

/**
 * Adds the Roboto faces to the document and loads them. The entry renders
 * once they have settled, so the first drawn frame has its final text and
 * layout (no swap from a fallback font after the page has been measured). A
 * face that fails leaves its text to the fallback fonts; the page is drawn
 * all the same.
 */
export async function loadFonts(): Promise<void> {
  const faces = ROBOTO_FACES.map(
    ({ weight, url }) =>
      new FontFace('Roboto', `url("${url}") format("woff2")`, { weight, style: 'normal', unicodeRange: LATIN_RANGE }),
  );
  for (const face of faces) document.fonts.add(face);
  await Promise.allSettled(faces.map((face) => face.load()));
}
