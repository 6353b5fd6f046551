import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, setTransportForTests } from './transport';

afterEach(() => {
  setTransportForTests(null);
  vi.unstubAllGlobals();
});

describe('the transport choice', () => {
  it('uses the window bridge when the shell has injected it', async () => {
    const bridge = { invoke: vi.fn(async () => 'from bridge'), listen: vi.fn() };
    (globalThis as unknown as Record<string, unknown>).__KX71R_SHELL__ = bridge;
    try {
      setTransportForTests(null);
      await expect(invoke('get_connection')).resolves.toBe('from bridge');
      expect(bridge.invoke).toHaveBeenCalledWith('get_connection', {});
    } finally {
      delete (globalThis as unknown as Record<string, unknown>).__KX71R_SHELL__;
    }
  });

  it.each([
    ['no bridge is injected', undefined],
    ['the global holds no invoke function', { listen: () => {} }],
  ])('uses the test host when %s', async (_name, global) => {
    const fetchMock = vi.fn(async () => Response.json({ ok: true, value: 'from host' }));
    vi.stubGlobal('fetch', fetchMock);
    if (global !== undefined) (globalThis as unknown as Record<string, unknown>).__KX71R_SHELL__ = global;
    try {
      setTransportForTests(null);
      await expect(invoke('get_connection')).resolves.toBe('from host');
      expect(fetchMock).toHaveBeenCalledWith('/invoke/get_connection', expect.objectContaining({ method: 'POST' }));
    } finally {
      delete (globalThis as unknown as Record<string, unknown>).__KX71R_SHELL__;
    }
  });
});
