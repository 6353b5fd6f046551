// The window's layout: menu bar, update dialog, connection toolbar, the work
// area with the command panel, the connector and results card, the
// events/raw-frames card and the one notice.
import { memo, useCallback, useDeferredValue, useMemo, useRef, useState } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Card from '@mui/material/Card';
import Divider from '@mui/material/Divider';
import Snackbar from '@mui/material/Snackbar';
import Tab from '@mui/material/Tab';
import Tabs from '@mui/material/Tabs';
import Typography from '@mui/material/Typography';
import { CommandPanel } from './components/CommandPanel';
import { ConnectionToolbar } from './components/ConnectionToolbar';
import { Db25Connector } from './components/Db25Connector';
import { EventList } from './components/EventList';
import { MenuBar } from './components/MenuBar';
import { PinLegend } from './components/PinLegend';
import { RawFramesPanel } from './components/RawFramesPanel';
import { ResultsTable } from './components/ResultsTable';
import { FirmwareDialog } from './components/FirmwareDialog';
import { SerialAccessDialog } from './components/SerialAccessDialog';
import { PRODUCT_NAME } from './constants';
import { CONNECTOR_VIEW_HEIGHT, CONNECTOR_VIEW_WIDTH } from './pins';
import { saveLog as exportLog } from './logExport';
import { useDevice } from './store/DeviceProvider';
import type { PairRecord } from './types';
import { UpdateDialog } from './updater/UpdateDialog';
import { useAppUpdater } from './updater/useAppUpdater';

type LowerTab = 'events' | 'raw';

const TAB_HEIGHT = 36;

// The upper card shares the window's height with the event card only as far
// as it keeps these: the table's header (where the window is narrow, two
// 20 px lines, 6 px above and below them and a 1 px rule) and three rows of
// small chips; and the connector picture, which gives up its height first,
// at least this tall.
const RESULTS_MIN_HEIGHT = 2 * 20 + 2 * 6 + 1 + 3 * 37;
const PICTURE_MIN_HEIGHT = 80;
// The picture's own size, from the card's width: "min(100%, 640px)" wide,
// inside the picture row's 12 px sides and 8 px top and bottom.
const PICTURE_ROW_PADDING = { x: 12, y: 8 };
const PICTURE_MAX_WIDTH = 640;
const PICTURE_ROW_MAX_HEIGHT = `calc(min(100cqw - ${2 * PICTURE_ROW_PADDING.x}px, ${PICTURE_MAX_WIDTH}px) * ${CONNECTOR_VIEW_HEIGHT} / ${CONNECTOR_VIEW_WIDTH} + ${2 * PICTURE_ROW_PADDING.y}px)`;

// The notice stands in the work area's top right corner, over the connector
// card's legend and picture: at the bottom it hid the newest rows of the
// lists, which is where auto-scroll brings new ones. The breakpoint keeps
// this ahead of the snackbar's own placement for wide windows.
const NOTICE_SX = {
  position: 'absolute',
  top: { xs: 16 },
  right: { xs: 16 },
  left: { xs: 'auto' },
} as const;

const LOWER_TABS: readonly LowerTab[] = ['events', 'raw'];
const tabId = (tab: LowerTab) => `lower-tab-${tab}`;
const panelId = (tab: LowerTab) => `lower-panel-${tab}`;

function drawnLinks(staticPairs: readonly PairRecord[], mechPairs: readonly PairRecord[]): PairRecord[] {
  // A released button draws no line; a pressed one does.
  return [...staticPairs, ...mechPairs].filter((p) => p.state_a !== 'BUT0' && p.state_b !== 'BUT0');
}

function CountLabel({ text, of }: { text: string; of: 'events' | 'log' }) {
  const { state } = useDevice();
  return <>{`${text} (${state[of].length})`}</>;
}

const EVENTS_LABEL = <CountLabel text="Events" of="events" />;
const RAW_LABEL = <CountLabel text="Raw frames" of="log" />;

// The tab bar measures itself after every render it makes; with labels that
// follow the counts by themselves it renders only when the selection changes.
const LowerTabs = memo(function LowerTabs({ tab, onChange }: { tab: LowerTab; onChange: (tab: LowerTab) => void }) {
  return (
    <Tabs
      value={tab}
      onChange={(_, v: LowerTab) => onChange(v)}
      sx={{ minHeight: TAB_HEIGHT, '& .MuiTab-root': { minHeight: TAB_HEIGHT, py: 0 } }}
    >
      <Tab value="events" label={EVENTS_LABEL} id={tabId('events')} aria-controls={panelId('events')} />
      <Tab value="raw" label={RAW_LABEL} id={tabId('raw')} aria-controls={panelId('raw')} />
    </Tabs>
  );
});

// The tabs and the list under them: a click on a tab draws only this card.
const LowerCard = memo(function LowerCard({ onSave }: { onSave: () => void }) {
  const { state } = useDevice();
  const [tab, setTab] = useState<LowerTab>('events');
  // The tab bar follows the click at once; the list under it is drawn after,
  // in a render that leaves the page responsive.
  const shownTab = useDeferredValue(tab);
  return (
    <>
      <LowerTabs tab={tab} onChange={setTab} />
      <Divider />
      {/* Both panels stand, so each tab's aria-controls names an element;
          only the shown one holds its list. */}
      {LOWER_TABS.map((t) => (
        <Box
          key={t}
          role="tabpanel"
          id={panelId(t)}
          aria-labelledby={tabId(t)}
          hidden={t !== shownTab}
          sx={{ flexGrow: 1, minHeight: 0 }}
        >
          {t !== shownTab ? null : t === 'events' ? (
            <EventList events={state.events} autoScroll={state.autoScroll} />
          ) : (
            <RawFramesPanel onSave={onSave} />
          )}
        </Box>
      ))}
    </>
  );
});

