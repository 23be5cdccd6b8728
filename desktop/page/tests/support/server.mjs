// A stand-in for the program behind the page: serves the page's files with
// the window's content security policy and answers the bridge
// (POST /ipc/<command> with the token header) from a scripted "state".
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { baseState } from './fixtures.mjs';

export const PAGE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const ASSETS = {
  '/index.html': 'text/html; charset=utf-8',
  '/app.js': 'text/javascript; charset=utf-8',
  '/style.css': 'text/css; charset=utf-8',
  '/fonts/schibsted-grotesk-latin-wght-normal.woff2': 'font/woff2',
  '/fonts/jetbrains-mono-latin-wght-normal.woff2': 'font/woff2',
  '/fonts/OFL-schibsted-grotesk.txt': 'text/plain; charset=utf-8',
  '/fonts/OFL-jetbrains-mono.txt': 'text/plain; charset=utf-8',
};

const COMMANDS = new Set([
  'state', 'set_filter', 'set_strength', 'set_original', 'set_mic', 'set_mic_input',
  'set_mic_monitor', 'set_mic_quality', 'dismiss_mic_quality_notice', 'set_mic_default_input',
  'set_mic_strength', 'install_driver', 'install_driver_and_start', 'uninstall_driver',
  'restart_audio', 'restart_audio_and_start', 'set_check_updates', 'install_update', 'open_page',
  'open_permission_settings', 'open_mic_settings',
]);

export function contentSecurityPolicy(origin) {
  return (
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; " +
    `img-src 'self' data:; connect-src ${origin}`
  );
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

export async function startServer() {
  const token = randomBytes(16).toString('hex');
  // Each setState opens a generation; once a "state" answer of the current
  // generation has gone out, the page's next request proves it was rendered
  // (the page asks again only after rendering).
  let current = baseState();
  let generation = 0;
  let servedGeneration = -1;
  let waiters = [];
  let failNext = 0;
  const received = [];
  // With a hold, the page gets exactly one answer of a new state and its
  // next request waits: the page has then rendered that state once, no more.
  let holding = false;
  let held = [];

  function answerState(res) {
    if (failNext > 0) {
      failNext -= 1;
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end('state not registered yet');
      return;
    }
    const answer = typeof current === 'function' ? current(stateRequests.length) : current;
    servedGeneration = generation;
    res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(answer));
  }

  const stateRequests = [];

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname.startsWith('/ipc/')) {
      if (req.method !== 'POST' || req.headers['x-velmo-token'] !== token) {
        res.writeHead(403, { 'Content-Type': 'text/plain' });
        res.end('forbidden');
        return;
      }
      const command = decodeURIComponent(url.pathname.slice('/ipc/'.length));
      const body = await readBody(req);
      if (!COMMANDS.has(command)) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end(`command ${command} not found`);
        return;
      }
      if (command !== 'state') {
        received.push({ command, args: body ? JSON.parse(body) : {} });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end('null');
        return;
      }
      stateRequests.push(Date.now());
      if (servedGeneration === generation) {
        for (const w of waiters.filter((w) => w.generation <= generation)) w.resolve();
        waiters = waiters.filter((w) => w.generation > generation);
        if (holding) {
          held.push(res);
          return;
        }
      }
      answerState(res);
      return;
    }
    const file = url.pathname === '/' ? '/index.html' : url.pathname;
    if (req.method !== 'GET' || !Object.hasOwn(ASSETS, file)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const data = await readFile(path.join(PAGE_DIR, file));
    res.writeHead(200, {
      'Content-Type': ASSETS[file],
      'Content-Security-Policy': contentSecurityPolicy(origin),
      'Cache-Control': 'no-store',
    });
    res.end(data);
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;

  return {
    origin,
    token,
    url: `${origin}/#token=${token}`,
    received,
    stateRequests,
    // Resolves once the page has rendered the new state.
    setState(next, { hold = false, timeoutMs = 30000 } = {}) {
      current = next;
      generation += 1;
      holding = hold;
      const mine = generation;
      const waiting = held;
      held = [];
      for (const res of waiting) answerState(res);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(
          () => reject(new Error(`the page did not render state generation ${mine}`)),
          timeoutMs,
        );
        waiters.push({
          generation: mine,
          resolve: () => {
            clearTimeout(timer);
            resolve();
          },
        });
      });
    },
    failStateRequests(count) {
      failNext = count;
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
