// The real client libraries against the real binary: the Vercel AI SDK,
// LangChain JS, the ollama and openai clients and the Anthropic SDK talk to quillfen,
// which forwards to scripted loopback upstreams (an OpenAI-style remote, an
// Anthropic remote and a local server). Run by tests/clients/run.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import zlib from 'node:zlib';

import { generateText, streamText, tool, jsonSchema, stepCountIs } from 'ai';
import { createOpenAI } from '@ai-sdk/openai';
import { ChatOpenAI } from '@langchain/openai';
import { Ollama } from 'ollama';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

const binary = process.env.QUILLFEN_BINARY;
const kKey = 'sk-client-test';
// A profile that keeps intent routing on and reaches the Anthropic upstream by model.
const kRouted = 'sk-routed-test';
// The only profile whose answers the response cache keeps.
const kCached = 'sk-cached-test';
const kLocalModel = 'local-model';
const kNativeModel = 'claude-native';

// --- The scripted upstream -------------------------------------------------
// Remote chat under /v1/chat/completions, the local server's native API
// under /local/api/*. Each chat request is answered by the next scripted
// reply (or a plain completion) and recorded with the time it arrived.
const upstream = {
  server: null, port: 0, chats: [], replies: [], native: [],
  // The local server's chat requests and replies; while localDown, every
  // connection is dropped (a retry on a fresh connection fails too).
  locals: [], localReplies: [], localDown: false,
  // The Anthropic upstream's and the Responses endpoint's requests and replies.
  anthropic: [], anthropicReplies: [], responses: [], responsesReplies: [],
  // Embeddings and legacy completions, remote (/v1/...) and local (/local/v1/...).
  sides: [],
};

// The local server's own Ollama answers: one document, or NDJSON lines.
const kNativeDone = {
  model: 'local-model', created_at: '2025-01-01T00:00:00Z', message: { role: 'assistant', content: '' },
  done: true, done_reason: 'stop', prompt_eval_count: 11, eval_count: 5,
};
function nativeChat(body) {
  if (body.stream === false) {
    return json({ ...kNativeDone, message: { role: 'assistant', content: 'native answer' } });
  }
  const line = (content) => JSON.stringify({ ...kNativeDone, message: { role: 'assistant', content }, done: false,
    done_reason: undefined, prompt_eval_count: undefined, eval_count: undefined });
  return {
    status: 200, headers: { 'content-type': 'application/x-ndjson' },
    body: [line('native '), line('stream'), JSON.stringify(kNativeDone)].join('\n') + '\n',
  };
}

function sideAnswer(url, body) {
  if (url.endsWith('/embeddings')) {
    const inputs = Array.isArray(body.input) ? body.input : [body.input];
    return json({ object: 'list', model: body.model, usage: { prompt_tokens: 4, total_tokens: 4 },
      data: inputs.map((_, index) => ({ object: 'embedding', index, embedding: [0.5, index] })) });
  }
  const text = url.startsWith('/local') ? 'middle' : 'x = 1';
  if (body.stream) {
    return sse([JSON.stringify({ id: 'cmpl-1', object: 'text_completion', created: 1, model: body.model,
      choices: [{ index: 0, text, finish_reason: 'stop', logprobs: null }] }),
    JSON.stringify({ id: 'cmpl-1', object: 'text_completion', created: 1, model: body.model, choices: [],
      usage: { prompt_tokens: 6, completion_tokens: 2, total_tokens: 8 } }), '[DONE]']);
  }
  return json({ id: 'cmpl-1', object: 'text_completion', created: 1, model: body.model,
    choices: [{ index: 0, text, finish_reason: 'stop', logprobs: null }],
    usage: { prompt_tokens: 6, completion_tokens: 2, total_tokens: 8 } });
}

function sse(events) {
  return {
    status: 200,
    headers: { 'content-type': 'text/event-stream' },
    body: events.map((e) => (typeof e === 'string' ? `data: ${e}\n\n`
      : `${e.event ? `event: ${e.event}\n` : ''}data: ${JSON.stringify(e.data)}\n\n`)).join(''),
  };
}

