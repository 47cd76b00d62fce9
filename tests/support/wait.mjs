// Bounded waiting on loopback: every wait ends in a clear failure instead of a hang.
import net from 'node:net';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';

export const WAIT_MS = 30_000;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function withTimeout(promise, what, ms = WAIT_MS) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Whether process pid itself holds a socket listening on the TCP port: one of the process's socket
// descriptors is a listening row for the port in the process's own network tables. A connection that
// succeeds proves less: it may reach another process that took the port first.
export function listensOn(pid, port) {
  const sockets = new Set();
  let names;
  try {
    names = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  for (const name of names) {
    try {
      const match = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${name}`));
      if (match) sockets.add(match[1]);
    } catch {
      // closed meanwhile
    }
  }
  // The tables are slow to read on a busy machine: only once the process has sockets at all.
  if (sockets.size === 0) return false;
  for (const table of ['tcp6', 'tcp']) {
    let rows;
    try {
      rows = readFileSync(`/proc/${pid}/net/${table}`, 'utf8').split('\n').slice(1);
    } catch {
      continue;
    }
    for (const row of rows) {
      // local address (hex address:hex port), remote address, state (0A: listening), ..., inode
      const fields = row.trim().split(/\s+/);
      if (fields.length > 9 && fields[3] === '0A' && sockets.has(fields[9])
          && parseInt(fields[1].split(':').pop(), 16) === port) {
        return true;
      }
    }
  }
  return false;
}

// The child said that it could not listen because another process has the port.
export class PortTaken extends Error {}

// Waits until the child itself listens on the port, failing early when it has ended; portTaken() returns
// the child's complaint that it could not listen because the port is in use, if it made one.
export async function waitUntilListening(port, child, describeFailure, portTaken = () => null) {
  const deadline = Date.now() + WAIT_MS;
  while (Date.now() < deadline) {
    if (listensOn(child.pid, port)) return;
    const complaint = portTaken();
    if (complaint) throw new PortTaken(`port ${port} is taken: ${complaint}\n${describeFailure()}`);
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`ended early (${child.exitCode ?? child.signalCode}):\n${describeFailure()}`);
    }
    await sleep(25);
  }
  throw new Error(`nothing listened on port ${port}:\n${describeFailure()}`);
}

// Starts something on a free port. Between finding the port free and binding it another process may
// take it: then start(port) is to clean up after itself and throw PortTaken, and it is tried again on
// another port.
export async function onFreePort(start, attempts = 5) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await start(await freePort());
    } catch (error) {
      if (!(error instanceof PortTaken) || attempt >= attempts) throw error;
      console.error(`${error.message.split('\n')[0]}; trying another port`);
    }
  }
}

// Ends a child we started: SIGTERM, then SIGKILL if it does not go in time.
export async function endChild(child, exited, what) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  try {
    await withTimeout(exited, `${what} stopping`, 15_000);
  } catch {
    child.kill('SIGKILL');
    await exited;
  }
}
