// nginx as the same-origin front of quorvel: it serves the dashboard folder and passes the relay
// endpoints on, the websocket upgrade included. Runs as one foreground process with everything it
// writes inside its own temporary folder.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, copyFileSync, chmodSync, openSync, closeSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { onFreePort, waitUntilListening, endChild } from '../../support/wait.mjs';

export const NGINX = '/usr/sbin/nginx';

// nginx's complaint when another process has the port; it tries a few more times, then exits.
const PORT_TAKEN = /bind\(\) to [^ ]* failed \(98: Address already in use\)/;

// The part of the configuration a deployment would copy; Host is passed on unchanged because quorvel
// accepts a websocket handshake only when Origin names the same host and port as Host.
function serverBlock({ port, upstream, pagesDir, testLocations = '' }) {
  return `
  server {
    listen 127.0.0.1:${port};
${testLocations}

    location /dashboard/ {
      alias ${pagesDir}/;
      index dashboard.html;
    }

    location = /subscribe_ws {
      proxy_pass http://${upstream};
      proxy_http_version 1.1;
      proxy_set_header Host $http_host;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_read_timeout 1d;
      proxy_send_timeout 1d;
    }

    location = /subscribe_sse {
      proxy_pass http://${upstream};
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_read_timeout 1d;
    }

    location / {
      proxy_pass http://${upstream};
      proxy_http_version 1.1;
      proxy_set_header Host $http_host;
      proxy_set_header Connection "";
    }
  }`;
}

// Not for deployments: /no-upgrades/ stands for a proxy that passes plain HTTP but no websocket
// upgrade, as some corporate and mobile-network proxies do.
function websocketBlockingLocations(upstream) {
  return `
    location = /no-upgrades/subscribe_ws {
      return 403;
    }

    location = /no-upgrades/subscribe_sse {
      proxy_pass http://${upstream}/subscribe_sse;
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_read_timeout 1d;
    }
`;
}

function config({ dir, port, upstream, pagesDir }) {
  return `daemon off;
master_process off;
pid ${dir}/nginx.pid;
error_log stderr warn;
events { worker_connections 512; }
http {
  access_log ${dir}/access.log;
  client_body_temp_path ${dir}/client_body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  types { text/html html; }
  default_type application/octet-stream;
${serverBlock({ port, upstream, pagesDir, testLocations: websocketBlockingLocations(upstream) })}
}
`;
}

export class ReverseProxy {
  // pages: { name in the dashboard folder: path of the file to serve under that name }
  static async start(upstreamPort, pages) {
    const dir = mkdtempSync(join(tmpdir(), 'quorvel-e2e-nginx-'));
    chmodSync(dir, 0o755); // nginx may read the pages as an unprivileged user
    const pagesDir = join(dir, 'pages');
    mkdirSync(pagesDir, { mode: 0o755 });
    for (const [name, source] of Object.entries(pages)) {
      copyFileSync(source, join(pagesDir, name));
      chmodSync(join(pagesDir, name), 0o644);
    }
    // A port taken between finding it free and nginx binding it: nginx is stopped and started again on
    // another one.
    const started = onFreePort(async (port) => {
      const confPath = join(dir, 'nginx.conf');
      writeFileSync(confPath, config({ dir, port, upstream: `127.0.0.1:${upstreamPort}`, pagesDir }));
      const proxy = new ReverseProxy(dir, port);
      const out = openSync(proxy.outputPath, 'w');
      const child = spawn(NGINX, ['-p', dir, '-c', confPath, '-e', 'stderr'],
        { cwd: dir, stdio: ['ignore', out, out] });
      closeSync(out);
      proxy.child = child;
      proxy.exited = new Promise((done) => child.once('exit', done));
      try {
        await waitUntilListening(port, child, () => proxy.output(), () => PORT_TAKEN.exec(proxy.output())?.[0]);
      } catch (error) {
        await endChild(child, proxy.exited, 'nginx');
        throw error;
      }
      return proxy;
    });
    return started.catch((error) => {
      rmSync(dir, { recursive: true, force: true });
      throw error;
    });
  }

  constructor(dir, port) {
    this.dir = dir;
    this.origin = `http://127.0.0.1:${port}`;
    this.dashboardUrl = `${this.origin}/dashboard/`;
    this.outputPath = join(dir, 'output');
  }

  output() {
    let text = '';
    for (const name of ['output', 'access.log']) {
      try { text += `--- nginx ${name}\n${readFileSync(join(this.dir, name), 'utf8')}`; } catch { /* not written yet */ }
    }
    return text;
  }

  async dispose() {
    if (this.child) await endChild(this.child, this.exited, 'nginx');
    rmSync(this.dir, { recursive: true, force: true });
  }
}
