// Bounded waiting on loopback: every wait ends in a clear failure instead of a hang.
import net from 'node:net';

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

export function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Waits until something accepts connections on the port, failing early when the child that should
// listen there has ended.
export async function waitUntilListening(port, child, describeFailure) {
  const deadline = Date.now() + WAIT_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`ended early (${child.exitCode ?? child.signalCode}):\n${describeFailure()}`);
    }
    if (await canConnect(port)) return;
    await sleep(25);
  }
  throw new Error(`nothing listened on port ${port}:\n${describeFailure()}`);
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