// Answers one scripted reply; 'down' resets the connection.
function reply(res, scripted, fallback) {
  const r = scripted ?? fallback;
  if (r === 'down') {
    res.socket.destroy();
    return;
  }
  res.writeHead(r.status, r.headers);
  res.end(r.body);
}

function recorded(req, body) {
  return { at: Date.now(), url: req.url, body: JSON.parse(body), headers: req.headers };
}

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

const json = (doc, status = 200, headers = {}) => ({
  status, headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(doc),
});

const anthropicAnswer = (text) => json({
  id: 'msg_native', type: 'message', role: 'assistant', model: kNativeModel,
  content: [{ type: 'text', text }], stop_reason: 'end_turn', stop_sequence: null,
  usage: { input_tokens: 12, output_tokens: 4 },
});

const responsesDoc = (text) => ({
  id: 'resp_1', object: 'response', created_at: 1700000000, status: 'completed', model: 'gpt-4o',
  error: null, incomplete_details: null,
  output: [{
    type: 'message', id: 'msg_1', status: 'completed', role: 'assistant',
    content: [{ type: 'output_text', text, annotations: [] }],
  }],
  usage: { input_tokens: 5, output_tokens: 2, total_tokens: 7 },
});
const responsesAnswer = (text) => json(responsesDoc(text));

