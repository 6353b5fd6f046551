// The bar under the menu: the port selector on the left, the connection's
// chips on the right.
import { memo } from 'react';
import Box from '@mui/material/Box';
import Chip from '@mui/material/Chip';
import Toolbar from '@mui/material/Toolbar';
import MemoryIcon from '@mui/icons-material/Memory';
import { formatVersion } from '../format';
import { useDevice, type DeviceActions } from '../store/DeviceProvider';
import type { ConnectionState, PortInfo } from '../types';
import { PortSelector } from './PortSelector';

function ConnectionChips({ connection }: { connection: ConnectionState }) {
  switch (connection.state) {
    case 'connected': {
      const { info } = connection;
      return (
        <>
          <Chip
            size="small"
            color="success"
            icon={<MemoryIcon />}
            label={`KX71R ${formatVersion(info.firmware)}`}
          />
          <Chip size="small" variant="outlined" label={info.port} />
          {info.serial_number ? <Chip size="small" variant="outlined" label={info.serial_number} /> : null}
        </>
      );
    }
    case 'connecting':
      return <Chip size="small" variant="outlined" color="info" label="Connecting…" />;
    default:
      return <Chip size="small" variant="outlined" label="Disconnected" />;
  }
}

export function ConnectionToolbar() {
  const { state, actions } = useDevice();
  return (
    <ToolbarBody ports={state.ports} selectedPort={state.selectedPort} connection={state.connection} actions={actions} />
  );
}

interface BodyProps {
  ports: PortInfo[];
  selectedPort: string;
  connection: ConnectionState;
  actions: DeviceActions;
}

const ToolbarBody = memo(function ToolbarBody({ ports, selectedPort, connection, actions }: BodyProps) {
  return (
    <Toolbar
      variant="dense"
      data-testid="connection-toolbar"
      sx={{
        gap: 2,
        borderBottom: 1,
        borderColor: 'divider',
        bgcolor: 'background.paper',
      }}
    >
      <PortSelector
        ports={ports}
        value={selectedPort}
        connection={connection}
        onChange={actions.selectPort}
        onRefresh={actions.refreshPorts}
        onConnect={actions.connect}
        onDisconnect={actions.disconnect}
      />
      <Box sx={{ flexGrow: 1 }} />
      <Box data-testid="connection-chips" sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <ConnectionChips connection={connection} />
      </Box>
    </Toolbar>
  );
});
