// A plain static server on its own port: pages loaded from it are of another origin than quorvel
// and the reverse proxy.
import http from 'node:http';

const PAGE = '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Producer</title>'
  + '<link rel="icon" href="data:,"></head><body><h1>A page of another origin</h1></body></html>\n';

export class OtherOrigin {
  static async start() {
    const server = http.createServer((request, response) => {
      if (request.method === 'GET' && request.url === '/producer.html') {
        response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        response.end(PAGE);
      } else {
        response.writeHead(404, { 'Content-Type': 'text/plain' });
        response.end('not found\n');
      }
    });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      // Port 0: the port is chosen by the kernel as it is bound, so no other process can have it.
      server.listen(0, '127.0.0.1', resolve);
    });
    return new OtherOrigin(server, server.address().port);
  }

  constructor(server, port) {
    this.server = server;
    this.origin = `http://127.0.0.1:${port}`;
    this.pageUrl = `${this.origin}/producer.html`;
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}