function startUpstream() {
  upstream.server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (/^(\/local)?\/v1\/(embeddings|completions)$/.test(req.url)) {
        upstream.sides.push(recorded(req, body));
        reply(res, sideAnswer(req.url, JSON.parse(body)));
        return;
      }
      if (req.url === '/local/api/chat') {
        upstream.native.push({ method: req.method, url: req.url, body });
        reply(res, nativeChat(JSON.parse(body)));
        return;
      }
      if (req.url === '/local/api/embed') {
        upstream.native.push({ method: req.method, url: req.url, body });
        reply(res, json({ model: 'nomic-embed', embeddings: [[0.25, 0.75]], prompt_eval_count: 3 }));
        return;
      }
      if (req.url === '/local/v1/chat/completions') {
        upstream.locals.push(recorded(req, body));
        reply(res, upstream.localDown ? 'down' : upstream.localReplies.shift(), answer('local'));
        return;
      }
      if (req.url.startsWith('/anthropic/v1/messages')) {
        upstream.anthropic.push(recorded(req, body));
        reply(res, upstream.anthropicReplies.shift(), anthropicAnswer('native'));
        return;
      }
      if (req.url === '/v1/responses') {
        upstream.responses.push(recorded(req, body));
        reply(res, upstream.responsesReplies.shift(), responsesAnswer('from responses'));
        return;
      }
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
    `  model: "${kLocalModel}"`,
    'routing:',
    '  fast_local_intents: ["SHELL"]',
    'upstreams:',
    `  - { name: "openai", url: "http://127.0.0.1:${upstream.port}/v1", models: ["gpt-4o", "text-embed"] }`,
    `  - { name: "anthropic", url: "http://127.0.0.1:${upstream.port}/anthropic/v1", api: anthropic,`,
    `      api_key: "sk-upstream", models: ["${kNativeModel}"] }`,
    'image_pipeline:',
    '  rewrite: true',
    'cache:',
    '  mode: "exact"',
    `  cache_dir: "${path.join(quillfen.dir, 'cache')}"`,
    'api_key_profiles:',
    `  - { name: "team", key: "${kKey}", chain: [], skip_intent_classification: true, cache: false }`,
    `  - { name: "routed", key: "${kRouted}", chain: ["openai", "anthropic"], cache: false }`,
    `  - { name: "cached", key: "${kCached}", chain: [], skip_intent_classification: true }`,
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
  for (const list of ['locals', 'anthropic', 'responses', 'sides']) upstream[list].length = 0;
  upstream.localReplies = [];
  upstream.localDown = false;
  upstream.anthropicReplies = [];
  upstream.responsesReplies = [];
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

test('ollama client at the root: the model list with remote models, ps, show of a remote model', async () => {
  reset();
  const ollama = new Ollama({
    host: `http://127.0.0.1:${quillfen.port}`, headers: { Authorization: `Bearer ${kRouted}` },
  });
  const list = await ollama.list();
  assert.deepEqual(list.models.map((m) => m.name), ['qwen:7b', 'gpt-4o', 'text-embed', kNativeModel]);
  const ps = await ollama.ps();
  assert.equal(ps.models[0].name, 'qwen:7b');
  const show = await ollama.show({ model: 'gpt-4o' });
  assert.equal(show.details.family, 'remote');
  assert.deepEqual(upstream.native.map((r) => `${r.method} ${r.url}`), ['GET /local/api/tags', 'GET /local/api/ps']);
});

const rootOllama = () => new Ollama({
  host: `http://127.0.0.1:${quillfen.port}`, headers: { Authorization: `Bearer ${kRouted}` },
});
const kRemoteQuestion = 'Explain the history of the printing press';

test('ollama client: chat routed remote, plain, streamed and with a tool call', async () => {
  reset(answer('from remote'));
  const plain = await rootOllama().chat({
    model: 'gpt-4o', messages: [{ role: 'user', content: kRemoteQuestion, images: ['iVBORw0KGgo'] }],
    options: { temperature: 0.3, num_predict: 64 },
  });
  assert.equal(plain.message.content, 'from remote');
  assert.equal(plain.done, true);
  assert.equal(plain.done_reason, 'stop');
  assert.equal(plain.prompt_eval_count, 5);
  assert.equal(plain.eval_count, 3);
  const sent = upstream.chats[0].body;
  assert.equal(sent.temperature, 0.3);
  assert.equal(sent.max_tokens, 64);
  assert.equal(sent.messages[0].content[1].image_url.url, 'data:image/png;base64,iVBORw0KGgo');

  reset(sse([chatChunk({ role: 'assistant', content: '' }), chatChunk({ content: 'Hel' }),
    chatChunk({ content: 'lo' }, 'stop'),
    JSON.stringify({ id: 'chatcmpl-s', object: 'chat.completion.chunk', model: 'gpt-4o', choices: [],
      usage: { prompt_tokens: 9, completion_tokens: 2, total_tokens: 11 } }), '[DONE]']));
  const parts = [];
  for await (const part of await rootOllama().chat({
    model: 'gpt-4o', messages: [{ role: 'user', content: kRemoteQuestion }], stream: true,
  })) parts.push(part);
  assert.equal(parts.map((p) => p.message.content).join(''), 'Hello');
  assert.deepEqual(parts.map((p) => p.done), [false, false, true]);
  assert.equal(parts.at(-1).prompt_eval_count, 9);
  assert.equal(parts.at(-1).eval_count, 2);
  assert.equal(upstream.chats[0].body.stream, true);

  reset(completion({ role: 'assistant', content: null, tool_calls: [{ id: 'call_1', type: 'function',
    function: { name: 'weather', arguments: '{"city":"Oslo"}' } }] }, 'tool_calls'));
  const tools = [{ type: 'function', function: { name: 'weather', description: 'Weather of a city',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] } } }];
  const called = await rootOllama().chat({
    model: 'gpt-4o', messages: [{ role: 'user', content: kRemoteQuestion }], tools, stream: false,
  });
  assert.deepEqual(called.message.tool_calls, [{ function: { name: 'weather', arguments: { city: 'Oslo' } } }]);
  assert.equal(upstream.chats[0].body.tools[0].function.name, 'weather');
});

test('ollama client: a shell question goes to the local Ollama server natively', async () => {
  reset();
  const plain = await rootOllama().chat({
    model: 'gpt-4o', messages: [{ role: 'user', content: 'list the files in this directory' }],
    options: { num_ctx: 4096 }, keep_alive: '10m', stream: false,
  });
  assert.equal(plain.message.content, 'native answer');
  assert.equal(plain.eval_count, 5);
  const parts = [];
  for await (const part of await rootOllama().chat({
    model: 'gpt-4o', messages: [{ role: 'user', content: 'list the files in this directory' }], stream: true,
  })) parts.push(part);
  assert.equal(parts.map((p) => p.message.content).join(''), 'native stream');
  assert.equal(parts.at(-1).done, true);
  const chats = upstream.native.filter((r) => r.url === '/local/api/chat').map((r) => JSON.parse(r.body));
  assert.equal(chats.length, 2);
  assert.equal(chats[0].model, kLocalModel);
  assert.equal(chats[0].options.num_ctx, 4096);
  assert.equal(chats[0].keep_alive, '10m');
  assert.equal(upstream.chats.length, 0);
});

