// Browser end-to-end tests: Debian's chromium against the real quorvel binary, with nginx in front as
// the same-origin reverse proxy of examples/dashboard.html and a plain server as "another origin".
// Screenshots of the dashboard go to tests/e2e/screenshots/ (ignored by git), replaced on every run.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, statSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join, resolve } from 'node:path';
import { Quorvel } from './lib/quorvel.mjs';
import { ReverseProxy, NGINX } from './lib/reverse_proxy.mjs';
import { OtherOrigin } from './lib/other_origin.mjs';
import { launchChromium, missingPrograms, CHROMIUM } from './lib/browser.mjs';
import { withTimeout, WAIT_MS } from '../support/wait.mjs';
import {
  openSubscriber, openEventSource, tryWebsocket, openDashboard, readRows, waitForRows, waitForState, connectionText,
  startRecording, recordedStates, recordedHighlights, readTrends, waitForTrendPoints, trackWebsockets,
} from './lib/pages.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const DASHBOARD = resolve(HERE, '..', '..', 'examples', 'dashboard.html');
const SCREENSHOTS = join(HERE, 'screenshots');

const missing = missingPrograms([CHROMIUM, NGINX]);
const skip = missing.length > 0 ? `browser tests skipped: ${missing.join(' and ')} not installed` : false;
if (skip) console.log(skip);

// Posts one status document as raw text, so that number spellings reach quorvel as written.
async function post(origin, documentText) {
  const response = await withTimeout(fetch(`${origin}/`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: documentText,
  }), `status post to ${origin}`);
  await response.arrayBuffer();
  assert.equal(response.status, 204, `status post to ${origin}`);
}

const postStatus = (origin, status) => post(origin, JSON.stringify({ MivoStatus: status }));

// The wait announced at the start of each reconnecting spell, in whole seconds, from the recorded
// connection texts ("reconnecting in 2 s", "connecting", ...).
function reconnectWaits(states) {
  const waits = [];
  states.forEach((text, i) => {
    const wait = /^reconnecting in (\d+) s$/.exec(text);
    if (wait && !(i > 0 && states[i - 1].startsWith('reconnecting'))) waits.push(Number(wait[1]));
  });
  return waits;
}

async function waitForReconnectWaits(page, count) {
  const deadline = Date.now() + 60_000;
  while (reconnectWaits(await recordedStates(page)).length < count) {
    assert.ok(Date.now() < deadline, `${count} reconnect tries: ${await recordedStates(page)}`);
    await page.waitForTimeout(200);
  }
}

// A chart as readTrends gives it shows these values in order: one point each, left to right, each at its
// height between the lowest (bottom) and the highest (top), and says how many there are and their range.
function assertTrend(trend, field, values) {
  assert.ok(trend, `${field} has a chart`);
  assert.equal(trend.role, 'img', `${field}: the chart is one image to assistive technology`);
  const min = Math.min(...values);
  const max = Math.max(...values);
  const count = values.length === 1 ? '1 value' : `${values.length} values`;
  assert.equal(trend.label, `${field}, last 10 minutes: ${count}, min ${min}, max ${max}`);
  assert.equal(trend.points.length, values.length, `${field}: one point per value`);
  const xs = trend.points.map(([x]) => x);
  const ys = trend.points.map(([, y]) => y);
  assert.ok(xs.every((x, i) => i === 0 || x >= xs[i - 1]), `${field}: oldest on the left: ${xs}`);
  if (max === min) {
    assert.ok(ys.every((y) => y === ys[0]), `${field}: a constant is a flat line: ${ys}`);
    return;
  }
  const top = Math.min(...ys);
  const bottom = Math.max(...ys);
  assert.ok(bottom > top, `${field}: the line has height`);
  values.forEach((value, i) => {
    const drawn = (ys[i] - top) / (bottom - top);
    const want = (max - value) / (max - min);
    assert.ok(Math.abs(drawn - want) < 0.01,
      `${field}: point ${i} (${value}) at ${drawn.toFixed(3)} of the height, not ${want.toFixed(3)}`);
  });
}

async function screenshot(page, name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  const path = join(SCREENSHOTS, name);
  const png = await page.screenshot({ path, fullPage: true });
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'a PNG file');
  assert.ok(statSync(path).size > 2000, `${name} holds a picture`);
  return path;
}

