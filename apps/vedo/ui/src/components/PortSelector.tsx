// The port choice, the refresh button and the Connect/Disconnect button.
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import FormControl from '@mui/material/FormControl';
import IconButton from '@mui/material/IconButton';
import InputLabel from '@mui/material/InputLabel';
import MenuItem from '@mui/material/MenuItem';
import Select from '@mui/material/Select';
import Tooltip from '@mui/material/Tooltip';
import RefreshIcon from '@mui/icons-material/Refresh';
import UsbIcon from '@mui/icons-material/Usb';
import UsbOffIcon from '@mui/icons-material/UsbOff';
import type { MouseEvent } from 'react';
import { portLabel } from '../format';
import { AUTO_PORT } from '../store/reducer';
import type { ConnectionState, PortInfo } from '../types';

export interface PortSelectorProps {
  ports: readonly PortInfo[];
  value: string;
  connection: ConnectionState;
  onChange: (value: string) => void;
  onRefresh: () => void;
  onConnect: () => void;
  onDisconnect: () => void;
}

// Connecting turns the button into "Disconnect" in the same place (and
// disconnecting back), often before a double-click's second click lands: a
// click that the platform counts as the second or later of a multi-click
// would undo the first. A deliberate new click, or the keyboard (whose
// clicks count 0), still acts.
function singleClick(action: () => void) {
  return (e: MouseEvent) => {
    if (e.detail > 1) return;
    action();
  };
}

export function PortSelector({ ports, value, connection, onChange, onRefresh, onConnect, onDisconnect }: PortSelectorProps) {
  const connected = connection.state === 'connected';
  const connecting = connection.state === 'connecting';
  const locked = connected || connecting;
  // A selected path that the list no longer holds stays selected; the field
  // then shows no text rather than dropping the choice.
  const known = value === AUTO_PORT || ports.some((p) => p.path === value);

  return (
    <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
      <FormControl size="small" sx={{ minWidth: 260 }} disabled={locked}>
        <InputLabel id="port-label">Port</InputLabel>
        <Select
          labelId="port-label"
          id="port-select"
          label="Port"
          value={value}
          renderValue={known ? undefined : () => ''}
          onChange={(e) => onChange(String(e.target.value))}
        >
          <MenuItem value={AUTO_PORT}>Auto-detect KX71R</MenuItem>
          {ports.map((p) => (
            <MenuItem key={p.path} value={p.path} sx={{ fontWeight: p.is_kx71r ? 600 : 400 }}>
              {portLabel(p)}
            </MenuItem>
          ))}
          {!known && <MenuItem value={value} sx={{ display: 'none' }} />}
        </Select>
      </FormControl>
      <Tooltip title="Refresh port list">
        <span>
          <IconButton size="small" onClick={onRefresh} disabled={locked} aria-label="Refresh port list">
            <RefreshIcon fontSize="small" />
          </IconButton>
        </span>
      </Tooltip>
      {connected ? (
        <Button size="small" variant="outlined" color="warning" startIcon={<UsbOffIcon />} onClick={singleClick(onDisconnect)}>
          Disconnect
        </Button>
      ) : (
        <Button
          size="small"
          variant="contained"
          color="primary"
          startIcon={<UsbIcon />}
          onClick={singleClick(onConnect)}
          disabled={connecting}
        >
          {connecting ? 'Connecting…' : 'Connect'}
        </Button>
      )}
    </Box>
  );
}
