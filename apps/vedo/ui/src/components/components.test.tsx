import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { createTheme, ThemeProvider as MuiThemeProvider } from '@mui/material/styles';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { APP_VERSION, CONTACT_URL, MAKER_URL } from '../constants';
import { computePinStates } from '../pins';
import { DeviceProvider, useDevice, type DeviceContextValue } from '../store/DeviceProvider';
import { AUTO_PORT } from '../store/reducer';
import { FakeShell, uninstallFakeShell } from '../test/fakeShell';
import { ThemeProvider } from '../theme';
import type { PairRecord, PortInfo } from '../types';
import { CommandPanel } from './CommandPanel';
import { Db25Connector } from './Db25Connector';
import { PortSelector } from './PortSelector';

const mui = (n: ReactNode, mode: 'light' | 'dark' = 'dark') => (
  <MuiThemeProvider theme={createTheme({ palette: { mode } })}>{n}</MuiThemeProvider>
);
const pair = (a: number, sa: string, b: number, sb: string): PairRecord => ({
  pin_a: a,
  state_a: sa,
  pin_b: b,
  state_b: sb,
  vdrop_ab: 0,
  vdrop_ba: 0,
});

let shell: FakeShell;
beforeEach(() => {
  shell = new FakeShell().install();
});
afterEach(() => uninstallFakeShell());

describe('Db25Connector', () => {
  it('with no results draws 25 hollow pins with their index alone and no lines', () => {
    const { container } = render(mui(<Db25Connector states={computePinStates([])} />));
    const pins = container.querySelectorAll('[data-pin]');
    expect(pins).toHaveLength(25);
    for (const g of pins) {
      const circle = g.querySelector('circle')!;
      expect(circle.getAttribute('fill')).toBe('#121212');
      expect(circle.getAttribute('stroke-opacity')).toBe('0.5');
      const texts = g.querySelectorAll('text');
      expect(texts).toHaveLength(1);
      expect(texts[0].getAttribute('font-size')).toBe('14');
    }
    expect(container.querySelectorAll('line')).toHaveLength(0);
    expect(screen.getByRole('group', { name: 'DB25 connector' })).toBeTruthy();
  });

  it('draws filled, ring and labelled pins by state', () => {
    const states = computePinStates([], [pair(3, 'BUT1', 4, 'BUT0')], [{ pin: 9, state: 'TCH0' }]);
    states[0] = 'LED_AC';
    const { container } = render(mui(<Db25Connector states={states} />, 'light'));
    const pin = (i: number) => container.querySelector(`[data-pin="${i}"]`)!;
    expect(pin(3).querySelector('circle')!.getAttribute('fill')).toBe('#FFD354');
    expect(pin(4).querySelector('circle')!.getAttribute('fill')).toBe('none');
    const [index4, label4] = pin(4).querySelectorAll('text');
    expect([index4.getAttribute('fill'), index4.getAttribute('font-size'), label4.textContent, label4.getAttribute('fill')]).toEqual([
      'rgba(0, 0, 0, 0.87)',
      '11',
      'B',
      '#FFD354',
    ]);
    const label0 = pin(0).querySelectorAll('text')[1];
    expect([label0.textContent, label0.getAttribute('font-size'), label0.getAttribute('fill')]).toEqual(['AC', '7', '#000']);
    expect(pin(9).querySelectorAll('text')[1].getAttribute('font-size')).toBe('9');
    expect(container.querySelector('path')!.getAttribute('fill')).toBe('#f5f5f5');
  });

  it('every pin is a focusable image named as its tooltip names it', () => {
    const states = computePinStates([pair(0, 'LED_A', 5, 'LED_C'), pair(0, 'LED_A', 7, 'NOT_CONNECTED')], [pair(3, 'BUT1', 4, 'BUT0')]);
    render(mui(<Db25Connector states={states} />));
    const picture = screen.getByRole('group', { name: 'DB25 connector' });
    // An image's parts are hidden from screen readers, so the picture as a whole is no image.
    expect(screen.queryByRole('img', { name: 'DB25 connector' })).toBeNull();
    const pins = within(picture).getAllByRole('img');
    expect(pins.map((p) => p.getAttribute('aria-label'))).toEqual(states.map((s, i) => `Index ${i} · DB25 pin ${i + 1} · ${s}`));
    expect(pins.every((p) => p.getAttribute('tabindex') === '0')).toBe(true);
    expect(pins.slice(0, 8).map((p) => p.getAttribute('data-state'))).toEqual([
      'COM', 'NOT_CONNECTED', 'NOT_CONNECTED', 'BUT1', 'BUT0', 'LED_C', 'NOT_CONNECTED', 'NOT_CONNECTED',
    ]);
  });

  it('names each pin in its tooltip', async () => {
    const states = computePinStates([pair(24, 'SHORT', 23, 'SHORT')]);
    const { container } = render(mui(<Db25Connector states={states} />));
    fireEvent.mouseOver(container.querySelector('[data-pin="24"]')!);
    expect(await screen.findByText('Index 24 · DB25 pin 25 · SHORT')).toBeTruthy();
  });

  it('shows the tooltip of a pin the keyboard focuses', async () => {
    const states = computePinStates([pair(24, 'SHORT', 23, 'SHORT')]);
    const { container } = render(mui(<Db25Connector states={states} />));
    const pin = container.querySelector<SVGGElement>('[data-pin="23"]')!;
    fireEvent.keyDown(document.body, { key: 'Tab' });
    act(() => pin.focus());
    expect((await screen.findByRole('tooltip')).textContent).toBe('Index 23 · DB25 pin 24 · SHORT');
  });
});

