// The left column: one button per tester command in titled sections, the
// configuration sliders, the capacitive pin choice and the stop button.
import { memo, type ReactNode } from 'react';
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

// Drawn again only when what it shows changes, not for every frame that
// reaches the store.
const CommandPanelBody = memo(function CommandPanelBody({ config, capPins, busy, connected, actions }: BodyProps) {
  const locked = !connected || busy;
  const chosen = capPins.flatMap((on, i) => (on ? [i] : []));
  const { run } = actions;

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
          <Section title="Link">
            <Button
              variant="outlined"
              color="primary"
              startIcon={<NetworkPingIcon />}
              disabled={locked}
              onClick={() =>
                run('Ping', async () => {
                  const v = await api.ping();
                  actions.notify(`Pong: firmware ${formatVersion(v)}`, 'success');
                })
              }
            >
              Ping (ID)
            </Button>
          </Section>

          <Section title="Configuration (CFG)">
            <Box sx={{ px: 1 }}>
              <Typography variant="caption" id="sensitivity-label">
                Sensitivity: {config.sensitivity}
              </Typography>
              <Slider
                size="small"
                min={0}
                max={128}
                step={1}
                value={config.sensitivity}
                valueLabelDisplay="auto"
                aria-labelledby="sensitivity-label"
                sx={{ mt: SLIDER_LABEL_ROOM }}
                onChange={(_, v) => actions.setConfig({ sensitivity: v as number })}
              />
              <Typography variant="caption" id="buzzer-label">
                Buzzer: {config.buzzer} %
              </Typography>
              <Slider
                size="small"
                min={0}
                max={100}
                step={1}
                value={config.buzzer}
                valueLabelDisplay="auto"
                aria-labelledby="buzzer-label"
                sx={{ mt: SLIDER_LABEL_ROOM }}
                onChange={(_, v) => actions.setConfig({ buzzer: v as number })}
              />
            </Box>
            <Button
              variant="outlined"
              color="primary"
              startIcon={<TuneIcon />}
              disabled={locked}
              onClick={() => run('Send config', () => api.setConfig(config.sensitivity, config.buzzer))}
            >
              Send config
            </Button>
          </Section>

          <Section title="Keypad presence">
            <Button
              variant="outlined"
              color="primary"
              startIcon={<LoginIcon />}
              disabled={locked}
              onClick={() => run('DETECT_INSERT', () => api.detectInsert())}
            >
              Detect insert
            </Button>
            <Button
              variant="outlined"
              color="primary"
              startIcon={<LogoutIcon />}
              disabled={locked}
              onClick={() => run('DETECT_REMOVE', () => api.detectRemove())}
            >
              Detect remove
            </Button>
          </Section>

          <Section title="Measurements">
            <Button
              variant="contained"
              color="primary"
              startIcon={<RadarIcon />}
              disabled={locked}
              onClick={() =>
                run('MES_STATIC', () => {
                  actions.clearResults();
                  return api.mesStatic();
                })
              }
            >
              Static scan
            </Button>
            <Button
              variant="contained"
              color="secondary"
              startIcon={<KeyboardIcon />}
              disabled={locked}
              onClick={() => run('MES_BUTTON_MECH', () => api.mesButtonMech())}
            >
              Mechanical buttons
            </Button>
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
            <Tooltip title={chosen.length === 0 ? 'Select at least one pin' : ''}>
              <Box component="span" sx={{ display: 'block' }}>
                <Button
                  fullWidth
                  variant="contained"
                  color="secondary"
                  startIcon={<TouchAppIcon />}
                  disabled={locked || chosen.length === 0}
                  onClick={() => run('MES_BUTTON_CAP', () => api.mesButtonCap(chosen))}
                >
                  Capacitive buttons
                </Button>
              </Box>
            </Tooltip>
          </Section>

          <Section title="Signals">
            <Box sx={{ display: 'flex', gap: 1 }}>
              <Button
                fullWidth
                variant="outlined"
                color="error"
                startIcon={<ErrorIcon />}
                disabled={locked}
                onClick={() => run('BUZ_ER', () => api.buzErr())}
              >
                Error
              </Button>
              <Button
                fullWidth
                variant="outlined"
                color="success"
                startIcon={<CheckCircleIcon />}
                disabled={locked}
                onClick={() => run('BUZ_OK', () => api.buzOk())}
              >
                OK
              </Button>
            </Box>
          </Section>
        </Stack>
      </Box>

      <Stack spacing={2} sx={{ flexShrink: 0, px: '12px', pt: 2, pb: '12px' }}>
        <Divider />

        <Button
          variant="contained"
          color="warning"
          startIcon={<StopIcon />}
          disabled={!connected}
          onClick={() => run('IDLE', () => api.idle())}
        >
          Stop (IDLE)
        </Button>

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
