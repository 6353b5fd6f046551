// The left column: one button per tester command in titled sections, the
// configuration sliders, the capacitive pin choice and the stop button.
import { Fragment, memo, type ReactElement, type ReactNode } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Chip from '@mui/material/Chip';
import Divider from '@mui/material/Divider';
import Paper from '@mui/material/Paper';
import Slider from '@mui/material/Slider';
import Stack from '@mui/material/Stack';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import CableIcon from '@mui/icons-material/Cable';
import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import ErrorIcon from '@mui/icons-material/Error';
import KeyboardIcon from '@mui/icons-material/Keyboard';
import LoginIcon from '@mui/icons-material/Login';
import LogoutIcon from '@mui/icons-material/Logout';
import NetworkPingIcon from '@mui/icons-material/NetworkPing';
import RadarIcon from '@mui/icons-material/Radar';
import StopIcon from '@mui/icons-material/Stop';
import TouchAppIcon from '@mui/icons-material/TouchApp';
import TuneIcon from '@mui/icons-material/Tune';
import { formatVersion } from '../format';
import { PIN_COUNT } from '../pins';
import { api } from '../store/api';
import { useDevice, type DeviceActions } from '../store/DeviceProvider';
import type { Config } from '../store/reducer';

export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Box component="section" aria-label={title}>
      <Typography variant="overline" color="text.secondary" sx={{ display: 'block', lineHeight: 1.5 }}>
        {title}
      </Typography>
      <Stack spacing={1} sx={{ mt: '4px' }}>
        {children}
      </Stack>
    </Box>
  );
}

export function CommandPanel() {
  const { state, actions, connected } = useDevice();
  return (
    <CommandPanelBody config={state.config} capPins={state.capPins} busy={state.busy} connected={connected} actions={actions} />
  );
}

interface BodyProps {
  config: Config;
  capPins: boolean[];
  busy: boolean;
  connected: boolean;
  actions: DeviceActions;
}

// A slider's value label rises this far above its rail, over the caption
// line; the rail stands that much lower so that the label covers no text,
// at whatever value it stands.
const SLIDER_LABEL_ROOM = '24px';

/** What a command's button reads from the panel when it is pressed. */
interface CommandContext {
  config: Config;
  chosen: number[];
  actions: DeviceActions;
}

interface CommandButtonEntry {
  text: string;
  /** The name its failure is reported under. */
  name: string;
  icon: ReactElement;
  variant: 'outlined' | 'contained';
  color: 'primary' | 'secondary' | 'error' | 'success' | 'warning';
  send: (context: CommandContext) => Promise<unknown>;
  /** Stop interrupts a running command, so only the connection locks it. */
  whileBusy?: true;
  /** Why it cannot be sent whatever the lock, as its tooltip; null when it can. */
  blockedBy?: (context: CommandContext) => string | null;
}

interface SliderEntry {
  key: keyof Config;
  caption: string;
  unit?: string;
  max: number;
}

type SectionItem = CommandButtonEntry | 'sliders' | 'capPins';

interface SectionEntry {
  title: string;
  /** The buttons stand side by side, sharing the width. */
  row?: true;
  items: SectionItem[];
}

const SLIDERS: SliderEntry[] = [
  { key: 'sensitivity', caption: 'Sensitivity: ', max: 128 },
  { key: 'buzzer', caption: 'Buzzer: ', unit: ' %', max: 100 },
];