describe('PortSelector', () => {
  const ports: PortInfo[] = [
    { path: '/dev/ttyACM0', vid: 1, pid: 2, serial_number: 'SN9', manufacturer: null, product: 'X', interface: 2, is_kx71r: true },
    { path: '/dev/ttyS0', vid: null, pid: null, serial_number: null, manufacturer: null, product: null, interface: null, is_kx71r: false },
  ];
  const props = {
    onChange: vi.fn(),
    onRefresh: vi.fn(),
    onConnect: vi.fn(),
    onDisconnect: vi.fn(),
  };

  it.each([
    ['empty list', [], ['Auto-detect KX71R']],
    ['two ports', ports, ['Auto-detect KX71R', '/dev/ttyACM0 · KX71R · SN9', '/dev/ttyS0']],
  ])('offers the auto-detect item first (%s)', (_name, list, items) => {
    render(mui(<PortSelector {...props} ports={list} value={AUTO_PORT} connection={{ state: 'disconnected' }} />));
    fireEvent.mouseDown(screen.getByRole('combobox'));
    const listbox = screen.getByRole('listbox');
    expect(within(listbox).getAllByRole('option').map((o) => o.textContent)).toEqual(items);
  });

  it('a tester port is bold, another is not; choosing one reports its path', () => {
    render(mui(<PortSelector {...props} ports={ports} value={AUTO_PORT} connection={{ state: 'disconnected' }} />));
    fireEvent.mouseDown(screen.getByRole('combobox'));
    const tester = screen.getByRole('option', { name: '/dev/ttyACM0 · KX71R · SN9' });
    expect(getComputedStyle(tester).fontWeight).toBe('600');
    expect(getComputedStyle(screen.getByRole('option', { name: '/dev/ttyS0' })).fontWeight).toBe('400');
    fireEvent.click(tester);
    expect(props.onChange).toHaveBeenCalledWith('/dev/ttyACM0');
  });

  it('a path no longer listed stays selected with no text shown', () => {
    render(mui(<PortSelector {...props} ports={ports} value="/dev/gone" connection={{ state: 'disconnected' }} />));
    expect(screen.getByRole('combobox').textContent?.replace(/\u200b/g, '')).toBe('');
  });

  it.each([
    ['disconnected', { state: 'disconnected' } as const, 'Connect', false, false],
    ['connecting', { state: 'connecting' } as const, 'Connecting…', true, true],
  ])('%s: the button reads %s', (_name, connection, label, buttonDisabled, fieldDisabled) => {
    render(mui(<PortSelector {...props} ports={[]} value={AUTO_PORT} connection={connection} />));
    expect((screen.getByRole('button', { name: label }) as HTMLButtonElement).disabled).toBe(buttonDisabled);
    expect(screen.getByRole('combobox').getAttribute('aria-disabled') === 'true').toBe(fieldDisabled);
    expect((screen.getByRole('button', { name: 'Refresh port list' }) as HTMLButtonElement).disabled).toBe(fieldDisabled);
  });

  // A click's detail is its count in a multi-click: 0 from the keyboard, 1
  // for a single click, 2 and up for the later clicks of a double or triple
  // click, which land on the button the first one turned it into.
  const connected = {
    state: 'connected',
    info: { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: null },
  } as const;
  it.each([
    ['Connect', { state: 'disconnected' } as const, 'onConnect'],
    ['Disconnect', connected, 'onDisconnect'],
  ] as const)('%s acts on a single click or the keyboard, not on a multi-click’s later clicks', (label, connection, handler) => {
    const onConnect = vi.fn();
    const onDisconnect = vi.fn();
    const handlers = { onConnect, onDisconnect };
    render(mui(<PortSelector {...props} {...handlers} ports={[]} value={AUTO_PORT} connection={connection} />));
    const button = screen.getByRole('button', { name: label });
    const acted = [0, 1, 2, 3].map((detail) => {
      handlers[handler].mockClear();
      fireEvent.click(button, { detail });
      return handlers[handler].mock.calls.length;
    });
    expect(acted).toEqual([1, 1, 0, 0]);
    expect((handler === 'onConnect' ? onDisconnect : onConnect).mock.calls.length).toBe(0);
  });
});

