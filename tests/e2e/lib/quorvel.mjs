// One quorvel process with its own configuration file; it can be stopped and started again on the
// same port, as a restart on the unit would.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, openSync, closeSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { onFreePort, waitUntilListening, endChild } from '../../support/wait.mjs';

const IDENTITY = { MIVO_RSU_NR: '1234', MIVO_RSU_QVR_TYPE: 'tx' };

// How quorvel says that it could not listen because the port is in use; it keeps running after it.
const PORT_TAKEN = /msg="http server exited with error" error="[^"]*address already in use[^"]*"/i;

export function quorvelBinary() {
  return process.env.QUORVEL_BIN || resolve('build', 'quorvel');
}

export class Quorvel {
  // A first start whose port was taken meanwhile is tried again on another port, in a fresh folder.
  // options.files: { name: content } written into the service's folder before it starts;
  // options.config: more configuration lines, in which {dir} stands for that folder;
  // options.env: more environment variables (the unit's identity among them).
  static start(options = {}) {
    return onFreePort(async (port) => {
      const service = new Quorvel(mkdtempSync(join(tmpdir(), 'quorvel-e2e-')), port, options);
      try {
        await service.run();
      } catch (error) {
        await service.dispose();
        throw error;
      }
      return service;
    });
  }

  constructor(dir, port, options = {}) {
    this.dir = dir;
    this.extraConfig = (options.config ?? '').replaceAll('{dir}', dir);
    this.env = { ...IDENTITY, ...(options.env ?? {}) };
    for (const [name, content] of Object.entries(options.files ?? {})) writeFileSync(join(dir, name), content);
    this.port = port;
    this.origin = `http://127.0.0.1:${port}`;
    this.runs = 0;
    this.child = null;
  }

  // A restart keeps the port, which others (the reverse proxy, open pages) know. That leaves a window:
  // between stop() and run() the port is nobody's, and another process may take it. Then run() fails
  // with PortTaken rather than leave the test talking to that process. (While connections that quorvel
  // closed linger in TIME_WAIT, the kernel gives the port to no outgoing connection and no bind without
  // SO_REUSEADDR, which narrows the window in practice.)
  async run() {
    this.runs += 1;
    const configPath = join(this.dir, 'quorvel.yml');
    writeFileSync(configPath, `http_port: ${this.port}\nlogging:\n  default_level: debug\n  stdout_level: debug\n`
      + `chain_monitoring:\n  spool_directory: ${this.dir}\n${this.extraConfig}`);
    const out = openSync(this.outputPath(), 'w');
    const child = spawn(quorvelBinary(), ['-config', configPath], {
      cwd: this.dir,
      env: { ...process.env, ...this.env },
      stdio: ['ignore', out, out],
    });
    closeSync(out);
    this.child = child;
    this.exited = new Promise((done) => child.once('exit', done));
    await waitUntilListening(this.port, child, () => this.output(), () => PORT_TAKEN.exec(this.output())?.[0]);
  }

  outputPath() {
    return join(this.dir, `output.${this.runs}`);
  }

  output() {
    try {
      return readFileSync(this.outputPath(), 'utf8');
    } catch {
      return '';
    }
  }

  async stop() {
    if (this.child) await endChild(this.child, this.exited, 'quorvel');
  }

  async dispose() {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}