const SECTIONS: SectionEntry[] = [
  {
    title: 'Link',
    items: [
      {
        text: 'Ping (ID)',
        name: 'Ping',
        icon: <NetworkPingIcon />,
        variant: 'outlined',
        color: 'primary',
        send: async ({ actions }) => {
          const v = await api.ping();
          actions.notify(`Pong: firmware ${formatVersion(v)}`, 'success');
        },
      },
    ],
  },
  {
    title: 'Configuration (CFG)',
    items: [
      'sliders',
      {
        text: 'Send config',
        name: 'Send config',
        icon: <TuneIcon />,
        variant: 'outlined',
        color: 'primary',
        send: ({ config }) => api.setConfig(config.sensitivity, config.buzzer),
      },
    ],
  },
  {
    title: 'Keypad presence',
    items: [
      {
        text: 'Detect insert',
        name: 'DETECT_INSERT',
        icon: <LoginIcon />,
        variant: 'outlined',
        color: 'primary',
        send: () => api.detectInsert(),
      },
      {
        text: 'Detect remove',
        name: 'DETECT_REMOVE',
        icon: <LogoutIcon />,
        variant: 'outlined',
        color: 'primary',
        send: () => api.detectRemove(),
      },
    ],
  },
  {
    title: 'Measurements',
    items: [
      {
        text: 'Static scan',
        name: 'MES_STATIC',
        icon: <RadarIcon />,
        variant: 'contained',
        color: 'primary',
        send: ({ actions }) => {
          actions.clearResults();
          return api.mesStatic();
        },
      },
      {
        text: 'Mechanical buttons',
        name: 'MES_BUTTON_MECH',
        icon: <KeyboardIcon />,
        variant: 'contained',
        color: 'secondary',
        send: () => api.mesButtonMech(),
      },
      'capPins',
      {
        text: 'Capacitive buttons',
        name: 'MES_BUTTON_CAP',
        icon: <TouchAppIcon />,
        variant: 'contained',
        color: 'secondary',
        send: ({ chosen }) => api.mesButtonCap(chosen),
        blockedBy: ({ chosen }) => (chosen.length === 0 ? 'Select at least one pin' : null),
      },
    ],
  },
  {
    title: 'Signals',
    row: true,
    items: [
      {
        text: 'Error',
        name: 'BUZ_ER',
        icon: <ErrorIcon />,
        variant: 'outlined',
        color: 'error',
        send: () => api.buzErr(),
      },
      {
        text: 'OK',
        name: 'BUZ_OK',
        icon: <CheckCircleIcon />,
        variant: 'outlined',
        color: 'success',
        send: () => api.buzOk(),
      },
    ],
  },
];

const STOP: CommandButtonEntry = {
  text: 'Stop (IDLE)',
  name: 'IDLE',
  icon: <StopIcon />,
  variant: 'contained',
  color: 'warning',
  send: () => api.idle(),
  whileBusy: true,
};

interface CommandButtonProps {
  button: CommandButtonEntry;
  context: CommandContext;
  connected: boolean;
  busy: boolean;
  fullWidth?: boolean;
}

function CommandButton({ button: entry, context, connected, busy, fullWidth }: CommandButtonProps) {
  const locked = !connected || (busy && !entry.whileBusy);
  const blocked = entry.blockedBy?.(context) ?? null;
  const button = (
    <Button
      fullWidth={fullWidth || entry.blockedBy !== undefined}
      variant={entry.variant}
      color={entry.color}
      startIcon={entry.icon}
      disabled={locked || blocked !== null}
      onClick={() => context.actions.run(entry.name, () => entry.send(context))}
    >
      {entry.text}
    </Button>
  );
  if (!entry.blockedBy) return button;
  // A disabled button takes no pointer events; the span carries the tooltip.
  return (
    <Tooltip title={blocked ?? ''}>
      <Box component="span" sx={{ display: 'block' }}>
        {button}
      </Box>
    </Tooltip>
  );
}

function ConfigSliders({ config, actions }: { config: Config; actions: DeviceActions }) {
  return (
    <Box sx={{ px: 1 }}>
      {SLIDERS.map((slider) => (
        <Fragment key={slider.key}>
          <Typography variant="caption" id={`${slider.key}-label`}>
            {slider.caption}
            {config[slider.key]}
            {slider.unit}
          </Typography>
          <Slider
            size="small"
            min={0}
            max={slider.max}
            step={1}
            value={config[slider.key]}
            valueLabelDisplay="auto"
            aria-labelledby={`${slider.key}-label`}
            sx={{ mt: SLIDER_LABEL_ROOM }}
            onChange={(_, v) => actions.setConfig({ [slider.key]: v as number })}
          />
        </Fragment>
      ))}
    </Box>
  );
}

