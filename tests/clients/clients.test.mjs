// The real client libraries against the real binary: the Vercel AI SDK,
// LangChain JS and the ollama client talk to quillfen, which forwards to a
// scripted loopback upstream. Run by tests/clients/run.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';

import { generateText, tool, jsonSchema, stepCountIs } from 'ai';
import { createOpenAI } from '@ai-sdk/openai';
import { ChatOpenAI } from '@langchain/openai';
import { Ollama } from 'ollama';

const binary = process.env.QUILLFEN_BINARY;
const kKey = 'sk-client-test';

// --- The scripted upstream -------------------------------------------------
// Remote chat under /v1/chat/completions, the local server's native API
// under /local/api/*. Each chat request is answered by the next scripted
// reply (or a plain completion) and recorded with the time it arrived.
const upstream = { server: null, port: 0, chats: [], replies: [], native: [] };

function completion(message, finish = 'stop') {
  return {
    status: 200,
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      id: 'chatcmpl-1', object: 'chat.completion', created: 1700000000, model: 'gpt-4o',
      choices: [{ index: 0, message, finish_reason: finish }],
      usage: { prompt_tokens: 5, completion_tokens: 3, total_tokens: 8 },
    }),
  };
}

const answer = (text) => completion({ role: 'assistant', content: text });

function startUpstream() {
  upstream.server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.url === '/v1/chat/completions') {
        upstream.chats.push({ at: Date.now(), body: JSON.parse(body), headers: req.headers });
        const reply = upstream.replies.shift() ?? answer('ok');
        res.writeHead(reply.status, reply.headers);
        res.end(reply.body);
        return;
      }
      upstream.native.push({ method: req.method, url: req.url, body });
      const natives = {
        '/local/api/tags': { models: [{ name: 'qwen:7b', model: 'qwen:7b', size: 1 }] },
        '/local/api/ps': { models: [{ name: 'qwen:7b', model: 'qwen:7b', size_vram: 2 }] },
        '/local/api/show': { modelfile: 'FROM qwen', details: { family: 'qwen' } },
        '/local/api/version': { version: '0.5.1' },
      };
      const doc = natives[req.url];
      res.writeHead(doc ? 200 : 404, { 'content-type': 'application/json' });
      res.end(JSON.stringify(doc ?? { error: 'not found' }));
    });
  });
  return new Promise((resolve) => upstream.server.listen(0, '127.0.0.1', () => {
    upstream.port = upstream.server.address().port;
    resolve();
  }));
}

// --- quillfen ----------------------------------------------------------------
const quillfen = { child: null, port: 0, dir: '', log: '' };

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitForHealth(deadlineMs) {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until && quillfen.child.exitCode === null) {
    try {
      const r = await fetch(`http://127.0.0.1:${quillfen.port}/health`);
      if (r.ok) return;
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`quillfen did not answer /health; its output:\n${quillfen.log}`);
}

async function startQuillfen() {
  quillfen.port = await freePort();
  quillfen.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qf-clients-'));
  const config = path.join(quillfen.dir, 'quillfen.yaml');
  fs.writeFileSync(config, [
    'server:',
    `  bind: "127.0.0.1:${quillfen.port}"`,
    `  upstream_url: "http://127.0.0.1:${upstream.port}/v1"`,
    '  upstream_timeout_secs: 10',
    'llm:',
    `  endpoint: "http://127.0.0.1:${upstream.port}/local/v1/chat/completions"`,
    'routing:',
    '  fast_local_intents: []',
    'api_key_profiles:',
    `  - { name: "team", key: "${kKey}", chain: [] }`,
    '',
  ].join('\n'));
  quillfen.child = spawn(binary, ['--config', config], { stdio: ['ignore', 'pipe', 'pipe'] });
  quillfen.child.stdout.on('data', (d) => { quillfen.log += d; });
  quillfen.child.stderr.on('data', (d) => { quillfen.log += d; });
  await waitForHealth(10000);
}

before(async () => {
  assert.ok(binary, 'QUILLFEN_BINARY names the binary under test');
  await startUpstream();
  await startQuillfen();
});

after(() => {
  quillfen.child?.kill('SIGKILL');
  upstream.server?.close();
  fs.rmSync(quillfen.dir, { recursive: true, force: true });
});

function reset(...replies) {
  upstream.chats.length = 0;
  upstream.native.length = 0;
  upstream.replies = replies;
}

const baseURL = () => `http://127.0.0.1:${quillfen.port}/v1`;
const aiOpenAI = () => createOpenAI({ baseURL: baseURL(), apiKey: kKey });
const langchain = (model) => new ChatOpenAI({
  model, apiKey: kKey, configuration: { baseURL: baseURL() }, maxRetries: 0,
});

// --- Vercel AI SDK -----------------------------------------------------------
test('AI SDK: an automatic tool loop runs to the answer', async () => {
  reset(completion({
    role: 'assistant', content: null,
    tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'weather', arguments: '{"city":"Oslo"}' } }],
  }, 'tool_calls'), answer('It is 3 degrees in Oslo.'));
  const result = await generateText({
    model: aiOpenAI().chat('gpt-4o'),
    prompt: 'Weather in Oslo?',
    tools: {
      weather: tool({
        description: 'Current weather',
        inputSchema: jsonSchema({ type: 'object', properties: { city: { type: 'string' } }, required: ['city'] }),
        execute: async ({ city }) => ({ city, celsius: 3 }),
      }),
    },
    stopWhen: stepCountIs(3),
  });
  assert.equal(result.text, 'It is 3 degrees in Oslo.');
  assert.equal(upstream.chats.length, 2);
  const [call, tool_message] = upstream.chats[1].body.messages.slice(-2);
  assert.equal(call.role, 'assistant');
  assert.ok(call.content === null || call.content === undefined || call.content === '');
  assert.equal(call.tool_calls[0].id, 'call_1');
  assert.equal(tool_message.role, 'tool');
  assert.equal(tool_message.tool_call_id, 'call_1');
});