describe('quorvel in a browser', { skip }, () => {
  let quorvel;
  let proxy;
  let otherOrigin;
  let browser;
  let context;
  let probeUrl;

  before(async () => {
    quorvel = await Quorvel.start();
    proxy = await ReverseProxy.start(quorvel.port, {
      'dashboard.html': DASHBOARD,
      'probe.html': join(HERE, 'pages', 'probe.html'),
    });
    otherOrigin = await OtherOrigin.start();
    browser = await launchChromium();
    probeUrl = `${proxy.origin}/dashboard/probe.html`;
  });

  after(async () => {
    await browser?.close();
    await otherOrigin?.close();
    await proxy?.dispose();
    await quorvel?.dispose();
  });

  // quorvel hands a dashboard that joins the latest status of an earlier test; a status of this test's
  // own with no numbers replaces it, so that the charts start empty.
  async function startFresh(page, name) {
    await postStatus(proxy.origin, { test: name });
    await waitForRows(page, [['test', name]]);
  }

  // A fresh browser context per test: no cache, cookies or open pages carry over.
  const withContext = (body) => async (t) => {
    context = await browser.newContext({ viewport: { width: 800, height: 480 } });
    try {
      await body(t);
    } catch (error) {
      error.message += `\n--- quorvel output\n${quorvel.output()}\n${proxy.output()}`;
      throw error;
    } finally {
      await context.close();
    }
  };

  test('a page of another origin posts statuses through a preflight and they reach subscribers', { timeout: 120_000 },
    withContext(async () => {
      const subscriber = await openSubscriber(context, probeUrl);
      const baseline = { step: 'baseline' };
      await postStatus(quorvel.origin, baseline);
      const seen = await subscriber.waitFor(baseline);

      const producer = await context.newPage();
      const cdp = await context.newCDPSession(producer);
      await cdp.send('Network.enable');
      const sent = [];
      cdp.on('Network.requestWillBeSent', (event) => sent.push(`${event.request.method} ${event.request.url}`));
      await producer.goto(otherOrigin.pageUrl);

      const cases = [
        { method: 'POST', contentType: 'application/json', status: { step: 'post', speed_kmh: 12.5 } },
        { method: 'PUT', contentType: 'application/json; charset=utf-8', status: { step: 'put', doors: 'open' } },
      ];
      for (const [index, { method, contentType, status }] of cases.entries()) {
        sent.length = 0;
        const answer = await producer.evaluate(async ({ url, init }) => {
          const response = await fetch(url, init);
          return { status: response.status, type: response.type, body: await response.text() };
        }, { url: `${quorvel.origin}/`, init: { method, headers: { 'Content-Type': contentType }, body: JSON.stringify({ MivoStatus: status }) } });
        assert.deepEqual(answer, { status: 204, type: 'cors', body: '' }, `${method} as the page sees it`);
        assert.ok(sent.includes(`OPTIONS ${quorvel.origin}/`), `the browser asked first for ${method}: ${sent.join(', ')}`);
        assert.deepEqual(await subscriber.messagesAfter(seen + index), [status], `${method} relayed once`);
      }
    }));

  test('the browser withholds cross-origin requests that quorvel does not admit', { timeout: 120_000 },
    withContext(async () => {
      const subscriber = await openSubscriber(context, probeUrl);
      const baseline = { step: 'before refusals' };
      await postStatus(quorvel.origin, baseline);
      const seen = await subscriber.waitFor(baseline);

      const producer = await context.newPage();
      await producer.goto(otherOrigin.pageUrl);
      const refused = [
        { why: 'a request header outside Origin, Accept, Content-Type',
          init: { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Trace-Id': '7' } } },
        { why: 'a method outside GET, POST, PUT', init: { method: 'DELETE', headers: { 'Content-Type': 'application/json' } } },
        { why: 'credentials, which are never admitted',
          init: { method: 'POST', credentials: 'include', headers: { 'Content-Type': 'application/json' } } },
      ];
      for (const { why, init } of refused) {
        const body = JSON.stringify({ MivoStatus: { step: `refused: ${why}` } });
        const outcome = await producer.evaluate(async ({ url, request }) => {
          try {
            const response = await fetch(url, request);
            return `answered ${response.status}`;
          } catch (error) {
            return error.name;
          }
        }, { url: `${quorvel.origin}/`, request: { ...init, body } });
        assert.equal(outcome, 'TypeError', `the page's fetch fails for ${why}`);
      }

      // Statuses are relayed in order, so had any refused request reached quorvel, it would come first.
      const allowed = { step: 'after refusals' };
      await postStatus(quorvel.origin, allowed);
      assert.deepEqual(await subscriber.messagesAfter(seen), [allowed]);
    }));

  test('a page of another origin cannot subscribe, directly or through the proxy', { timeout: 120_000 },
    withContext(async () => {
      const page = await context.newPage();
      await page.goto(otherOrigin.pageUrl);
      const refusalsBefore = quorvel.output().match(/origin not allowed/g)?.length ?? 0;
      for (const origin of [quorvel.origin, proxy.origin]) {
        const url = `${origin.replace('http:', 'ws:')}/subscribe_ws`;
        assert.deepEqual(await tryWebsocket(page, url), { opened: false, code: 1006 }, url);
      }
      // quorvel itself refused both handshakes (not nginx), on the origin rule.
      const refusals = () => (quorvel.output().match(/origin not allowed/g)?.length ?? 0) - refusalsBefore;
      const deadline = Date.now() + 10_000;
      while (refusals() < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      assert.equal(refusals(), 2, 'two handshakes refused on their origin');

      // The same attempt from the proxy's own origin succeeds.
      const sameOrigin = await context.newPage();
      await sameOrigin.goto(probeUrl);
      assert.deepEqual(await tryWebsocket(sameOrigin, `${proxy.origin.replace('http:', 'ws:')}/subscribe_ws`),
        { opened: true, code: 1000 });
    }));

  test('an EventSource behind the proxy receives each status as one event, in order, with increasing ids', { timeout: 120_000 },
    withContext(async () => {
      const source = await openEventSource(context, probeUrl);
      const statuses = [{ sse: 1, speed_kmh: 12.5 }, { sse: 2, doors: 'open' }, { sse: 3 }];
      for (const status of statuses) await postStatus(proxy.origin, status);
      // Only the latest status of an earlier test may come before them.
      const events = (await source.waitFor(statuses.at(-1))).slice(-statuses.length);
      assert.deepEqual(events.map((event) => event.status), statuses);
      assert.ok(events.every((event, i) => i === 0 ||
        (event.id.run === events[i - 1].id.run && event.id.sequence > events[i - 1].id.sequence)), JSON.stringify(events));
    }));

  test('a page of another origin subscribes to the event stream directly', { timeout: 120_000 },
    withContext(async () => {
      const source = await openEventSource(context, otherOrigin.pageUrl, `${quorvel.origin}/subscribe_sse`);
      const status = { sse: 'other origin' };
      await postStatus(quorvel.origin, status);
      await source.waitFor(status);
    }));

  test('an EventSource reconnects by itself after a restart and then receives newer statuses', { timeout: 120_000 },
    withContext(async () => {
      // Straight to quorvel, not through the proxy: while quorvel is down the proxy answers 502, and an
      // EventSource given any answer but 200 gives up for good, so the test would need the restart to
      // be over within the browser's retry time (3 s), which a busy machine does not promise. A refused
      // connection is retried until quorvel listens again.
      const source = await openEventSource(context, otherOrigin.pageUrl, `${quorvel.origin}/subscribe_sse`);
      const before = { sse: 'before restart' };
      await postStatus(quorvel.origin, before);
      await source.waitFor(before);

      await quorvel.stop();
      await quorvel.run();
      await source.waitForOpens(2);
      const after = { sse: 'after restart' };
      await postStatus(quorvel.origin, after);
      const events = await source.waitFor(after);
      // Nothing between: the restarted relay had no status to resend.
      assert.deepEqual(events.slice(events.findIndex((event) => event.status.sse === before.sse) + 1)
        .map((event) => event.status), [after]);
    }));

  test('the dashboard falls back on the event stream where a proxy passes no websocket upgrade', { timeout: 120_000 },
    withContext(async () => {
      const { page, errors } = await openDashboard(context, `${proxy.dashboardUrl}?ws=/no-upgrades/subscribe_ws`);
      await waitForState(page, 'live');
      await post(proxy.origin, '{"MivoStatus":{"over":"events","speed_kmh":12}}');
      await waitForRows(page, [['over', 'events'], ['speed_kmh', '12']]);
      // The websocket was refused; what the table shows came over the event stream (nginx logs a
      // request when it ends, so the open stream is not in its log yet).
      assert.match(proxy.output(), /GET \/no-upgrades\/subscribe_ws HTTP\/1\.1" 403 /);
      assert.equal(await connectionText(page), 'live');
      assert.deepEqual(errors, [], 'no script errors on the page');
    }));

  test('the dashboard behind the proxy shows each status as a table and marks what changed', { timeout: 120_000 },
    withContext(async () => {
      const { page, errors } = await openDashboard(context, proxy.dashboardUrl);
      await waitForState(page, 'live');
      assert.equal(await connectionText(page), 'live');

      // Number spellings as a producer might send them; quorvel passes numbers on normalised.
      const hostile = '<img src=x onerror="window.injected=1">&amp;';
      await post(proxy.origin, `{"MivoStatus":{"speed_kmh":87.50,"doors":{"front":"closed","rear":"open"},`
        + `"cars":[{"nr":1,"load":0.4},{"nr":2,"load":7.5e-1}],"lines":["S1","S2"],"alarms":[],"heating":true,`
        + `"fault":null,"empty":{},"note":${JSON.stringify(hostile)},"odometer_m":1.2e7}}`);
      await waitForRows(page, [
        ['alarms', '[]'],
        ['cars[0].load', '0.4'],
        ['cars[0].nr', '1'],
        ['cars[1].load', '0.75'],
        ['cars[1].nr', '2'],
        ['doors.front', 'closed'],
        ['doors.rear', 'open'],
        ['empty', '{}'],
        ['fault', 'null'],
        ['heating', 'true'],
        ['lines', 'S1, S2'],
        ['note', hostile],
        ['odometer_m', '12000000'],
        ['speed_kmh', '87.5'],
      ]);
      // Status text is shown as text, never parsed as markup.
      assert.equal(await page.locator('#status img').count(), 0);
      assert.equal(await page.evaluate(() => window.injected), undefined);
      assert.equal(await connectionText(page), 'live');
      const updated = await page.$eval('#updated', (element) => ({ text: element.textContent, when: element.dateTime }));
      assert.match(updated.text, /\d:\d\d:\d\d.* \(\d+ s ago\)$/);
      assert.ok(Math.abs(Date.parse(updated.when) - Date.now()) < 60_000, `last update time ${updated.when}`);

      // Highlights are brief: whatever the first status marked fades before the next one comes.
      await page.waitForFunction(() => document.querySelector('#status tr.changed') === null, null, { timeout: 30_000 });
      await startRecording(page);
      await postStatus(proxy.origin, {
        speed_kmh: 88, doors: { front: 'closed', rear: 'closed', middle: 'open' }, cars: [{ nr: 1, load: 0.4 }, { nr: 2, load: 0.75 }],
        lines: ['S1', 'S2'], alarms: [], heating: true, fault: null, empty: {}, odometer_m: 12000000,
      });
      await waitForRows(page, [
        ['alarms', '[]'],
        ['cars[0].load', '0.4'],
        ['cars[0].nr', '1'],
        ['cars[1].load', '0.75'],
        ['cars[1].nr', '2'],
        ['doors.front', 'closed'],
        ['doors.middle', 'open'],
        ['doors.rear', 'closed'],
        ['empty', '{}'],
        ['fault', 'null'],
        ['heating', 'true'],
        ['lines', 'S1, S2'],
        ['odometer_m', '12000000'],
        ['speed_kmh', '88'],
      ]);
      assert.deepEqual(await recordedHighlights(page), ['doors.middle', 'doors.rear', 'speed_kmh'],
        'exactly the changed and the new values are highlighted');
      await screenshot(page, 'dashboard-live.png');

      // On a narrow on-board screen the table wraps instead of scrolling sideways.
      await page.setViewportSize({ width: 320, height: 480 });
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth),
        'no horizontal scrolling at 320 px');
      assert.deepEqual(errors, [], 'no script errors on the page');
    }));

  test('the dashboard shows reconnecting while quorvel is down, backs off, and is live again after a restart', { timeout: 180_000 },
    withContext(async (t) => {
      const { page, errors } = await openDashboard(context, proxy.dashboardUrl);
      await waitForState(page, 'live');
      // A status of this test's own, so that the notice below does not depend on an earlier test's
      // status being still fresh enough to be sent on joining.
      await startFresh(page, 'reconnecting');
      await startRecording(page);

      await quorvel.stop();
      // The first wait is short (up to 0.5 s): read what was shown from the recording, not at one instant.
      await waitForReconnectWaits(page, 1);
      assert.ok((await recordedStates(page)).some((text) => /^reconnecting in \d+ s$/.test(text)));
      // The notice stays up while not connected, trying again included.
      assert.equal(await page.textContent('#notice'), 'Not connected: the values below may be out of date.');
      await screenshot(page, 'dashboard-reconnecting.png');

      // Each failed try doubles the wait, from up to 0.5 s: the fifth wait is between 4 and 8 s.
      await waitForReconnectWaits(page, 5);
      const waits = reconnectWaits(await recordedStates(page));
      t.diagnostic(`announced reconnect waits (s): ${waits.join(', ')}`);
      assert.equal(waits[0], 1, `first wait: ${waits}`);
      assert.ok(waits[4] >= 4 && waits[4] <= 8, `fifth wait: ${waits}`);
      assert.ok(waits.every((wait, i) => i === 0 || wait >= waits[i - 1]), `waits grow: ${waits}`);

      await quorvel.run();
      await waitForState(page, 'live');
      assert.equal(await page.textContent('#notice'), '');
      // The restarted service has no stored status; the page shows what is posted now.
      await postStatus(proxy.origin, { after_restart: true, speed_kmh: 0 });
      await waitForRows(page, [['after_restart', 'true'], ['speed_kmh', '0']]);

      // A connection that succeeded starts the back-off afresh.
      await startRecording(page);
      await quorvel.stop();
      // Read after the first try was seen: by then the next one (after 0.5 s at most) may have begun.
      await waitForReconnectWaits(page, 1);
      const afresh = reconnectWaits(await recordedStates(page));
      assert.equal(afresh[0], 1, `first wait after a good connection: ${afresh}`);
      await quorvel.run();
      await waitForState(page, 'live');
      await postStatus(proxy.origin, { after_second_restart: true });
      await waitForRows(page, [['after_second_restart', 'true']]);
      assert.deepEqual(errors, [], 'no script errors on the page');
    }));

  test('a dashboard that joins after a status shows that status at once', { timeout: 120_000 },
    withContext(async () => {
      const subscriber = await openSubscriber(context, probeUrl);
      const status = { joined_late: 'yes', speed_kmh: 42 };
      await postStatus(proxy.origin, status);
      // Once a subscriber has it, quorvel holds it as the latest status.
      const seen = await subscriber.waitFor(status);

      const { page, errors } = await openDashboard(context, proxy.dashboardUrl);
      await waitForRows(page, [['joined_late', 'yes'], ['speed_kmh', '42']]);
      assert.equal((await subscriber.all()).length, seen, 'nothing was broadcast meanwhile');
      assert.deepEqual(await readRows(page), [['joined_late', 'yes'], ['speed_kmh', '42']]);
      assert.deepEqual(errors, [], 'no script errors on the page');
    }));

  test('the dashboard charts each numeric value over the last 10 minutes, and nothing else', { timeout: 120_000 },
    withContext(async () => {
      const { page, errors } = await openDashboard(context, proxy.dashboardUrl);
      await waitForState(page, 'live');
      await startFresh(page, 'charts');

      const speeds = [80, 92.5, 85, 79.5, 88];
      const altitudes = [310, 312, 'unknown', 305, 300];
      for (const [i, speed] of speeds.entries()) {
        await postStatus(proxy.origin, {
          speed_kmh: speed, cars: [{ nr: 1, load: 0.4 }], doors: { front: i % 2 ? 'open' : 'closed' },
          gps: { altitude_m: altitudes[i] }, code: '42', heating: true, fault: null, lines: [1, 2],
          odometer_m: 12000000 + 150 * i,
        });
        await waitForTrendPoints(page, 'speed_kmh', i + 1);
        if (altitudes[i] === 'unknown') {
          assert.equal((await readTrends(page))['gps.altitude_m'], null, 'a value that turns non-numeric has no chart');
        }
      }
      // The values as text are what they were without charts.
      await waitForRows(page, [
        ['cars[0].load', '0.4'],
        ['cars[0].nr', '1'],
        ['code', '42'],
        ['doors.front', 'closed'],
        ['fault', 'null'],
        ['gps.altitude_m', '300'],
        ['heating', 'true'],
        ['lines', '1, 2'],
        ['odometer_m', '12000600'],
        ['speed_kmh', '88'],
      ]);
      const trends = await readTrends(page);
      const charted = {
        'cars[0].load': [0.4, 0.4, 0.4, 0.4, 0.4],
        'cars[0].nr': [1, 1, 1, 1, 1],
        'gps.altitude_m': [305, 300], // afresh since it was text
        odometer_m: [12000000, 12000150, 12000300, 12000450, 12000600],
        speed_kmh: speeds,
      };
      for (const [field, trend] of Object.entries(trends)) {
        if (charted[field]) {
          assertTrend(trend, field, charted[field]);
        } else {
          assert.equal(trend, null, `${field} is not a number and has no chart`);
        }
      }

      await page.waitForFunction(() => document.querySelector('#status tr.changed') === null, null, { timeout: 30_000 });
      await page.setViewportSize({ width: 1280, height: 720 });
      const besideValues = await page.$$eval('#status svg', (charts) => charts.every((chart) => {
        const value = chart.previousElementSibling.getBoundingClientRect();
        const box = chart.getBoundingClientRect();
        return box.left >= value.right && box.top < value.bottom && box.bottom > value.top;
      }));
      assert.ok(besideValues, 'on a wide screen each chart is on the line of its value');
      await screenshot(page, 'dashboard-charts-wide.png');

      await page.setViewportSize({ width: 320, height: 640 });
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth),
        'no horizontal scrolling at 320 px');
      const outside = await page.$$eval('#status svg', (charts) => charts.filter((chart) => {
        const box = chart.getBoundingClientRect();
        return box.left < 0 || box.right > document.documentElement.clientWidth || box.width < 80;
      }).map((chart) => chart.getAttribute('aria-label')));
      assert.deepEqual(outside, [], 'at 320 px every chart is whole and at its size');
      await screenshot(page, 'dashboard-charts-320.png');
      assert.deepEqual(errors, [], 'no script errors on the page');
    }));

  test('a chart drops values older than 10 minutes, and keeps at most the newest 600', { timeout: 180_000 },
    withContext(async () => {
      await context.clock.install();
      const { page, errors } = await openDashboard(context, proxy.dashboardUrl);
      await waitForState(page, 'live');
      await startFresh(page, 'window');

      // Received at 0:00, 5:00 and 6:00: spaced by receive time, not one step per value.
      const received = [{ level: 10 }, { after: '05:00', level: 20 }, { after: '01:00', level: 30 }];
      for (const [i, { after, level }] of received.entries()) {
        if (after) await page.clock.fastForward(after);
        await postStatus(quorvel.origin, { level });
        await waitForTrendPoints(page, 'level', i + 1);
      }
      const [first, second, last] = (await readTrends(page)).level.points.map(([x]) => x);
      assert.ok(Math.abs((second - first) / (last - first) - 5 / 6) < 0.02, `x positions ${first}, ${second}, ${last}`);
      // With no new status the window moves on all the same.
      await page.clock.fastForward('04:01');
      await waitForTrendPoints(page, 'level', 2);
      assertTrend((await readTrends(page)).level, 'level', [20, 30]);
      await page.clock.fastForward('06:00');
      await waitForTrendPoints(page, 'level', 0);
      await waitForRows(page, [['level', '30']]);

      const count = 605;
      for (let level = 0; level < count; level += 1) await postStatus(quorvel.origin, { level });
      await waitForRows(page, [['level', String(count - 1)]]);
      assertTrend((await readTrends(page)).level, 'level', Array.from({ length: 600 }, (_, i) => count - 600 + i));
      assert.deepEqual(errors, [], 'no script errors on the page');
    }));

  test('the charts keep their values across a reconnect; the status resent on joining is no new value', { timeout: 120_000 },
    withContext(async () => {
      await trackWebsockets(context);
      const { page, errors } = await openDashboard(context, proxy.dashboardUrl);
      await waitForState(page, 'live');
      await startFresh(page, 'reconnect');
      const values = [3, 1, 2];
      for (const [i, value] of values.entries()) {
        await postStatus(proxy.origin, { pressure_bar: value });
        await waitForTrendPoints(page, 'pressure_bar', i + 1);
      }

      // A dropped connection: the page connects again and quorvel sends it the latest status at once.
      await page.evaluate(() => window.openedSockets[0].close());
      await page.waitForFunction(() => window.openedSockets.length === 2 && window.openedSockets[1].messageCount === 1,
        null, { timeout: WAIT_MS, polling: 100 });
      await waitForState(page, 'live');
      assertTrend((await readTrends(page)).pressure_bar, 'pressure_bar', values);

      await postStatus(proxy.origin, { pressure_bar: 4 });
      await waitForTrendPoints(page, 'pressure_bar', 4);
      assertTrend((await readTrends(page)).pressure_bar, 'pressure_bar', [...values, 4]);
      assert.deepEqual(errors, [], 'no script errors on the page');
    }));
});