test('ollama client: generate, and embed locally and remotely', async () => {
  reset(answer('generated'));
  const generated = await rootOllama().generate({ model: 'gpt-4o', system: 'Be brief', prompt: kRemoteQuestion });
  assert.equal(generated.response, 'generated');
  assert.equal(generated.done, true);
  assert.deepEqual(upstream.chats[0].body.messages.map((m) => m.role), ['system', 'user']);

  const local = await rootOllama().embed({ model: 'nomic-embed', input: 'a' });
  assert.deepEqual(local.embeddings, [[0.25, 0.75]]);
  const remote = await rootOllama().embed({ model: 'text-embed', input: ['a', 'b'] });
  assert.deepEqual(remote.embeddings, [[0.5, 0], [0.5, 1]]);
  assert.equal(remote.prompt_eval_count, 4);
  assert.deepEqual(upstream.sides.map((r) => r.url), ['/v1/embeddings']);
  assert.deepEqual(upstream.sides[0].body.input, ['a', 'b']);
});

// --- openai: embeddings and completions ---------------------------------------
const openai = () => new OpenAI({ baseURL: baseURL(), apiKey: kKey, maxRetries: 0 });

test('openai client: embeddings.create forwards every input form', async () => {
  reset();
  const one = await openai().embeddings.create({ model: 'text-embed', input: 'hello', encoding_format: 'float' });
  assert.deepEqual(one.data[0].embedding, [0.5, 0]);
  assert.equal(one.usage.prompt_tokens, 4);
  await openai().embeddings.create({ model: 'text-embed', input: [[1, 2, 3], [4]], encoding_format: 'float' });
  assert.deepEqual(upstream.sides.map((r) => r.body.input), ['hello', [[1, 2, 3], [4]]]);
  assert.equal(upstream.sides[0].headers.authorization, `Bearer ${kKey}`);
});

test('openai client: completions.create plain, streamed, and with a suffix to the local model', async () => {
  reset();
  const plain = await openai().completions.create({ model: 'gpt-4o', prompt: 'x =' });
  assert.equal(plain.choices[0].text, 'x = 1');
  assert.equal(plain.usage.completion_tokens, 2);
  let text = '';
  let usage = null;
  for await (const chunk of await openai().completions.create({ model: 'gpt-4o', prompt: 'x =', stream: true })) {
    text += chunk.choices[0]?.text ?? '';
    usage = chunk.usage ?? usage;
  }
  assert.equal(text, 'x = 1');
  assert.equal(usage.prompt_tokens, 6);
  assert.deepEqual(upstream.sides[1].body.stream_options, { include_usage: true });

  const fim = await openai().completions.create({ model: kLocalModel, prompt: 'def f(', suffix: '):' });
  assert.equal(fim.choices[0].text, 'middle');
  assert.deepEqual(upstream.sides.map((r) => r.url), ['/v1/completions', '/v1/completions', '/local/v1/completions']);
  assert.equal(upstream.sides[2].body.suffix, '):');
});

