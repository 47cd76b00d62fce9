// What the tests do inside browser pages: a raw websocket subscriber, and reading the dashboard the
// way a person sees it (its table rows, their charts and its connection state).
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { WAIT_MS } from '../../support/wait.mjs';

const POLL = { timeout: WAIT_MS, polling: 100 };

// A websocket subscriber opened from a page, collecting every message it receives.
export async function openSubscriber(context, pageUrl) {
  const page = await context.newPage();
  await page.goto(pageUrl);
  await page.evaluate(() => new Promise((resolve, reject) => {
    window.received = [];
    const url = new URL('/subscribe_ws', location.href);
    url.protocol = 'ws:';
    const socket = new WebSocket(url);
    socket.onmessage = (event) => window.received.push(event.data);
    socket.onopen = () => resolve();
    socket.onclose = (event) => reject(new Error(`subscriber closed (${event.code})`));
  }));
  const all = async () => {
    const texts = await page.evaluate(() => window.received.slice());
    for (const text of texts) assert.ok(text.endsWith('\n'), `a status message ends with a line feed: ${text}`);
    return texts.map((text) => JSON.parse(text));
  };
  const waitForMore = (than) => page.waitForFunction((n) => window.received.length > n, than, POLL);
  return {
    page,
    all,
    // Waits until the subscriber has received this status (it may first get an older one on joining);
    // returns how many messages it holds up to and including that one.
    async waitFor(status) {
      for (;;) {
        const messages = await all();
        const index = messages.findIndex((message) => isDeepStrictEqual(message, status));
        if (index >= 0) return index + 1;
        await waitForMore(messages.length);
      }
    },
    // Waits until the subscriber holds more than `after` messages; returns those past `after`.
    async messagesAfter(after) {
      await waitForMore(after);
      return (await all()).slice(after);
    },
  };
}

// An EventSource opened from a page on `url` (relative to the page), collecting every event as
// { id, status } and counting its opens (it reconnects by itself).
export async function openEventSource(context, pageUrl, url = '/subscribe_sse') {
  const page = await context.newPage();
  await page.goto(pageUrl);
  await page.evaluate((target) => new Promise((resolve, reject) => {
    window.events = [];
    window.opens = 0;
    const source = new EventSource(target);
    source.onmessage = (event) => {
      // "<run>-<sequence>"
      const [run, sequence] = event.lastEventId.split('-');
      window.events.push({ id: { run, sequence: Number(sequence) }, status: JSON.parse(event.data) });
    };
    source.onopen = () => { window.opens += 1; resolve(); };
    source.onerror = () => { if (window.opens === 0) reject(new Error('event stream failed to open')); };
  }), url);
  const all = () => page.evaluate(() => window.events.slice());
  return {
    page,
    all,
    // Waits until the source has received this status (it may first get an older one on joining);
    // returns the events up to and including it.
    async waitFor(status) {
      const want = JSON.stringify(status);
      await page.waitForFunction((text) => window.events.some((event) => JSON.stringify(event.status) === text),
        want, POLL);
      const events = await all();
      return events.slice(0, events.findIndex((event) => JSON.stringify(event.status) === want) + 1);
    },
    // Waits until the source has opened `count` times.
    waitForOpens: (count) => page.waitForFunction((n) => window.opens >= n, count, POLL),
  };
}

// Tries a websocket from the page to `url`; tells whether it opened, and the close code.
export function tryWebsocket(page, url) {
  return page.evaluate((target) => new Promise((resolve) => {
    const socket = new WebSocket(target);
    let opened = false;
    socket.onopen = () => { opened = true; socket.close(1000); };
    socket.onclose = (event) => resolve({ opened, code: event.code });
  }), url);
}

export async function openDashboard(context, url) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(url);
  return { page, errors };
}