describe('the dashboard quorvel serves itself', { skip }, () => {
  let quorvel;
  let browser;
  let context;

  before(async () => {
    quorvel = await Quorvel.start({ config: 'dashboard: true\n', env: { MIVO_RSU_QVR_SUBTYPE: 'tx-2' } });
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await quorvel?.dispose();
  });

  const withContext = (body) => async (t) => {
    context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    try {
      await body(t);
    } catch (error) {
      error.message += `\n--- quorvel output\n${quorvel.output()}`;
      throw error;
    } finally {
      await context.close();
    }
  };

  const text = (page, selector) => page.textContent(selector);
  const ageOf = (page, field) => page.$eval(`#status tr[data-field="${field}"] .age`, (age) => age.textContent);
  const staleFields = (page) => page.$$eval('#status tr.stale', (rows) => rows.map((row) => row.dataset.field));
  const waitForText = (page, selector, want) => page.waitForFunction(([sel, value]) =>
    document.querySelector(sel)?.textContent === value, [selector, want], { timeout: WAIT_MS, polling: 100 });
  // The seconds an age text says ("3 s", "1 min 2 s"), and whether it says stale.
  const seconds = (age) => {
    const match = /^(?:(\d+) min )?(\d+) s(, stale)?$/.exec(age);
    assert.ok(match, `an age: ${age}`);
    return Number(match[1] ?? 0) * 60 + Number(match[2]);
  };

  test('names the unit, ages each value, marks values stale across a restart, gives each chart its numbers and counts subscribers',
    { timeout: 180_000 }, withContext(async () => {
      const { page, errors } = await openDashboard(context, `${quorvel.origin}/dashboard/`);
      await waitForState(page, 'live');
      assert.deepEqual([await text(page, '#unit-number'), await text(page, '#unit-type'), await text(page, '#unit-subtype')],
        ['1234', 'TX', 'TX-2']);
      assert.equal(await page.title(), 'TX 1234: unit status', 'two tabs of two units tell which is which');
      // The page itself is a subscriber; a second page makes two.
      await waitForText(page, '#subscribers', '1');
      const second = await openDashboard(context, `${quorvel.origin}/dashboard/`);
      await waitForState(second.page, 'live');
      await waitForText(page, '#subscribers', '2');
      await second.page.close();
      await waitForText(page, '#subscribers', '1');

      for (const speed of [80, 92.5, 85]) {
        await postStatus(quorvel.origin, { speed_kmh: speed, doors: 'closed' });
        await waitForTrendPoints(page, 'speed_kmh', [80, 92.5, 85].indexOf(speed) + 1);
      }
      assert.equal((await readTrends(page)).speed_kmh.range, 'latest\u00a085 · min\u00a080 · max\u00a092.5');
      assert.equal((await readTrends(page)).doors, null);

      // Ages tick; a value that changes starts again from 0, one that stays keeps its age.
      await page.waitForFunction(() => /^[2-9] s$/.test(document.querySelector('tr[data-field="doors"] .age').textContent),
        null, { timeout: WAIT_MS, polling: 100 });
      await postStatus(quorvel.origin, { speed_kmh: 70, doors: 'closed' });
      await waitForRows(page, [['doors', 'closed'], ['speed_kmh', '70']]);
      assert.ok(seconds(await ageOf(page, 'speed_kmh')) < seconds(await ageOf(page, 'doors')),
        `${await ageOf(page, 'speed_kmh')} after a change, ${await ageOf(page, 'doors')} unchanged`);
      assert.equal((await readTrends(page)).speed_kmh.range, 'latest\u00a070 · min\u00a070 · max\u00a092.5');
      assert.deepEqual(await staleFields(page), []);
      await page.waitForFunction(() => document.querySelector('#status tr.changed') === null, null, { timeout: WAIT_MS });
      await screenshot(page, 'dashboard-unit-wide.png');
      await page.setViewportSize({ width: 320, height: 640 });
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth),
        'no horizontal scrolling at 320 px');
      await screenshot(page, 'dashboard-unit-320.png');

      // After a restart quorvel has no status: what the page shows is stale until the next one.
      await quorvel.stop();
      await page.waitForFunction(() => document.querySelectorAll('#status tr.stale').length === 2, null, { timeout: WAIT_MS });
      await quorvel.run();
      await waitForState(page, 'live');
      await waitForText(page, '#subscribers', '1');
      assert.deepEqual(await staleFields(page), ['doors', 'speed_kmh'], 'still stale once connected again');
      assert.match(await ageOf(page, 'doors'), /, stale$/);
      await screenshot(page, 'dashboard-stale-320.png');
      await page.setViewportSize({ width: 1280, height: 720 });
      await screenshot(page, 'dashboard-stale-wide.png');
      await postStatus(quorvel.origin, { speed_kmh: 71, doors: 'open' });
      await waitForRows(page, [['doors', 'open'], ['speed_kmh', '71']]);
      assert.deepEqual(await staleFields(page), []);
      assert.doesNotMatch(await ageOf(page, 'doors'), /stale/);
      assert.deepEqual(errors, [], 'no script errors on the page');
    }));

  test('a page that reconnects to a running relay gets its latest status at once, and nothing stays stale',
    { timeout: 120_000 }, withContext(async () => {
      await trackWebsockets(context);
      const { page, errors } = await openDashboard(context, `${quorvel.origin}/dashboard/`);
      await waitForState(page, 'live');
      await postStatus(quorvel.origin, { pressure_bar: 3 });
      await waitForRows(page, [['pressure_bar', '3']]);
      await page.evaluate(() => window.openedSockets[0].close());
      await page.waitForFunction(() => window.openedSockets.length === 2 && window.openedSockets[1].messageCount === 1,
        null, { timeout: WAIT_MS, polling: 100 });
      assert.deepEqual(await staleFields(page), []);
      assert.deepEqual(errors, [], 'no script errors on the page');
    }));
});

