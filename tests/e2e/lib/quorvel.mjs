// One quorvel process with its own configuration file; it can be stopped and started again on the
// same port, as a restart on the unit would.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, openSync, closeSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { freePort, waitUntilListening, endChild } from '../../support/wait.mjs';

const IDENTITY = { MIVO_RSU_NR: '1234', MIVO_RSU_QVR_TYPE: 'tx' };

export function quorvelBinary() {
  return process.env.QUORVEL_BIN || resolve('build', 'quorvel');
}

export class Quorvel {
  static async start() {
    const service = new Quorvel(mkdtempSync(join(tmpdir(), 'quorvel-e2e-')), await freePort());
    await service.run();
    return service;
  }

  constructor(dir, port) {
    this.dir = dir;
    this.port = port;
    this.origin = `http://127.0.0.1:${port}`;
    this.runs = 0;
    this.child = null;
  }

  async run() {
    this.runs += 1;
    const configPath = join(this.dir, 'quorvel.yml');
    writeFileSync(configPath, `http_port: ${this.port}\nlogging:\n  default_level: debug\n  stdout_level: debug\n`
      + `chain_monitoring:\n  spool_directory: ${this.dir}\n`);
    const out = openSync(this.outputPath(), 'w');
    const child = spawn(quorvelBinary(), ['-config', configPath], {
      cwd: this.dir,
      env: { ...process.env, ...IDENTITY },
      stdio: ['ignore', out, out],
    });
    closeSync(out);
    this.child = child;
    this.exited = new Promise((done) => child.once('exit', done));
    await waitUntilListening(this.port, child, () => this.output());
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