// A row's field name and value as shown, without the age beside the name and the chart's texts.
export function readRows(page) {
  return page.$$eval('#status tbody tr',
    (rows) => rows.map((row) => [row.querySelector('.name').textContent, row.querySelector('.value').textContent]));
}

// Waits until the table shows exactly these [field, value] rows; on a time-out compares what it shows.
export async function waitForRows(page, expected) {
  try {
    await page.waitForFunction((want) => {
      const rows = [...document.querySelectorAll('#status tbody tr')];
      return JSON.stringify(rows.map((row) => [row.querySelector('.name').textContent,
        row.querySelector('.value').textContent])) === want;
    }, JSON.stringify(expected), POLL);
  } catch (error) {
    assert.deepEqual(await readRows(page), expected, `the dashboard table (${error.message})`);
  }
}

export function connectionText(page) {
  return page.$eval('#connection', (element) => element.parentElement.textContent);
}

export async function waitForState(page, state) {
  try {
    await page.waitForFunction((want) => document.getElementById('connection').dataset.state === want, state, POLL);
  } catch (error) {
    assert.fail(`the dashboard shows "${await connectionText(page)}", not ${state} (${error.message})`);
  }
}

// Records every connection state the dashboard shows and every row that gets highlighted, from now on.
export function startRecording(page) {
  return page.evaluate(() => {
    window.seenStates = [];
    window.highlighted = [];
    const connection = document.getElementById('connection');
    new MutationObserver(() => window.seenStates.push(connection.parentElement.textContent))
      .observe(connection.parentElement, { subtree: true, childList: true, characterData: true, attributes: true });
    new MutationObserver((records) => {
      for (const record of records) {
        if (record.target.classList.contains('changed')) window.highlighted.push(record.target.dataset.field);
      }
    }).observe(document.querySelector('#status tbody'), { subtree: true, attributes: true, attributeFilter: ['class'] });
  });
}

export const recordedStates = (page) => page.evaluate(() => window.seenStates.slice());
export const recordedHighlights = (page) => page.evaluate(() => [...new Set(window.highlighted)].sort());

// The chart beside each row's value as drawn: { field: { role, label, points: [[x, y], ...] } }, or
// { field: null } for a row without one.
export function readTrends(page) {
  return page.$$eval('#status tbody tr', (rows) => Object.fromEntries(rows.map((row) => {
    const chart = row.cells[1].querySelector('svg');
    const field = row.querySelector('.name').textContent;
    if (!chart) return [field, null];
    const points = (chart.querySelector('polyline')?.getAttribute('points') ?? '').trim().split(/\s+/).filter(Boolean);
    return [field, {
      role: chart.getAttribute('role'),
      label: chart.getAttribute('aria-label'),
      range: row.querySelector('.range')?.textContent ?? null,
      points: points.map((pair) => pair.split(',').map(Number)),
    }];
  })));
}

// Waits until the field's chart has this many points (0: no chart at all).
export async function waitForTrendPoints(page, field, count) {
  try {
    await page.waitForFunction(({ name, want }) => {
      const row = [...document.querySelectorAll('#status tbody tr')].find((r) => r.dataset.field === name);
      const points = row?.cells[1].querySelector('svg polyline')?.getAttribute('points').trim().split(/\s+/).filter(Boolean) ?? [];
      return row !== undefined && points.length === want;
    }, { name: field, want: count }, POLL);
  } catch (error) {
    assert.fail(`the chart of ${field}: ${JSON.stringify((await readTrends(page))[field])}, not ${count} points (${error.message})`);
  }
}

// Keeps every websocket the pages of the context open, so that a test can drop the dashboard's connection
// as a network fault would; counts each socket's messages.
export function trackWebsockets(context) {
  return context.addInitScript(() => {
    const Native = window.WebSocket;
    window.openedSockets = [];
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.messageCount = 0;
        this.addEventListener('message', () => { this.messageCount += 1; });
        window.openedSockets.push(this);
      }
    };
  });
}