test('openai client: a plain answer from the cache serves the same request streamed', async () => {
  reset(answer('kept once'));
  const client = new OpenAI({ baseURL: baseURL(), apiKey: kCached, maxRetries: 0 });
  const request = { model: 'gpt-4o', messages: [{ role: 'user', content: 'what is kept?' }], temperature: 0 };
  const plain = await client.chat.completions.create(request);
  assert.equal(plain.choices[0].message.content, 'kept once');
  // The answer is kept after it was sent.
  for (let attempt = 0; attempt < 100; ++attempt) {
    const metrics = await (await fetch(`http://127.0.0.1:${quillfen.port}/metrics`)).text();
    if (/^quillfen_cache_stores_total 1$/m.test(metrics)) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const { data, response } = await client.chat.completions.create({ ...request, stream: true }).withResponse();
  let text = '';
  let usage = null;
  for await (const chunk of data) {
    text += chunk.choices[0]?.delta?.content ?? '';
    usage = chunk.usage ?? usage;
  }
  assert.equal(response.headers.get('x-quillfen-cache'), 'hit');
  assert.equal(text, 'kept once');
  assert.equal(usage.completion_tokens, 3);
  assert.equal(upstream.chats.length, 1);
});

// --- Anthropic SDK -------------------------------------------------------------
const anthropic = () => new Anthropic({
  apiKey: kRouted, baseURL: `http://127.0.0.1:${quillfen.port}`, maxRetries: 0,
});

const chatChunk = (delta, finish = null) => JSON.stringify({
  id: 'chatcmpl-s', object: 'chat.completion.chunk', model: 'gpt-4o',
  choices: [{ index: 0, delta, finish_reason: finish }],
});

test('Anthropic SDK: a plain answer through an OpenAI-style remote', async () => {
  reset(answer('Hello from chat'));
  const message = await anthropic().messages.create({
    model: 'gpt-4o', max_tokens: 64, system: 'Be brief.', messages: [{ role: 'user', content: 'Say hello' }],
  });
  assert.equal(message.content[0].text, 'Hello from chat');
  assert.equal(message.stop_reason, 'end_turn');
  assert.deepEqual(message.usage, { input_tokens: 5, output_tokens: 3 });
  const sent = upstream.chats[0];
  assert.deepEqual(sent.body.messages[0], { role: 'system', content: 'Be brief.' });
  assert.equal(sent.headers.authorization, `Bearer ${kRouted}`);
  assert.equal(sent.headers['anthropic-version'], undefined);
});

test('Anthropic SDK: a streamed answer with usage at start and end', async () => {
  reset(sse([chatChunk({ role: 'assistant', content: '' }), chatChunk({ content: 'Hel' }),
    chatChunk({ content: 'lo' }, 'stop'),
    JSON.stringify({ id: 'chatcmpl-s', choices: [], usage: { prompt_tokens: 9, completion_tokens: 2 } }),
    '[DONE]']));
  const stream = anthropic().messages.stream({
    model: 'gpt-4o', max_tokens: 64, messages: [{ role: 'user', content: 'Say hello, please' }],
  });
  const events = [];
  stream.on('streamEvent', (e) => events.push(e));
  const message = await stream.finalMessage();
  assert.equal(message.content[0].text, 'Hello');
  assert.equal(message.stop_reason, 'end_turn');
  const start = events.find((e) => e.type === 'message_start');
  assert.ok(start.message.usage.input_tokens > 0);
  const delta = events.find((e) => e.type === 'message_delta');
  assert.equal(delta.usage.output_tokens, 2);
  assert.equal(upstream.chats[0].body.stream_options.include_usage, true);
});

test('Anthropic SDK: a tool-use round trip with a local server that reports stop', async () => {
  reset();
  upstream.localReplies.push(completion({
    role: 'assistant', content: '',
    tool_calls: [{ id: 'call_7', type: 'function', function: { name: 'weather', arguments: '{"city":"Oslo"}' } }],
  }, 'stop'), answer('3 degrees'));
  const client = anthropic();
  const tools = [{
    name: 'weather', description: 'Current weather',
    input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  }];
  const question = { role: 'user', content: 'Weather in Oslo?' };
  const first = await client.messages.create({ model: kLocalModel, max_tokens: 64, tools, messages: [question] });
  assert.equal(first.stop_reason, 'tool_use');
  const call = first.content.find((b) => b.type === 'tool_use');
  assert.deepEqual(call.input, { city: 'Oslo' });
  const second = await client.messages.create({
    model: kLocalModel, max_tokens: 64, tools,
    messages: [question, { role: 'assistant', content: first.content },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: call.id, content: '3 degrees' }] }],
  });
  assert.equal(second.content[0].text, '3 degrees');
  const sent = upstream.locals[1].body.messages;
  assert.equal(sent[1].tool_calls[0].id, 'call_7');
  assert.deepEqual(sent[2], { role: 'tool', content: '3 degrees', tool_call_id: 'call_7' });
  assert.equal(upstream.locals[0].body.tools[0].function.parameters.required[0], 'city');
});