function CapPinChoice({ capPins, chosen, actions }: { capPins: boolean[]; chosen: number[]; actions: DeviceActions }) {
  return (
    <Box data-testid="cap-pins">
      <Box sx={{ display: 'flex', alignItems: 'center' }}>
        <Typography variant="caption" color="text.secondary" sx={{ flexGrow: 1 }}>
          Capacitive pins ({chosen.length})
        </Typography>
        <Button size="small" variant="text" onClick={() => actions.setCapPins(Array(PIN_COUNT).fill(true))}>
          all
        </Button>
        <Button size="small" variant="text" onClick={() => actions.setCapPins(Array(PIN_COUNT).fill(false))}>
          none
        </Button>
      </Box>
      <Box sx={{ display: 'flex', flexWrap: 'wrap', gap: '4px', mt: '4px' }}>
        {capPins.map((on, i) => (
          <Chip
            key={i}
            size="small"
            label={i}
            data-cap-pin={i}
            aria-pressed={on}
            color={on ? 'secondary' : 'default'}
            variant={on ? 'filled' : 'outlined'}
            onClick={() => actions.toggleCapPin(i)}
            sx={{ minWidth: 34 }}
          />
        ))}
      </Box>
    </Box>
  );
}

// Drawn again only when what it shows changes, not for every frame that
// reaches the store.
const CommandPanelBody = memo(function CommandPanelBody({ config, capPins, busy, connected, actions }: BodyProps) {
  const chosen = capPins.flatMap((on, i) => (on ? [i] : []));
  const context: CommandContext = { config, chosen, actions };
  const item = (entry: SectionItem, fullWidth?: true) => {
    if (entry === 'sliders') return <ConfigSliders key={entry} config={config} actions={actions} />;
    if (entry === 'capPins') return <CapPinChoice key={entry} capPins={capPins} chosen={chosen} actions={actions} />;
    return (
      <CommandButton
        key={entry.text}
        button={entry}
        context={context}
        connected={connected}
        busy={busy}
        fullWidth={fullWidth}
      />
    );
  };

  return (
    <Paper
      variant="outlined"
      data-testid="command-panel"
      sx={{ height: '100%', boxSizing: 'border-box', display: 'flex', flexDirection: 'column', overflow: 'hidden' }}
    >
      {/* The commands scroll when the window is too short for them; the stop
          button and the hint below them stay in view, since the stop button
          is what interrupts a tester that hangs. */}
      <Box sx={{ flex: '0 1 auto', minHeight: 0, overflowY: 'auto', overflowX: 'hidden', p: '12px', pb: 0 }}>
        <Stack spacing={2}>
          {SECTIONS.map((section) => (
            <Section key={section.title} title={section.title}>
              {section.row ? (
                <Box sx={{ display: 'flex', gap: 1 }}>{section.items.map((entry) => item(entry, true))}</Box>
              ) : (
                section.items.map((entry) => item(entry))
              )}
            </Section>
          ))}
        </Stack>
      </Box>

      <Stack spacing={2} sx={{ flexShrink: 0, px: '12px', pt: 2, pb: '12px' }}>
        <Divider />

        <CommandButton button={STOP} context={context} connected={connected} busy={busy} />

        {!connected && (
          <Typography
            variant="caption"
            color="text.secondary"
            sx={{ display: 'flex', alignItems: 'center', gap: '4px' }}
          >
            <CableIcon sx={{ fontSize: 'inherit' }} /> Connect a device to enable commands.
          </Typography>
        )}
      </Stack>
    </Paper>
  );
});