test('AI SDK: a reasoning model gets its system prompt as a developer message', async () => {
  reset();
  const result = await generateText({
    model: aiOpenAI().chat('gpt-5-mini'),
    system: 'Answer in one word.',
    prompt: 'Colour of the sky?',
  });
  assert.equal(result.text, 'ok');
  const [first] = upstream.chats[0].body.messages;
  assert.deepEqual(first, { role: 'developer', content: 'Answer in one word.' });
});

test('AI SDK: a tool without a description reaches the upstream without one', async () => {
  reset();
  await generateText({
    model: aiOpenAI().chat('gpt-4o'),
    prompt: 'hi',
    tools: { ping: tool({ inputSchema: jsonSchema({ type: 'object', properties: {} }) }) },
  });
  const fn = upstream.chats[0].body.tools[0].function;
  assert.equal(fn.name, 'ping');
  assert.equal('description' in fn, false);
});

test('AI SDK: a file part is forwarded whole', async () => {
  reset();
  await generateText({
    model: aiOpenAI().chat('gpt-4o'),
    messages: [{
      role: 'user',
      content: [
        { type: 'text', text: 'Summarise this.' },
        { type: 'file', data: Buffer.from('%PDF-1.4 test'), mediaType: 'application/pdf', filename: 'a.pdf' },
      ],
    }],
  });
  const parts = upstream.chats[0].body.messages[0].content;
  assert.equal(parts[1].type, 'file');
  assert.equal(parts[1].file.filename, 'a.pdf');
  assert.match(parts[1].file.file_data, /^data:application\/pdf;base64,/);
});

test('AI SDK: a 429 with retry-after: 1 is retried after one second', async () => {
  reset({
    status: 429,
    headers: { 'content-type': 'application/json', 'retry-after': '1' },
    body: JSON.stringify({ error: { message: 'slow down', type: 'rate_limit_error' } }),
  }, answer('after the wait'));
  const result = await generateText({ model: aiOpenAI().chat('gpt-4o'), prompt: 'hi', maxRetries: 1 });
  assert.equal(result.text, 'after the wait');
  assert.equal(upstream.chats.length, 2);
  // Without the header the SDK waits its own 2 s.
  const waited = upstream.chats[1].at - upstream.chats[0].at;
  assert.ok(waited >= 900 && waited < 1800, `waited ${waited} ms`);
});

// --- LangChain JS ------------------------------------------------------------
test('LangChain: a strict tool keeps strict', async () => {
  reset(completion({
    role: 'assistant', content: null,
    tool_calls: [{ id: 'call_2', type: 'function', function: { name: 'lookup', arguments: '{"id":7}' } }],
  }, 'tool_calls'));
  const model = langchain('gpt-4o').bindTools([{
    type: 'function',
    function: {
      name: 'lookup',
      description: 'Find a record',
      parameters: {
        type: 'object', properties: { id: { type: 'integer' } }, required: ['id'], additionalProperties: false,
      },
    },
  }], { strict: true });
  const message = await model.invoke('Find record 7');
  assert.equal(message.tool_calls[0].name, 'lookup');
  assert.deepEqual(message.tool_calls[0].args, { id: 7 });
  assert.equal(upstream.chats[0].body.tools[0].function.strict, true);
});

test('LangChain: the tool result round trip is accepted', async () => {
  reset(answer('Record 7 is Ada.'));
  const model = langchain('gpt-4o');
  const reply = await model.invoke([
    { role: 'user', content: 'Find record 7' },
    { role: 'assistant', content: '', tool_calls: [{ id: 'call_2', name: 'lookup', args: { id: 7 } }] },
    { role: 'tool', content: '{"name":"Ada"}', tool_call_id: 'call_2' },
  ]);
  assert.equal(reply.content, 'Record 7 is Ada.');
  assert.equal(upstream.chats[0].body.messages[2].role, 'tool');
});

// --- ollama ------------------------------------------------------------------
test('ollama client: list, ps and show with a host ending in /ollama', async () => {
  reset();
  const ollama = new Ollama({
    host: `http://127.0.0.1:${quillfen.port}/ollama`,
    headers: { Authorization: `Bearer ${kKey}` },
  });
  const list = await ollama.list();
  assert.equal(list.models[0].name, 'qwen:7b');
  const ps = await ollama.ps();
  assert.equal(ps.models[0].name, 'qwen:7b');
  const show = await ollama.show({ model: 'qwen:7b' });
  assert.equal(show.details.family, 'qwen');
  assert.deepEqual(upstream.native.map((r) => `${r.method} ${r.url}`),
    ['GET /local/api/tags', 'GET /local/api/ps', 'POST /local/api/show']);
  assert.equal(JSON.parse(upstream.native[2].body).model, 'qwen:7b');
});