test('Anthropic SDK: an upstream 429 is a RateLimitError with its retry-after', async () => {
  reset(json({ error: { message: 'slow down', type: 'rate_limit_error' } }, 429, { 'retry-after': '3' }));
  await assert.rejects(
    anthropic().messages.create({ model: 'gpt-4o', max_tokens: 8, messages: [{ role: 'user', content: 'hi' }] }),
    (err) => {
      assert.ok(err instanceof Anthropic.RateLimitError, String(err));
      assert.equal(err.status, 429);
      assert.equal(err.headers.get ? err.headers.get('retry-after') : err.headers['retry-after'], '3');
      return true;
    });
});

test('Anthropic SDK: count_tokens estimated, and native for an Anthropic model', async () => {
  reset();
  const estimate = await anthropic().messages.countTokens({
    model: 'gpt-4o', messages: [{ role: 'user', content: 'abcdefgh' }],
  });
  assert.equal(estimate.input_tokens, 2);
  upstream.anthropicReplies.push(json({ input_tokens: 42 }));
  const native = await anthropic().messages.countTokens({
    model: kNativeModel, messages: [{ role: 'user', content: 'abcdefgh' }],
  });
  assert.equal(native.input_tokens, 42);
  assert.equal(upstream.anthropic[0].url, '/anthropic/v1/messages/count_tokens');
});

test('Anthropic SDK: native answers from an Anthropic upstream, plain and streamed', async () => {
  reset();
  const client = anthropic();
  const message = await client.messages.create({
    model: kNativeModel, max_tokens: 64, messages: [{ role: 'user', content: 'hello there' }],
  });
  assert.equal(message.content[0].text, 'native');
  assert.equal(upstream.anthropic[0].headers['x-api-key'], 'sk-upstream');
  assert.ok(upstream.anthropic[0].headers['anthropic-version']);
  upstream.anthropicReplies.push(sse([
    { event: 'message_start', data: { type: 'message_start', message: { id: 'msg_n', type: 'message', role: 'assistant', model: kNativeModel, content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 7, output_tokens: 1 } } } },
    { event: 'content_block_start', data: { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } } },
    { event: 'content_block_delta', data: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'streamed' } } },
    { event: 'content_block_stop', data: { type: 'content_block_stop', index: 0 } },
    { event: 'message_delta', data: { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 5 } } },
    { event: 'message_stop', data: { type: 'message_stop' } },
  ]));
  const streamed = await client.messages.stream({
    model: kNativeModel, max_tokens: 64, messages: [{ role: 'user', content: 'hello there' }],
  }).finalMessage();
  assert.equal(streamed.content[0].text, 'streamed');
  assert.equal(streamed.usage.output_tokens, 5);
});

test('Anthropic SDK: a shell-like question goes to the local server, and to the remote when it is down', async () => {
  reset();
  const question = { model: kNativeModel, max_tokens: 64, messages: [{ role: 'user', content: 'ls -la' }] };
  const local = await anthropic().messages.create(question);
  assert.equal(local.content[0].text, 'local');
  assert.equal(upstream.locals.length, 1);
  assert.equal(upstream.anthropic.length, 0);
  upstream.localDown = true;
  const fallback = await anthropic().messages.create(question);
  assert.equal(fallback.content[0].text, 'native');
  assert.equal(upstream.anthropic.length, 1);
  upstream.localDown = false;
});

