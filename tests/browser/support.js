// Real peers for the browser and metrics tests: lumbro-relay, `lumbro http` in a temporary
// HOME, and a small multi-page web app, all on loopback. Every process started here is ended
// by its own id when the test ends.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const RELAY_BIN = process.env.LUMBRO_RELAY_BIN;
const LUMBRO_BIN = process.env.LUMBRO_BIN;
const OUT_DIR = process.env.LUMBRO_BROWSER_OUT || process.cwd();
const TOKEN = 'lmb_browser_test';

if (!RELAY_BIN || !LUMBRO_BIN) throw new Error('LUMBRO_RELAY_BIN and LUMBRO_BIN must name the programs');

// A loopback port that nothing listens on now.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A child process whose output is kept, with a wait for a line of it.
class Child {
  constructor(program, args, env) {
    this.output = '';
    this.exited = null;
    this.process = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.waiters = [];
    const take = (chunk) => {
      this.output += chunk.toString();
      this.waiters = this.waiters.filter((w) => !w());
    };
    this.process.stdout.on('data', take);
    this.process.stderr.on('data', take);
    this.process.on('exit', (code, signal) => {
      this.exited = { code, signal };
      this.waiters = this.waiters.filter((w) => !w());
    });
  }

  // Resolves with the first match of `pattern` in the output; rejects when the process ends
  // without it or after `ms`.
  waitFor(pattern, ms = 20000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${pattern}:\n${this.output}`)), ms);
      const check = () => {
        const m = this.output.match(pattern);
        if (m) {
          clearTimeout(timer);
          resolve(m);
          return true;
        }
        if (this.exited) {
          clearTimeout(timer);
          reject(new Error(`exited (${JSON.stringify(this.exited)}) before ${pattern}:\n${this.output}`));
          return true;
        }
        return false;
      };
      if (!check()) this.waiters.push(check);
    });
  }

  signal(name) {
    if (!this.exited) this.process.kill(name);
  }

  stop() {
    if (this.exited) return Promise.resolve();
    return new Promise((resolve) => {
      this.process.once('exit', () => resolve());
      this.process.kill('SIGTERM');
    });
  }
}

// The environment of our programs: a HOME of their own, no proxy, no colour.
function programEnv(home) {
  const env = { ...process.env, HOME: home, NO_COLOR: '1' };
  for (const name of ['LUMBRO_LOG', 'LUMBRO_RELAY_TOKENS', 'XDG_CONFIG_HOME', 'http_proxy', 'HTTP_PROXY',
    'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY'])
    delete env[name];
  return env;
}

// What one test starts; stop() ends all of it.
class World {
  constructor() {
    this.children = [];
    this.servers = [];
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumbro-browser-'));
    this.env = programEnv(this.home);
  }

  // lumbro-relay on a free loopback port; `publicUrl(port)` gives its --public-url, if any.
  async startRelay({ publicUrl, extra = [] } = {}) {
    const port = await freePort();
    const args = ['--listen', `127.0.0.1:${port}`, '--token', TOKEN, ...extra];
    if (publicUrl) args.push('--public-url', publicUrl(port));
    const relay = new Child(RELAY_BIN, args, this.env);
    this.children.push(relay);
    await relay.waitFor(/^Public URLs: /m);
    relay.port = port;
    relay.url = `http://127.0.0.1:${port}`;
    execFileSync(LUMBRO_BIN, ['login', '--token', TOKEN, '--server', relay.url], { env: this.env });
    return relay;
  }

  // `lumbro http PORT --name NAME`; resolves with its public URL once it forwards.
  async startTunnel(localPort, name) {
    const client = new Child(LUMBRO_BIN, ['http', String(localPort), '--name', name], this.env);
    this.children.push(client);
    const m = await client.waitFor(/^Forwarding (\S+)/m);
    client.publicUrl = m[1];
    return client;
  }

  async startApp(label) {
    const server = webApp(label);
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    this.servers.push(server);
    return server.address().port;
  }

