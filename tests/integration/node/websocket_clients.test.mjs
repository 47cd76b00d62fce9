// Websocket subscriptions seen through the ws client library, with producers posting over fetch.
// Runs the real binary named by QUORVEL_BIN; every wait is bounded so a lost message fails instead of hanging.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, openSync, closeSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { withTimeout, onFreePort, waitUntilListening, endChild } from '../../support/wait.mjs';

const IDENTITY = { MIVO_RSU_NR: '1234', MIVO_RSU_QVR_TYPE: 'tx' };
// How quorvel says that it could not listen because the port is in use; it keeps running after it.
const PORT_TAKEN = /msg="http server exited with error" error="[^"]*address already in use[^"]*"/i;

// One quorvel process with its own configuration file and captured output. A port taken between
// finding it free and quorvel binding it costs one start: it is tried again on another port.
class Service {
  static start() {
    const binary = process.env.QUORVEL_BIN;
    assert.ok(binary, 'QUORVEL_BIN names the quorvel binary');
    return onFreePort((port) => Service.startOn(binary, port));
  }

  static async startOn(binary, port) {
    const dir = mkdtempSync(join(tmpdir(), 'quorvel-node-test-'));
    const configPath = join(dir, 'quorvel.yml');
    writeFileSync(configPath, `http_port: ${port}\nlogging:\n  default_level: info\n  stdout_level: info\n`);
    const out = openSync(join(dir, 'output'), 'w');
    const child = spawn(binary, ['-config', configPath], {
      cwd: dir,
      env: { ...process.env, ...IDENTITY },
      stdio: ['ignore', out, out],
    });
    closeSync(out);
    const service = new Service(dir, port, child);
    try {
      await service.waitUntilListening();
    } catch (error) {
      await service.stop();
      throw error;
    }
    return service;
  }

  constructor(dir, port, child) {
    this.dir = dir;
    this.port = port;
    this.child = child;
    this.exited = new Promise((resolve) => child.once('exit', resolve));
  }

  output() {
    return readFileSync(join(this.dir, 'output'), 'utf8');
  }

  async waitUntilListening() {
    await waitUntilListening(this.port, this.child, () => this.output(), () => PORT_TAKEN.exec(this.output())?.[0]);
  }

  async stop() {
    await endChild(this.child, this.exited, 'quorvel');
    rmSync(this.dir, { recursive: true, force: true });
  }

  // Posts one status; fetch keeps its connection alive between the calls of one producer.
  async post(payload) {
    const response = await withTimeout(fetch(`http://127.0.0.1:${this.port}/`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ MivoStatus: payload }),
    }), 'status post');
    await response.arrayBuffer();
    assert.equal(response.status, 204);
  }
}

// The message a subscriber gets: compact JSON with sorted keys and a line feed.
function payloadText(payload) {
  const sorted = Object.fromEntries(Object.keys(payload).sort().map((key) => [key, payload[key]]));
  return `${JSON.stringify(sorted)}\n`;
}

// One ws connection collecting every message; waitForCount resolves once enough have arrived.
class Subscriber {
  static join(port) {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/subscribe_ws`);
    const subscriber = new Subscriber(socket);
    return withTimeout(new Promise((resolve, reject) => {
      socket.once('open', () => resolve(subscriber));
      socket.once('error', reject);
    }), 'websocket open');
  }

  constructor(socket) {
    this.socket = socket;
    this.messages = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => socket.once('close', (code) => resolve(code)));
    socket.on('message', (data, isBinary) => {
      // Status messages are text; a binary one is kept as a marker that fails every comparison.
      this.messages.push(isBinary ? '<binary message>' : data.toString('utf8'));
      this.wake();
    });
    socket.on('close', () => this.wake());
  }

  wake() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  async waitForCount(count) {
    const reached = (async () => {
      while (this.messages.length < count) {
        if (this.socket.readyState === WebSocket.CLOSED) {
          throw new Error(`connection ended after ${this.messages.length} of ${count} messages`);
        }
        await new Promise((resolve) => this.waiters.push(resolve));
      }
    })();
    await withTimeout(reached, `${count} messages (have ${this.messages.length})`);
  }

  async leave() {
    this.socket.close(1000, 'test over');
    return withTimeout(this.closed, 'close handshake');
  }
}

// Joins subscribers and returns once each is listed: each has received the marker status first.
async function startSubscribers(service, count, marker) {
  const subscribers = [];
  for (let i = 0; i < count; i += 1) subscribers.push(await Subscriber.join(service.port));
  await service.post(marker);
  for (const subscriber of subscribers) {
    await subscriber.waitForCount(1);
    assert.equal(subscriber.messages[0], payloadText(marker));
  }
  return subscribers;
}

async function withService(body) {
  const service = await Service.start();
  try {
    await body(service);
  } finally {
    await service.stop();
  }
}

test('concurrent producers reach every subscriber once and in order', { timeout: 60_000 }, () => withService(async (service) => {
  const producers = 2;
  const perProducer = 30;
  const marker = { phase: 'start' };
  const subscribers = await startSubscribers(service, 3, marker);

  const produce = async (producer) => {
    for (let seq = 0; seq < perProducer; seq += 1) await service.post({ producer, seq });
  };
  await withTimeout(Promise.all(Array.from({ length: producers }, (_, p) => produce(p))), 'producers', 30_000);

  const total = 1 + producers * perProducer;
  for (const subscriber of subscribers) await subscriber.waitForCount(total);
  const order = subscribers[0].messages;
  assert.equal(order.length, total);
  assert.equal(new Set(order).size, total, 'a status arrived twice');
  for (const message of order) assert.ok(message.endsWith('\n'), message);
  for (let producer = 0; producer < producers; producer += 1) {
    const mine = order.filter((message) => message.startsWith(`{"producer":${producer},`));
    assert.deepEqual(mine, Array.from({ length: perProducer }, (_, seq) => payloadText({ producer, seq })));
  }
  for (const subscriber of subscribers.slice(1)) assert.deepEqual(subscriber.messages, order);

  for (const subscriber of subscribers) assert.equal(await subscriber.leave(), 1000);
}));

test('a subscriber joining after the first status receives the stored one', { timeout: 60_000 }, () => withService(async (service) => {
  const first = { name: 'first', n: 1 };
  const second = { name: 'second', n: 2 };
  const [present] = await startSubscribers(service, 1, first);
  const joiner = await Subscriber.join(service.port);
  await joiner.waitForCount(1);
  await service.post(second);
  await present.waitForCount(2);
  await joiner.waitForCount(2);
  const expected = [payloadText(first), payloadText(second)];
  assert.deepEqual(present.messages, expected);
  assert.deepEqual(joiner.messages, expected);
  for (const subscriber of [present, joiner]) assert.equal(await subscriber.leave(), 1000);
}));
