import { afterEach, describe, expect, it, vi } from 'vitest';
import { ANSWER_HOLD_LIMIT_MS, LAST_EVENT_HEADER, sseData, sseId, TEST_SAVE_PATH_PROPERTY } from './testHostTransport';
import { invoke, listen, setTransportForTests } from './transport';

afterEach(() => {
  vi.useRealTimers();
  setTransportForTests(null);
  vi.unstubAllGlobals();
  delete (window as unknown as Record<string, unknown>)[TEST_SAVE_PATH_PROPERTY];
});

describe('sseData', () => {
  it.each([
    ['one data line', 'data: {"a":1}', '{"a":1}'],
    ['no blank after the colon', 'data:{"a":1}', '{"a":1}'],
    ['several data lines join with a line feed', 'data: x\ndata: y', 'x\ny'],
    ['a comment is no message', ':', null],
    ['other fields are ignored', 'event: ping\ndata: z\nid: 4', 'z'],
  ])('%s', (_name, message, data) => {
    expect(sseData(message)).toBe(data);
  });
});

describe('sseId', () => {
  it.each([
    ['an id line', 'id: 7\ndata: {}', 7],
    ['no blank after the colon', 'id:12\ndata: {}', 12],
    ['the last id line counts', 'id: 3\nid: 4', 4],
    ['a message without one', 'data: {}', null],
    ['a comment', ':', null],
    ['not a number', 'id: 7a\ndata: {}', null],
    ['an empty id', 'id: \ndata: {}', null],
    ['beyond the exact integers', 'id: 9007199254740993', null],
  ])('%s', (_name, message, id) => {
    expect(sseId(message)).toBe(id);
  });
});