export function App() {
  const { state, actions, pinStates } = useDevice();
  const updater = useAppUpdater({ notify: actions.notify });

  // One identity for the page's lifetime, so the menu bar is not drawn again
  // for every frame; it saves the log of the latest render.
  const logRef = useRef(state.log);
  logRef.current = state.log;
  const saveLog = useCallback(() => {
    void exportLog(logRef.current, actions);
  }, [actions]);
  const links = useMemo(() => drawnLinks(state.lastStatic, state.lastMech), [state.lastStatic, state.lastMech]);

  const notice = state.snackbar;
  const severity = notice?.severity ?? 'info';

  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', height: '100vh' }}>
      <MenuBar onSaveLog={saveLog} onClearLog={actions.clearLog} onCheckUpdates={updater.checkNow} />
      <UpdateDialog updater={updater} productName={PRODUCT_NAME} />
      <ConnectionToolbar />
      <Box
        sx={{
          flexGrow: 1,
          minHeight: 0,
          display: 'grid',
          gridTemplateColumns: 'minmax(260px, 300px) 1fr',
          // Equal rows, except that the upper one never gets less than its
          // card's least height (the window's smaller sizes).
          gridTemplateRows: 'minmax(min-content, 1fr) minmax(0, 1fr)',
          gap: 1,
          p: 1,
          position: 'relative',
        }}
      >
        {/* Sized by the grid alone: the panel's content, taller than many a
            window, would otherwise push the rows' least heights apart. */}
        <Box sx={{ gridColumn: 1, gridRow: '1 / span 2', minHeight: 0, contain: 'size' }}>
          <CommandPanel />
        </Box>
        <Card
          variant="outlined"
          sx={{ gridColumn: 2, gridRow: 1, display: 'flex', flexDirection: 'column', minHeight: 0, containerType: 'inline-size' }}
        >
          <Box sx={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', gap: 1, px: 1.5, pt: 1 }}>
            <Typography variant="subtitle2">DB25 connector</Typography>
            {/* Beside the caption, wrapping within its room; below it only
                when not even its widest entry fits beside. */}
            <Box sx={{ flex: '1 1 0' }}>
              <PinLegend />
            </Box>
          </Box>
          {/* The picture and the table start at their least heights, which
              is what the card asks of the grid; the picture takes the height
              that is over until it has its own size, the table the rest. */}
          <Box
            data-testid="connector-row"
            sx={{
              flex: `1000 1 ${PICTURE_MIN_HEIGHT + 2 * PICTURE_ROW_PADDING.y}px`,
              minHeight: PICTURE_MIN_HEIGHT + 2 * PICTURE_ROW_PADDING.y,
              maxHeight: PICTURE_ROW_MAX_HEIGHT,
              px: `${PICTURE_ROW_PADDING.x}px`,
              py: `${PICTURE_ROW_PADDING.y}px`,
            }}
          >
            {/* The picture is given its row's whole box and draws itself as
                large as fits in it. Its size worked out from the row's in
                container units was left stale by WebKitGTK when a resize
                changed the row's height, and the picture ran out of its row.
                Size containment: the picture's own height never sizes the
                row. */}
            <Box sx={{ height: '100%', maxWidth: PICTURE_MAX_WIDTH, mx: 'auto', contain: 'size' }}>
              <Db25Connector states={pinStates} links={links} />
            </Box>
          </Box>
          <Divider />
          <Box sx={{ flex: `1 1 ${RESULTS_MIN_HEIGHT}px`, minHeight: RESULTS_MIN_HEIGHT }}>
            <ResultsTable staticPairs={state.lastStatic} mechPairs={state.lastMech} touchPins={state.lastCap} />
          </Box>
        </Card>
        <Card variant="outlined" sx={{ gridColumn: 2, gridRow: 2, display: 'flex', flexDirection: 'column', minHeight: 0 }}>
          <LowerCard onSave={saveLog} />
        </Card>
        <Snackbar
          key={notice?.id}
          open={notice !== null}
          anchorOrigin={{ vertical: 'top', horizontal: 'right' }}
          sx={NOTICE_SX}
          autoHideDuration={severity === 'error' ? 8000 : 4000}
          onClose={() => actions.dismissSnackbar()}
        >
          <Alert
            variant="filled"
            severity={severity}
            onClose={() => actions.dismissSnackbar()}
            sx={{ maxWidth: 520 }}
            data-testid="notice"
          >
            {notice?.message}
          </Alert>
        </Snackbar>
      </Box>
      <SerialAccessDialog
        open={state.serialAccess !== null}
        path={state.serialAccess?.path ?? null}
        canFix={state.serialAccess?.canFix ?? false}
        busy={state.serialAccess?.busy ?? false}
        error={state.serialAccess?.error ?? null}
        onFix={actions.fixSerialAccess}
        onClose={actions.dismissSerialAccess}
      />
      <FirmwareDialog />
    </Box>
  );
}