describe('quorvel with tokens in a browser', { skip }, () => {
  const producer = 'cab-Wq8Er4Ty6Ui2Op0A';
  const screen = 'screen-Zx3Cv5Bn7Mk9Lj1H';
  let quorvel;
  let otherOrigin;
  let browser;
  let context;
  let ownOrigin; // a page of quorvel's own origin, whose websockets quorvel accepts

  before(async () => {
    quorvel = await Quorvel.start({
      files: { 'producers.tokens': `cab ${producer}\n`, 'subscribers.tokens': `screen ${screen}\n` },
      config: 'auth:\n  producer_tokens_file: {dir}/producers.tokens\n  subscriber_tokens_file: {dir}/subscribers.tokens\n',
    });
    otherOrigin = await OtherOrigin.start();
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await otherOrigin?.close();
    await quorvel?.dispose();
  });

  const withContext = (body) => async (t) => {
    context = await browser.newContext();
    try {
      ownOrigin = await context.newPage();
      await ownOrigin.goto(`${quorvel.origin}/livez`);
      await body(t);
    } catch (error) {
      error.message += `\n--- quorvel output\n${quorvel.output()}`;
      throw error;
    } finally {
      await context.close();
    }
  };

  const postWithToken = async (status) => {
    const response = await withTimeout(fetch(`${quorvel.origin}/`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${producer}` },
      body: JSON.stringify({ MivoStatus: status }),
    }), 'status post with a token');
    await response.arrayBuffer();
    assert.equal(response.status, 204);
  };

  test('a websocket and an EventSource with the token in the query receive statuses; without it they do not open',
    { timeout: 120_000 }, withContext(async () => {
      const ws = `${quorvel.origin.replace('http:', 'ws:')}/subscribe_ws`;
      assert.deepEqual(await tryWebsocket(ownOrigin, ws), { opened: false, code: 1006 });
      assert.deepEqual(await tryWebsocket(ownOrigin, `${ws}?access_token=${screen}x`), { opened: false, code: 1006 });
      const refused = await ownOrigin.evaluate((url) => new Promise((resolve) => {
        const source = new EventSource(url);
        source.onopen = () => { source.close(); resolve('opened'); };
        source.onerror = () => { source.close(); resolve('refused'); };
      }), `${quorvel.origin}/subscribe_sse`);
      assert.equal(refused, 'refused');

      await ownOrigin.evaluate((url) => new Promise((resolve, reject) => {
        window.received = [];
        const socket = new WebSocket(url);
        socket.onmessage = (event) => window.received.push(JSON.parse(event.data));
        socket.onopen = () => resolve();
        socket.onclose = (event) => reject(new Error(`subscriber closed (${event.code})`));
      }), `${ws}?access_token=${encodeURIComponent(screen)}`);
      const source = await openEventSource(context, otherOrigin.pageUrl,
        `${quorvel.origin}/subscribe_sse?access_token=${encodeURIComponent(screen)}`);

      const status = { tokens: 'query' };
      await postWithToken(status);
      await source.waitFor(status);
      await ownOrigin.waitForFunction((want) => window.received.some((got) => JSON.stringify(got) === want),
        JSON.stringify(status), { timeout: WAIT_MS });
    }));

  test('a page of another origin posts with its token through a preflight; without a token it is refused',
    { timeout: 120_000 }, withContext(async () => {
      const page = await context.newPage();
      await page.goto(otherOrigin.pageUrl);
      const post = (token) => page.evaluate(async ([url, bearer]) => {
        const headers = { 'Content-Type': 'application/json' };
        if (bearer) headers.Authorization = `Bearer ${bearer}`;
        const response = await fetch(url, { method: 'POST', headers, body: '{"MivoStatus":{"from":"page"}}' });
        return { status: response.status, challenge: response.headers.get('WWW-Authenticate') };
      }, [`${quorvel.origin}/`, token]);
      assert.deepEqual(await post(producer), { status: 204, challenge: null });
      // The refusal reaches the page (cross-origin headers on it); the challenge header is not exposed.
      assert.equal((await post(null)).status, 401);
      assert.equal((await post(`${producer}x`)).status, 401);
    }));
});
