// The menu bar: File and Help menus and the theme switch.
import { memo, useState, type MouseEvent } from 'react';
import AppBar from '@mui/material/AppBar';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Divider from '@mui/material/Divider';
import IconButton from '@mui/material/IconButton';
import Menu from '@mui/material/Menu';
import MenuItem from '@mui/material/MenuItem';
import Toolbar from '@mui/material/Toolbar';
import Tooltip from '@mui/material/Tooltip';
import Brightness4Icon from '@mui/icons-material/Brightness4';
import Brightness7Icon from '@mui/icons-material/Brightness7';
import { MAKER_URL } from '../constants';
import { closeWindow } from '../shell';
import { errorText } from '../store/api';
import { useDevice, type DeviceActions } from '../store/DeviceProvider';
import { useTheme, type ThemeMode } from '../theme';
import { AboutDialog } from './AboutDialog';

export interface MenuBarProps {
  onSaveLog: () => void;
  onClearLog: () => void;
  onCheckUpdates: () => void;
}

const MENU_BUTTON_SX = { textTransform: 'none', minWidth: 0, px: 1.5 } as const;
const ENTRY_SX = { fontSize: '0.875rem' } as const;
const ICON_SX = { pointerEvents: 'none' } as const;

// What a screen reader needs of a button that opens a menu: that it does, whether
// it is open, and, while it is, which element the menu is (it exists only then).
function menuButtonAria(buttonId: string, menuId: string, open: boolean) {
  return {
    id: buttonId,
    'aria-haspopup': 'menu',
    'aria-expanded': open,
    'aria-controls': open ? menuId : undefined,
  } as const;
}

export function MenuBar(props: MenuBarProps) {
  const { mode, toggleTheme } = useTheme();
  const { actions, connected } = useDevice();
  return <MenuBarBody {...props} mode={mode} toggleTheme={toggleTheme} actions={actions} connected={connected} />;
}

interface BodyProps extends MenuBarProps {
  mode: ThemeMode;
  toggleTheme: () => void;
  actions: DeviceActions;
  connected: boolean;
}

const MenuBarBody = memo(function MenuBarBody({
  onSaveLog,
  onClearLog,
  onCheckUpdates,
  mode,
  toggleTheme,
  actions,
  connected,
}: BodyProps) {
  const [fileAnchor, setFileAnchor] = useState<HTMLElement | null>(null);
  const [helpAnchor, setHelpAnchor] = useState<HTMLElement | null>(null);
  const [aboutOpen, setAboutOpen] = useState(false);

  const closeMenus = () => {
    setFileAnchor(null);
    setHelpAnchor(null);
  };
  const choose = (effect: () => void) => () => {
    closeMenus();
    effect();
  };

  const quit = () => {
    closeWindow().catch((e: unknown) => actions.notify(`Could not close the window: ${errorText(e)}`, 'error'));
  };
  const onlineHelp = () => actions.openUrl(MAKER_URL);

  return (
    <AppBar position="static" color="default" elevation={0} sx={{ borderBottom: 1, borderColor: 'divider' }}>
      <Toolbar variant="dense" sx={{ minHeight: 32, gap: 1 }}>
        <Button
          size="small"
          color="inherit"
          sx={MENU_BUTTON_SX}
          {...menuButtonAria('file-menu-button', 'file-menu', fileAnchor !== null)}
          onClick={(e: MouseEvent<HTMLElement>) => setFileAnchor(e.currentTarget)}
        >
          File
        </Button>
        <Menu
          anchorEl={fileAnchor}
          open={fileAnchor !== null}
          onClose={closeMenus}
          slotProps={{ list: { id: 'file-menu', 'aria-labelledby': 'file-menu-button' } }}
        >
          <MenuItem sx={ENTRY_SX} onClick={choose(onSaveLog)}>
            Save log…
          </MenuItem>
          <MenuItem sx={ENTRY_SX} onClick={choose(onClearLog)}>
            Clear log
          </MenuItem>
          <Divider />
          <MenuItem sx={ENTRY_SX} onClick={choose(quit)}>
            Quit
          </MenuItem>
        </Menu>
        <Button
          size="small"
          color="inherit"
          sx={MENU_BUTTON_SX}
          {...menuButtonAria('help-menu-button', 'help-menu', helpAnchor !== null)}
          onClick={(e: MouseEvent<HTMLElement>) => setHelpAnchor(e.currentTarget)}
        >
          Help
        </Button>
        <Menu
          anchorEl={helpAnchor}
          open={helpAnchor !== null}
          onClose={closeMenus}
          slotProps={{ list: { id: 'help-menu', 'aria-labelledby': 'help-menu-button' } }}
        >
          <MenuItem sx={ENTRY_SX} onClick={choose(onlineHelp)}>
            Online help
          </MenuItem>
          <MenuItem sx={ENTRY_SX} onClick={choose(onCheckUpdates)}>
            Check for updates…
          </MenuItem>
          <MenuItem sx={ENTRY_SX} disabled={!connected} onClick={choose(actions.openFirmwareUpdate)}>
            Update device firmware…
          </MenuItem>
          <Divider />
          <MenuItem sx={ENTRY_SX} onClick={choose(() => setAboutOpen(true))}>
            About
          </MenuItem>
        </Menu>
        <Box sx={{ flexGrow: 1 }} />
        <Tooltip title={mode === 'dark' ? 'Switch to light mode' : 'Switch to dark mode'}>
          <IconButton
            size="small"
            color="inherit"
            onClick={toggleTheme}
            aria-label={mode === 'dark' ? 'Switch to light mode' : 'Switch to dark mode'}
          >
            {/* The click replaces the icon under the pointer; WebKitGTK then
                sends no leave for the button when the pointer goes, and the
                tooltip would stay. The button itself is what the pointer is on. */}
            {mode === 'dark' ? (
              <Brightness7Icon fontSize="small" sx={ICON_SX} />
            ) : (
              <Brightness4Icon fontSize="small" sx={ICON_SX} />
            )}
          </IconButton>
        </Tooltip>
      </Toolbar>
      <AboutDialog open={aboutOpen} onClose={() => setAboutOpen(false)} />
    </AppBar>
  );
});