  async stop() {
    await Promise.all(this.children.reverse().map((c) => c.stop()));
    await Promise.all(this.servers.map((s) => new Promise((resolve) => {
      s.closeAllConnections();
      s.close(resolve);
    })));
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

function cookieOf(req, name) {
  for (const part of (req.headers.cookie || '').split(';')) {
    const [k, ...v] = part.trim().split('=');
    if (k === name) return v.join('=');
  }
  return null;
}

// `prefix` is where the app is mounted ("" or the X-Forwarded-Prefix of a relay in path mode):
// the app's links carry it, as apps behind a proxy mounted under a prefix do.
function page(prefix, title, body) {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>${title}</title>
<link rel="stylesheet" href="${prefix}/style.css">
<script src="${prefix}/app.js" defer></script>
</head>
<body>
<h1>${title}</h1>
<p id="js">JS NOT LOADED</p>
<p>Address: <code id="where"></code></p>
${body}
</body>
</html>
`;
}

// A small web app as users write them: absolute links to its stylesheet, script and pages (under
// X-Forwarded-Prefix when there is one), a form whose POST answers 302 to /login, and a cookie
// with Path=/.
function webApp(label) {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://app');
      const send = (status, type, text, headers = {}) => {
        res.writeHead(status, { 'content-type': type, ...headers });
        res.end(text);
      };
      const visitor = cookieOf(req, 'visitor');
      const prefix = req.headers['x-forwarded-prefix'] || '';
      switch (`${req.method} ${url.pathname}`) {
        case 'GET /':
          return send(200, 'text/html', page(prefix, `Home of ${label}`, `
<p><a id="about" href="${prefix}/about">About</a></p>
<form method="post" action="${prefix}/submit"><input name="who" value="ada"><button id="send">Send</button></form>`));
        case 'GET /style.css':
          return send(200, 'text/css', 'h1 { color: rgb(10, 120, 200); }\n');
        case 'GET /app.js':
          return send(200, 'text/javascript', 'document.getElementById("js").textContent = "JS LOADED";\n' +
            'document.getElementById("where").textContent = location.href;\n');
        case 'GET /about':
          return send(200, 'text/html', page(prefix, `About ${label}`, `<p><a href="${prefix}/">Home</a></p>`));
        case 'POST /submit': {
          const who = new URLSearchParams(body).get('who') || 'nobody';
          return send(302, 'text/plain', 'see /login\n',
            { location: '/login', 'set-cookie': `visitor=${label}-${who}; Path=/; SameSite=Lax` });
        }
        case 'GET /login':
          return send(200, 'text/html', page(prefix, `Logged in to ${label}`, `<p id="visitor">${visitor || 'no cookie'}</p>`));
        case 'GET /fail':
          return send(500, 'text/plain', 'failed on purpose\n');
        case 'GET /cookies':
          return send(200, 'text/plain', req.headers.cookie || '');
        case 'GET /live':
          // A page that talks to the app over a WebSocket, as a dev server's hot reload does.
          return send(200, 'text/html', page(prefix, `Live ${label}`, `<p id="echo">waiting</p>
<script>
const ws = new WebSocket(location.origin.replace(/^http/, 'ws') + '${prefix}/ws');
ws.onopen = () => ws.send('hello from the page');
ws.onmessage = (e) => { document.getElementById('echo').textContent = e.data; ws.close(1000); };
ws.onerror = () => { document.getElementById('echo').textContent = 'websocket error'; };
</script>`));
        default:
          return send(404, 'text/plain', 'not found\n');
      }
    });
  });
  server.on('upgrade', (req, socket) => {
    if (new URL(req.url, 'http://app').pathname !== '/ws') return socket.destroy();
    echoWebSocket(req, socket, label);
  });
  return server;
}

// The server side of a WebSocket that answers each text message with `${label} echoes: ...`:
// small unfragmented messages, which is all the page sends.
function echoWebSocket(req, socket, label) {
  const accept = crypto.createHash('sha1')
    .update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  const frame = (opcode, payload) => {
    const head = payload.length < 126 ? Buffer.from([0x80 | opcode, payload.length])
      : Buffer.from([0x80 | opcode, 126, payload.length >> 8, payload.length & 0xff]);
    return Buffer.concat([head, payload]);
  };
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (;;) {
      if (pending.length < 2) return;
      const opcode = pending[0] & 0x0f;
      let length = pending[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (pending.length < 4) return;
        length = pending.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        return socket.destroy();
      }
      if (pending.length < offset + 4 + length) return;
      const mask = pending.subarray(offset, offset + 4);
      const payload = Buffer.from(pending.subarray(offset + 4, offset + 4 + length));
      for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      pending = pending.subarray(offset + 4 + length);
      if (opcode === 0x1) socket.write(frame(0x1, Buffer.from(`${label} echoes: ${payload}`)));
      if (opcode === 0x8) {
        socket.end(frame(0x8, payload.subarray(0, 2)));
        return;
      }
    }
  });
  socket.on('error', () => socket.destroy());
}

module.exports = { Child, World, freePort, OUT_DIR, TOKEN };