describe('CommandPanel', () => {
  let store: DeviceContextValue;
  function Probe() {
    store = useDevice();
    return null;
  }
  const mount = async () => {
    shell.answer('get_connection', () => ({ port: 'COM5', firmware: { major: 1, minor: 2, patch: 3 }, serial_number: null }));
    render(mui(<DeviceProvider><CommandPanel /><Probe /></DeviceProvider>));
    await act(() => new Promise((r) => setTimeout(r, 20)));
  };
  // By text: role queries compute every accessible name, which is slow on this panel.
  const button = (name: string) => screen.getByText(name, { selector: 'button' }) as HTMLButtonElement;

  it('sends the chosen capacitive pins in ascending order', async () => {
    await mount();
    for (const i of [17, 3, 24, 0]) fireEvent.click(screen.getByText(String(i), { selector: '[data-cap-pin] *' }));
    expect(screen.getByText('Capacitive pins (4)')).toBeTruthy();
    shell.answer('mes_button_cap', () => null);
    await act(async () => fireEvent.click(button('Capacitive buttons')));
    expect(shell.argsOf('mes_button_cap')).toEqual([{ pins: [0, 3, 17, 24] }]);
  });

  it('"all" sends 0 to 24; "none" disables the button with its tooltip', async () => {
    await mount();
    fireEvent.click(button('all'));
    shell.answer('mes_button_cap', () => null);
    await act(async () => fireEvent.click(button('Capacitive buttons')));
    expect(shell.argsOf('mes_button_cap')).toEqual([{ pins: Array.from({ length: 25 }, (_, i) => i) }]);
    fireEvent.click(button('none'));
    expect(screen.getByText('Capacitive pins (0)')).toBeTruthy();
    expect(button('Capacitive buttons').disabled).toBe(true);
    fireEvent.mouseOver(button('Capacitive buttons').parentElement!);
    expect(await screen.findByText('Select at least one pin')).toBeTruthy();
  });

  it('while a command runs every command but Stop is locked', async () => {
    await mount();
    let finish: () => void = () => {};
    shell.answer('mes_static', () => new Promise<null>((r) => (finish = () => r(null))));
    shell.answer('idle', () => null);
    fireEvent.click(button('Static scan'));
    await act(() => Promise.resolve());
    expect(store.state.busy).toBe(true);
    for (const name of ['Ping (ID)', 'Send config', 'Detect insert', 'Detect remove', 'Static scan', 'Mechanical buttons', 'Error', 'OK']) {
      expect(button(name).disabled, name).toBe(true);
    }
    expect(button('Stop (IDLE)').disabled).toBe(false);
    await act(async () => {
      finish();
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(button('Static scan').disabled).toBe(false);
  });

  it('a static scan clears the results before it is sent', async () => {
    await mount();
    act(() => shell.emit('device-event', { kind: 'button_mech', payload: { pairs: [pair(1, 'BUT1', 2, 'BUT1')] } }));
    await act(() => new Promise((r) => setTimeout(r, 120)));
    expect(store.state.events).toHaveLength(1);
    shell.answer('mes_static', () => Promise.reject('device is not connected'));
    await act(async () => fireEvent.click(button('Static scan')));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(store.state.lastMech).toEqual([]);
    expect(store.state.events).toEqual([]);
    expect(store.state.snackbar).toMatchObject({ message: 'MES_STATIC: device is not connected' });
  });

  it('ping shows the firmware of its answer; sliders moved while connected are sent by Send config', async () => {
    await mount();
    shell.answer('ping', () => ({ major: 1, minor: 2, patch: 3 }));
    await act(async () => fireEvent.click(button('Ping (ID)')));
    expect(store.state.snackbar).toMatchObject({ message: 'Pong: firmware V1.2.3', severity: 'success' });
    act(() => store.actions.setConfig({ sensitivity: 128 }));
    act(() => store.actions.setConfig({ buzzer: 0 }));
    expect(screen.getByText('Sensitivity: 128')).toBeTruthy();
    expect(screen.getByText('Buzzer: 0 %')).toBeTruthy();
    shell.answer('set_config', () => null);
    await act(async () => fireEvent.click(button('Send config')));
    expect(shell.argsOf('set_config')).toEqual([{ sensitivity: 128, buzzer: 0 }]);
  });
});

describe('App', () => {
  let store: DeviceContextValue;
  function Probe() {
    store = useDevice();
    return null;
  }
  const mount = async () => {
    render(
      <ThemeProvider>
        {mui(
          <DeviceProvider>
            <App />
            <Probe />
          </DeviceProvider>,
        )}
      </ThemeProvider>,
    );
    await act(() => new Promise((r) => setTimeout(r, 20)));
  };

  it('draws lines for static and pressed pairs, none for released ones, but lists them all', async () => {
    await mount();
    act(() => {
      shell.emit('device-event', { kind: 'static_measure', payload: { pairs: [pair(0, 'LED_A', 5, 'LED_C')] } });
      shell.emit('device-event', {
        kind: 'button_mech',
        payload: { pairs: [pair(3, 'COM', 4, 'BUT1'), pair(3, 'COM', 9, 'BUT0')] },
      });
    });
    await act(() => new Promise((r) => setTimeout(r, 120)));
    const links = Array.from(document.querySelectorAll('line')).map((l) => l.getAttribute('data-link'));
    expect(links).toEqual(['0-5', '3-4']);
    expect(document.querySelectorAll('[data-testid="results-table"] tbody tr')).toHaveLength(3);
    expect(screen.getByRole('tab', { name: 'Events (2)' })).toBeTruthy();
  });

  it('a notice hides after 4 s, an error after 8 s, and a new notice restarts the time', async () => {
    await mount();
    vi.useFakeTimers();
    try {
      act(() => store.actions.notify('hello', 'success'));
      act(() => vi.advanceTimersByTime(3900));
      expect(store.state.snackbar).not.toBeNull();
      act(() => vi.advanceTimersByTime(200));
      expect(store.state.snackbar).toBeNull();

      act(() => store.actions.notify('bad', 'error'));
      act(() => vi.advanceTimersByTime(7000));
      expect(store.state.snackbar).toMatchObject({ message: 'bad' });
      act(() => store.actions.notify('next', 'warning'));
      act(() => vi.advanceTimersByTime(3900));
      expect(store.state.snackbar).toMatchObject({ message: 'next' });
      act(() => vi.advanceTimersByTime(200));
      expect(store.state.snackbar).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['File', 'Save log…'],
    ['Help', 'About'],
  ])('the %s button says it opens a menu and points to it while open', async (name, entry) => {
    await mount();
    const button = screen.getByRole('button', { name });
    expect([button.getAttribute('aria-haspopup'), button.getAttribute('aria-expanded'), button.getAttribute('aria-controls')]).toEqual([
      'menu',
      'false',
      null,
    ]);
    fireEvent.click(button);
    const menu = screen.getByRole('menu');
    expect(button.getAttribute('aria-expanded')).toBe('true');
    expect(menu.id).not.toBe('');
    expect(button.getAttribute('aria-controls')).toBe(menu.id);
    expect(menu.getAttribute('aria-labelledby')).toBe(button.id);
    expect(within(menu).getByRole('menuitem', { name: entry })).toBeTruthy();
    fireEvent.keyDown(menu, { key: 'Escape' });
    expect(button.getAttribute('aria-expanded')).toBe('false');
    expect(button.getAttribute('aria-controls')).toBeNull();
  });

  it('each lower tab points to its panel, and the panel names its tab', async () => {
    await mount();
    const panelOf = (tab: HTMLElement) => {
      const panel = document.getElementById(tab.getAttribute('aria-controls') ?? '');
      expect(panel?.getAttribute('role')).toBe('tabpanel');
      expect(panel!.getAttribute('aria-labelledby')).toBe(tab.id);
      return panel!;
    };
    const events = screen.getByRole('tab', { name: /^Events/ });
    const raw = screen.getByRole('tab', { name: /^Raw frames/ });
    expect(events.id).not.toBe(raw.id);
    expect([panelOf(events).hidden, panelOf(raw).hidden]).toEqual([false, true]);
    expect(within(panelOf(events)).getByTestId('event-list')).toBeTruthy();
    fireEvent.click(raw);
    await waitFor(() => expect([panelOf(events).hidden, panelOf(raw).hidden]).toEqual([true, false]));
    expect(within(panelOf(raw)).getByTestId('raw-frame-list')).toBeTruthy();
  });

  it('File ▸ Quit reports a window that cannot close', async () => {
    shell.answer('window|close', () => Promise.reject('not allowed'));
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'File' }));
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: 'Quit' })));
    expect(store.state.snackbar).toMatchObject({ message: 'Could not close the window: not allowed', severity: 'error' });
  });

  // Each way to the maker's pages, from a mounted App to the click on it.
  const openers: [string, string, () => Promise<void>][] = [
    [
      'Help ▸ Online help',
      MAKER_URL,
      async () => {
        fireEvent.click(screen.getByRole('button', { name: 'Help' }));
        fireEvent.click(screen.getByRole('menuitem', { name: 'Online help' }));
      },
    ],
    [
      "the About dialog's link",
      MAKER_URL,
      async () => {
        fireEvent.click(screen.getByRole('button', { name: 'Help' }));
        fireEvent.click(screen.getByRole('menuitem', { name: 'About' }));
        const about = await screen.findByRole('dialog', { name: 'About KX71R Vedo' });
        fireEvent.click(within(about).getByRole('button', { name: 'www.tessolux.com' }));
      },
    ],
    [
      "the firmware dialog's Contact Tessolux",
      CONTACT_URL,
      async () => {
        shell.answer('firmware_info', () => ({
          bundled: { major: 1, minor: 2, patch: 0 },
          current: { major: 1, minor: 1, patch: 3 },
          update_available: true,
          can_self_update: false,
        }));
        act(() => store.actions.openFirmwareUpdate());
        const dialog = await screen.findByRole('dialog', { name: 'Firmware update' });
        fireEvent.click(await within(dialog).findByRole('button', { name: 'Contact Tessolux' }));
      },
    ],
  ];

  // The opener answers only when the test says, so each test sees the click
  // before the answer and the page's state after it.
  const clickWithOpener = async (url: string, click: () => Promise<void>, answer: 'resolve' | 'reject') => {
    let settle!: { resolve: (value: null) => void; reject: (reason: unknown) => void };
    shell.answer('opener|open_url', () => new Promise((resolve, reject) => (settle = { resolve, reject })));
    await mount();
    await click();
    expect(shell.argsOf('opener|open_url')).toEqual([{ url }]);
    expect(store.state.snackbar).toBeNull();
    await act(async () => (answer === 'resolve' ? settle.resolve(null) : settle.reject('Operation not supported')));
  };

  it.each(openers)('%s: an opener that fails shows the address and why', async (_name, url, click) => {
    await clickWithOpener(url, click, 'reject');
    const text = `Could not open ${url}: Operation not supported`;
    expect(store.state.snackbar).toMatchObject({ message: text, severity: 'error' });
    expect((await screen.findByTestId('notice')).textContent).toBe(text);
  });

  it.each(openers)('%s: an opener that succeeds shows nothing', async (_name, url, click) => {
    await clickWithOpener(url, click, 'resolve');
    expect(store.state.snackbar).toBeNull();
    expect(screen.queryByTestId('notice')).toBeNull();
  });

  it('Help: firmware entry disabled while disconnected; About reads the connection', async () => {
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Help' }));
    expect(screen.getByRole('menuitem', { name: 'Update device firmware…' }).getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(screen.getByRole('menuitem', { name: 'About' }));
    expect(await screen.findByText('No device connected')).toBeTruthy();
    act(() =>
      shell.emit('connection-state', { state: 'connected', info: { port: 'COM5', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: null } }),
    );
    expect(await screen.findByText('Device firmware V1.2.0 on COM5')).toBeTruthy();
    expect(screen.getByText(`Version ${APP_VERSION}`)).toBeTruthy();
  });
});