describe('the test-host transport', () => {
  function streamOf(chunks: string[]) {
    const encoder = new TextEncoder();
    return new ReadableStream<Uint8Array>({
      start(controller) {
        for (const c of chunks) controller.enqueue(encoder.encode(c));
      },
    });
  }

  it('delivers every event of a stream cut at any place, in order, to the handlers of its name', async () => {
    const text =
      'data: {"event":"raw-frame","payload":1}\n\n:\n\n' +
      'data: {"event":"device-event","payload":{"kind":"insert"}}\n\n' +
      'data: {"event":"raw-frame","payload":2}\n\n';
    const chunks = [text.slice(0, 17), text.slice(17, 45), text.slice(45, 46), text.slice(46)];
    const fetchMock = vi.fn(async (url: string) => {
      if (url === '/events') return new Response(streamOf(chunks), { status: 200 });
      throw new Error(`unexpected ${url}`);
    });
    vi.stubGlobal('fetch', fetchMock);
    setTransportForTests(null);
    const frames: unknown[] = [];
    const kinds: unknown[] = [];
    const unlisten = await listen<number>('raw-frame', (e) => frames.push(e.payload));
    await listen<{ kind: string }>('device-event', (e) => kinds.push(e.payload.kind));
    await vi.waitFor(() => expect(frames).toEqual([1, 2]));
    expect(kinds).toEqual(['insert']);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    unlisten();
  });

  it('posts commands as JSON and gives the value or the error as the host answered', async () => {
    const fetchMock = vi.fn(async (url: string, init?: RequestInit) => {
      const body = JSON.parse(String(init?.body)) as Record<string, unknown>;
      if (url === '/invoke/connect') return Response.json({ ok: false, error: { kind: 'other', message: 'no', can_fix: false } });
      return Response.json({ ok: true, value: { url, body } });
    });
    vi.stubGlobal('fetch', fetchMock);
    setTransportForTests(null);
    await expect(invoke('set_config', { sensitivity: 1, buzzer: 2 })).resolves.toEqual({
      url: '/invoke/set_config',
      body: { sensitivity: 1, buzzer: 2 },
    });
    await expect(invoke('connect', { port: null })).rejects.toEqual({ kind: 'other', message: 'no', can_fix: false });
  });

  it('stands in for the save dialog with the test path, and for a missing one with a cancel', async () => {
    vi.stubGlobal('fetch', vi.fn());
    setTransportForTests(null);
    await expect(invoke('dialog|save', { title: 't' })).resolves.toBeNull();
    (window as unknown as Record<string, unknown>)[TEST_SAVE_PATH_PROPERTY] = '/tmp/x.txt';
    await expect(invoke('dialog|save', { title: 't' })).resolves.toBe('/tmp/x.txt');
    await expect(invoke('window|close')).rejects.toBe('the test host has no window to close');
  });

  describe('answers in the order of the events', () => {
    // A host whose event stream the test writes to and whose answers name
    // the last event published before them.
    function orderedHost(openedAfter: number | null) {
      const encoder = new TextEncoder();
      let stream!: ReadableStreamDefaultController<Uint8Array>;
      const body = new ReadableStream<Uint8Array>({
        start: (controller) => {
          stream = controller;
        },
      });
      let open!: () => void;
      const opening = new Promise<void>((resolve) => (open = resolve));
      let streamOpen = true;
      const answers = new Map<string, { lastEvent: number | null; body: unknown; read: () => void }>();
      vi.stubGlobal(
        'fetch',
        vi.fn(async (url: string) => {
          if (url === '/events') {
            if (!streamOpen) await opening;
            const headers: Record<string, string> = openedAfter === null ? {} : { [LAST_EVENT_HEADER]: String(openedAfter) };
            return new Response(body, { status: 200, headers });
          }
          const answer = answers.get(url.replace('/invoke/', ''));
          if (!answer) throw new Error(`unexpected ${url}`);
          const headers: Record<string, string> =
            answer.lastEvent === null ? {} : { [LAST_EVENT_HEADER]: String(answer.lastEvent) };
          const response = Response.json(answer.body, { headers });
          // The test learns when the transport has the whole answer.
          const json = response.json.bind(response);
          response.json = () =>
            json().then((value: unknown) => {
              answer.read();
              return value;
            });
          return response;
        }),
      );
      setTransportForTests(null);
      return {
        /** The stream's headers come only when the test calls open(). */
        holdStreamOpening() {
          streamOpen = false;
        },
        open,
        /** Events with their number as the payload, in one read. */
        send(ids: number[], event = 'n') {
          const text = ids.map((id) => `id: ${id}\ndata: ${JSON.stringify({ event, payload: id })}\n\n`).join('');
          stream.enqueue(encoder.encode(text));
        },
        /** Resolves once the transport has read the answer's body. */
        answer(cmd: string, lastEvent: number | null, answerBody: unknown): Promise<void> {
          return new Promise((read) => answers.set(cmd, { lastEvent, body: answerBody, read }));
        },
      };
    }

    it('holds an answer until the stream has delivered the last event before it, handled or not', async () => {
      const host = orderedHost(2);
      const read = host.answer('connect', 4, { ok: false, error: 'no KX71R device found' });
      const seen: string[] = [];
      await listen<number>('n', (e) => seen.push(`event ${e.payload}`));
      const answered = invoke('connect', { port: null }).catch((error: unknown) => seen.push(`answer: ${String(error)}`));
      await read;
      host.send([3]);
      await vi.waitFor(() => expect(seen).toContain('event 3'));
      expect(seen).toEqual(['event 3']);
      // An event no handler of this page takes still counts.
      host.send([4], 'raw-frame');
      await answered;
      expect(seen).toEqual(['event 3', 'answer: no KX71R device found']);
    });

    it('a released answer reaches its caller before the next event of the same read', async () => {
      const host = orderedHost(2);
      const read = host.answer('mes_static', 3, { ok: true, value: null });
      const seen: string[] = [];
      await listen<number>('n', (e) => seen.push(`event ${e.payload}`));
      const answered = invoke('mes_static').then(() => seen.push('answer'));
      await read;
      host.send([3, 4]);
      await answered;
      await vi.waitFor(() => expect(seen).toHaveLength(3));
      expect(seen).toEqual(['event 3', 'answer', 'event 4']);
    });

    it('an answer that comes while its stream is opening waits for the number the stream opens after', async () => {
      const host = orderedHost(7);
      host.holdStreamOpening();
      const read = host.answer('list_ports', 5, { ok: true, value: [] });
      const order: string[] = [];
      const listening = listen('connection-state', () => {}).then(() => order.push('stream open'));
      const answered = invoke('list_ports').then(() => order.push('answer'));
      await read;
      host.open();
      await Promise.all([listening, answered]);
      expect(order).toEqual(['stream open', 'answer']);
    });

    it.each([
      ['its event has come', 2, [3, 4], 4],
      ['its event came before the stream opened', 10, [], 7],
      ['it names the event the stream opened after', 10, [], 10],
      ['it names no event', 2, [], null],
    ])('releases an answer at once when %s', async (_name, openedAfter, sent, lastEvent) => {
      // With the timers faked, a held answer would wait for ever: its time limit never runs out.
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
      const host = orderedHost(openedAfter);
      void host.answer('get_connection', lastEvent, { ok: true, value: 'answered' });
      let arrived!: () => void;
      const allArrived = new Promise<void>((resolve) => (arrived = resolve));
      const got: number[] = [];
      await listen<number>('n', (e) => {
        got.push(e.payload);
        if (got.length === sent.length) arrived();
      });
      host.send(sent);
      if (sent.length > 0) await allArrived;
      await expect(invoke('get_connection')).resolves.toBe('answered');
    });

    it('releases an answer at once when no stream was ever opened', async () => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
      const host = orderedHost(0);
      void host.answer('get_connection', 9, { ok: true, value: 'answered' });
      await expect(invoke('get_connection')).resolves.toBe('answered');
    });

    it('gives up waiting after the time limit and answers anyway', async () => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
      const host = orderedHost(2);
      const read = host.answer('connect', 4, { ok: true, value: 'connected' });
      await listen('connection-state', () => {});
      let answer: unknown = 'none yet';
      const answered = invoke('connect').then((value) => (answer = value));
      await read;
      await vi.advanceTimersByTimeAsync(ANSWER_HOLD_LIMIT_MS - 1);
      expect(answer).toBe('none yet');
      await vi.advanceTimersByTimeAsync(1);
      await answered;
      expect(answer).toBe('connected');
    });
  });
});
