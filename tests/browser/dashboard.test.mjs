// The dashboard in a real browser: headless chromium opens the page of the
// real binary after a known mix of requests (local, remote, a fallback, an
// error) against loopback fakes, and shows what /metrics reports. Run by
// tests/browser/run.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';

import puppeteer from 'puppeteer-core';

const binary = process.env.QUILLFEN_BINARY;
const kLocalModel = 'local-model';

// --- Loopback fakes ----------------------------------------------------------
// One server: the remote upstream under /v1, the local server under /local/v1.
const fake = { server: null, port: 0 };

const usageEvent = (prompt, completion) =>
  `data: ${JSON.stringify({ id: 'c', choices: [], usage: { prompt_tokens: prompt, completion_tokens: completion } })}\n\n`;

function answer(res, stream, prompt, completion) {
  if (stream) {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.end(`data: {"id":"c","choices":[{"index":0,"delta":{"content":"hi"}}]}\n\n${usageEvent(prompt, completion)}data: [DONE]\n\n`);
    return;
  }
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify({
    id: 'c', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: 'hi' } }],
    usage: { prompt_tokens: prompt, completion_tokens: completion },
  }));
}

function startFake() {
  fake.server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const stream = body.includes('"stream":true');
      if (req.url === '/local/v1/chat/completions') {
        if (body.includes('overflow')) {
          res.writeHead(400, { 'content-type': 'application/json' });
          res.end('{"error":"context length exceeded"}');
          return;
        }
        answer(res, stream, 20, 5);
        return;
      }
      if (body.includes('fail')) {
        res.writeHead(500, { 'content-type': 'application/json' });
        res.end('{"error":{"message":"boom"}}');
        return;
      }
      answer(res, stream, 100, 7);
    });
  });
  return new Promise((resolve) => fake.server.listen(0, '127.0.0.1', () => {
    fake.port = fake.server.address().port;
    resolve();
  }));
}