// --- Vercel AI SDK, Responses API ---------------------------------------------
test('AI SDK: the default openai() factory works through /v1/responses, plain and streamed', async () => {
  reset();
  const result = await generateText({ model: aiOpenAI()('gpt-4o'), prompt: 'hi' });
  assert.equal(result.text, 'from responses');
  assert.equal(upstream.responses[0].body.model, 'gpt-4o');
  assert.equal(upstream.responses[0].headers.authorization, `Bearer ${kKey}`);

  const item = { type: 'message', id: 'msg_1', status: 'in_progress', role: 'assistant', content: [] };
  const done = { ...item, status: 'completed', content: [{ type: 'output_text', text: 'streamed', annotations: [] }] };
  const base = { ...responsesDoc(''), status: 'in_progress', output: [], usage: null };
  upstream.responsesReplies.push(sse([
    { event: 'response.created', data: { type: 'response.created', sequence_number: 0, response: base } },
    { event: 'response.output_item.added', data: { type: 'response.output_item.added', sequence_number: 1, output_index: 0, item } },
    { event: 'response.output_text.delta', data: { type: 'response.output_text.delta', sequence_number: 2, item_id: 'msg_1', output_index: 0, content_index: 0, delta: 'streamed', logprobs: [] } },
    { event: 'response.output_item.done', data: { type: 'response.output_item.done', sequence_number: 3, output_index: 0, item: done } },
    { event: 'response.completed', data: { type: 'response.completed', sequence_number: 4, response: responsesDoc('streamed') } },
  ]));
  const stream = streamText({ model: aiOpenAI()('gpt-4o'), prompt: 'hi' });
  let text = '';
  for await (const piece of stream.textStream) text += piece;
  assert.equal(text, 'streamed');
  assert.equal(upstream.responses[1].body.stream, true);
});

// --- Images --------------------------------------------------------------------
// A 1920x1080 screenshot-like PNG (light background, dark bars as text, a
// noisy panel), made here so that nothing binary is committed.
function screenshotPng(width = 1920, height = 1080) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc32 = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc32(body));
    return Buffer.concat([head, body, tail]);
  };
  const raw = Buffer.alloc((width * 3 + 1) * height, 236);
  let seed = 12345;
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    raw[row] = 0;
    for (let x = 0; x < width; x++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const inPanel = x > width - 700 && x < width - 60 && y > 200 && y < 600;
      const inText = y % 14 < 8 && x % 60 < 44 && !inPanel;
      const v = inPanel ? (seed >>> 24) : inText ? 30 : 236;
      raw.fill(v, row + 1 + x * 3, row + 4 + x * 3);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// Width and height from a PNG's IHDR.
function pngSize(buf) {
  assert.equal(buf.subarray(1, 4).toString('ascii'), 'PNG');
  return [buf.readUInt32BE(16), buf.readUInt32BE(20)];
}

test('AI SDK: a large screenshot reaches the upstream shrunk to 1024 px', async () => {
  reset();
  const png = screenshotPng();
  await generateText({
    model: aiOpenAI().chat('gpt-4o'),
    messages: [{
      role: 'user',
      content: [{ type: 'text', text: 'What does this show?' }, { type: 'file', data: png, mediaType: 'image/png' }],
    }],
  });
  const url = upstream.chats[0].body.messages[0].content[1].image_url.url;
  const match = /^data:image\/png;base64,(.*)$/.exec(url);
  assert.ok(match, url.slice(0, 40));
  const sent = Buffer.from(match[1], 'base64');
  assert.deepEqual(pngSize(sent), [1024, 576]);
  assert.ok(sent.length < png.length);
});

test('Anthropic SDK: a large screenshot reaches an Anthropic upstream shrunk to 1024 px', async () => {
  reset();
  const png = screenshotPng();
  await anthropic().messages.create({
    model: kNativeModel, max_tokens: 64,
    messages: [{ role: 'user', content: [
      { type: 'image', source: { type: 'base64', media_type: 'image/png', data: png.toString('base64') } },
      { type: 'text', text: 'What does this show?' },
    ] }],
  });
  const source = upstream.anthropic[0].body.messages[0].content[0].source;
  assert.equal(source.media_type, 'image/png');
  assert.deepEqual(pngSize(Buffer.from(source.data, 'base64')), [1024, 576]);
});