// --- The binary ---------------------------------------------------------------
const quillfen = { child: null, port: 0, dir: '', log: '' };
// A second instance with a key profile, for the page's key prompt.
const guarded = { child: null, port: 0, dir: '', log: '' };
const kKey = 'qf-dashboard-key';

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function startQuillfen(instance, extra = []) {
  const quillfen = instance;
  quillfen.port = await freePort();
  quillfen.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qf-browser-'));
  const config = path.join(quillfen.dir, 'quillfen.yaml');
  fs.writeFileSync(config, [
    'server:',
    `  bind: "127.0.0.1:${quillfen.port}"`,
    `  upstream_url: "http://127.0.0.1:${fake.port}/v1"`,
    '  upstream_timeout_secs: 10',
    'llm:',
    `  endpoint: "http://127.0.0.1:${fake.port}/local/v1/chat/completions"`,
    `  model: "${kLocalModel}"`,
    'pricing:',
    '  reference_model: gpt-4o',
    '  models:',
    '    gpt-4o: {input_per_mtok: 2.0, output_per_mtok: 8.0}',
    ...extra,
    '',
  ].join('\n'));
  quillfen.child = spawn(binary, ['--config', config], { stdio: ['ignore', 'pipe', 'pipe'] });
  quillfen.child.stdout.on('data', (d) => { quillfen.log += d; });
  quillfen.child.stderr.on('data', (d) => { quillfen.log += d; });
  const until = Date.now() + 10000;
  while (Date.now() < until && quillfen.child.exitCode === null) {
    try {
      if ((await fetch(`http://127.0.0.1:${quillfen.port}/health`)).ok) return;
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`quillfen did not answer /health; its output:\n${quillfen.log}`);
}

async function chat(model, text, stream = false) {
  const r = await fetch(`http://127.0.0.1:${quillfen.port}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ model, messages: [{ role: 'user', content: text }], ...(stream ? { stream: true } : {}) }),
  });
  await r.text();
  return r.status;
}

// Sum of the samples of a family whose labels contain `match`.
function total(metrics, family, match = '') {
  let sum = 0;
  for (const line of metrics.split('\n')) {
    if (!line.startsWith(family + '{') && !line.startsWith(family + ' ')) continue;
    if (!line.includes(match)) continue;
    sum += Number(line.slice(line.lastIndexOf(' ') + 1));
  }
  return sum;
}

const usd = (v) => '$' + v.toFixed(v >= 100 ? 2 : 6);

before(async () => {
  assert.ok(binary, 'QUILLFEN_BINARY names the binary under test');
  await startFake();
  await startQuillfen(quillfen);
  await startQuillfen(guarded, ['api_key_profiles:', `  - { name: "dev", key: "${kKey}", chain: [] }`]);
});

after(() => {
  for (const instance of [quillfen, guarded]) {
    instance.child?.kill('SIGKILL');
    if (instance.dir) fs.rmSync(instance.dir, { recursive: true, force: true });
  }
  fake.server?.close();
});

const browserArgs = ['--no-sandbox', '--no-proxy-server', '--disable-background-networking',
  '--disable-component-update', '--no-first-run', '--disable-sync', '--disable-default-apps'];

test('the dashboard shows what /metrics reports, from loopback only', async () => {
  // Local (the local model), local (a shell question under a priced name),
  // remote, a streamed fallback from the local server to remote, an error.
  assert.equal(await chat(kLocalModel, 'hello'), 200);
  assert.equal(await chat('gpt-4o', 'list the files'), 200);
  assert.equal(await chat('gpt-4o', 'write a poem'), 200);
  assert.equal(await chat('gpt-4o', 'list the files overflow', true), 200);
  assert.equal(await chat('gpt-4o', 'write a fail'), 500);

  const metrics = await (await fetch(`http://127.0.0.1:${quillfen.port}/metrics`)).text();
  const spent = total(metrics, 'quillfen_cost_usd_total');
  const saved = total(metrics, 'quillfen_saved_usd_total');
  const local = total(metrics, 'gen_ai_client_operation_duration_seconds_count', 'route="local"');
  const remote = total(metrics, 'gen_ai_client_operation_duration_seconds_count', 'route="remote"');
  assert.equal(total(metrics, 'quillfen_fallbacks_total', 'reason="context_overflow"'), 1);
  assert.ok(spent > 0 && saved > 0, metrics);
  assert.equal(local + remote, 5);

  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM,
    headless: true,
    // Root in CI: chromium refuses its sandbox there.
    args: browserArgs,
  });
  try {
    const page = await browser.newPage();
    const outside = [];
    const consoleErrors = [];
    await page.setRequestInterception(true);
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.protocol === 'data:' || url.hostname === '127.0.0.1') {
        request.continue();
      } else {
        outside.push(request.url());
        request.abort();
      }
    });
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
    page.on('pageerror', (e) => consoleErrors.push(String(e)));
    page.on('requestfailed', (r) => consoleErrors.push(`request failed: ${r.url()}`));

    const started = Date.now();
    // "/" sends the browser to the page.
    await page.goto(`http://127.0.0.1:${quillfen.port}/`, { waitUntil: 'load', timeout: 10000 });
    assert.equal(new URL(page.url()).pathname, '/dashboard');
    await page.waitForFunction(() => document.querySelectorAll('#recent tbody tr').length >= 5,
      { timeout: 10000, polling: 20 });
    const shownAfter = Date.now() - started;
    // Reported, not asserted: the times of this machine's moment.
    const [loaded, data] = await page.evaluate(() => [
      performance.getEntriesByType('navigation')[0].loadEventEnd,
      performance.getEntriesByType('resource').find((e) => e.name.endsWith('/dashboard/data'))?.responseEnd,
    ]);
    console.log(`dashboard: load event ${Math.round(loaded)} ms, first data ${Math.round(data)} ms, ` +
      `table filled ${shownAfter} ms after navigation began`);

    const text = (id) => page.$eval(id, (e) => e.textContent);
    assert.equal(await text('#spent-total'), usd(spent));
    assert.equal(await text('#saved-total'), usd(saved));
    assert.equal(await text('#local-share-requests'), ((local / (local + remote)) * 100).toFixed(1) + '%');
    const rows = await page.$$eval('#recent tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    assert.equal(rows.length, 5);
    // Newest first: the error, then the fallback.
    assert.equal(rows[0][1], 'remote');
    assert.equal(rows[0][5], '500');
    assert.equal(rows[1][1], 'remote (fallback)');
    assert.deepEqual(rows.map((r) => r[2]).sort(), ['gpt-4o', 'gpt-4o', 'gpt-4o', 'gpt-4o', kLocalModel]);
    assert.ok(rows.every((r) => !r.join(' ').includes('poem')), 'no message text on the page');

    await page.screenshot({ path: process.env.SCREENSHOT, fullPage: true });
    assert.deepEqual(outside, [], 'the page asked for nothing outside loopback');
    assert.deepEqual(consoleErrors, []);
  } finally {
    await browser.close();
  }
});

test('with key profiles the page asks for a key and sends it as a bearer header only', async () => {
  const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM, headless: true, args: browserArgs });
  try {
    const page = await browser.newPage();
    const dataRequests = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/dashboard/data') {
        dataRequests.push({ url: request.url(), authorization: request.headers().authorization ?? null });
      }
    });
    await page.goto(`http://127.0.0.1:${guarded.port}/dashboard`, { waitUntil: 'load', timeout: 10000 });
    await page.waitForSelector('#key-form', { visible: true, timeout: 10000 });
    await page.type('#key', kKey);
    await page.click('#key-form button');
    await page.waitForFunction(() => document.querySelector('#rps').textContent !== '–', { timeout: 10000 });
    assert.equal(await page.$eval('#key-form', (e) => getComputedStyle(e).display), 'none');
    // Refused without a key, then only asked with it (no polling while refused).
    assert.equal(dataRequests[0].authorization, null);
    assert.ok(dataRequests.length >= 2);
    assert.ok(dataRequests.slice(1).every((r) => r.authorization === `Bearer ${kKey}`), JSON.stringify(dataRequests));
    assert.ok(dataRequests.every((r) => !r.url.includes(kKey)), 'the key is never in a URL');
  } finally {
    await browser.close();
  }
});
