// The coding agents as a person runs them, pointed at quillfen: Claude Code
// (`claude -p`) through /v1/messages to an Anthropic-native and to an
// OpenAI-style upstream, Codex (`codex exec`) through /v1/responses. A
// loopback fake plays every upstream and answers by looking at what it got:
// a tool call for a request that asks to read a file, the tool's output
// echoed back once it arrives, a plain answer otherwise. Run by
// tests/agents/run.sh inside a network namespace with only loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';

const binary = process.env.QUILLFEN_BINARY;
const agents = process.env.AGENTS_BIN;
const kSecret = 'amber-falcon-42';
const kNativeModel = 'claude-native';
const kOpenAiModel = 'gpt-4o';

// --- The fake upstreams ------------------------------------------------------
const seen = { anthropic: [], chat: [], local: [], responses: [] };

function sseEvents(events) {
  return events.map((e) => (e.event ? `event: ${e.event}\n` : '') + `data: ${typeof e.data === 'string' ? e.data : JSON.stringify(e.data)}\n\n`).join('');
}

function send(res, status, contentType, body) {
  res.writeHead(status, { 'content-type': contentType });
  res.end(body);
}

// What the person asked in the last user turn, agent context included.
function lastUserText(blocksOrText) {
  if (typeof blocksOrText === 'string') return blocksOrText;
  return (blocksOrText ?? []).filter((b) => b.type === 'text' || b.type === 'input_text').map((b) => b.text).join('\n');
}

// Anthropic Messages: a Read of notes.txt when asked to read it, the tool
// result echoed once it comes back.
// Claude Code puts a system entry after the person's turn.
function lastTurn(messages) {
  return [...messages].reverse().find((m) => m.role !== 'system');
}

function anthropicReply(body, cwd) {
  const last = lastTurn(body.messages);
  const blocks = Array.isArray(last.content) ? last.content : [];
  const result = blocks.find((b) => b.type === 'tool_result');
  let content;
  let stop = 'end_turn';
  if (result) {
    const text = typeof result.content === 'string' ? result.content
      : (result.content ?? []).map((b) => b.text ?? '').join('');
    content = [{ type: 'text', text: `the file says: ${text}` }];
  } else if (/read the file notes\.txt/.test(lastUserText(last.content))) {
    content = [{ type: 'tool_use', id: 'toolu_1', name: 'Read', input: { file_path: path.join(cwd, 'notes.txt') } }];
    stop = 'tool_use';
  } else {
    content = [{ type: 'text', text: 'pong from anthropic' }];
  }
  const events = [{ event: 'message_start', data: { type: 'message_start', message: {
    id: 'msg_1', type: 'message', role: 'assistant', model: body.model, content: [], stop_reason: null,
    stop_sequence: null, usage: { input_tokens: 10, output_tokens: 1 } } } }];
  content.forEach((block, index) => {
    if (block.type === 'text') {
      events.push({ event: 'content_block_start', data: { type: 'content_block_start', index, content_block: { type: 'text', text: '' } } });
      events.push({ event: 'content_block_delta', data: { type: 'content_block_delta', index, delta: { type: 'text_delta', text: block.text } } });
    } else {
      events.push({ event: 'content_block_start', data: { type: 'content_block_start', index, content_block: { ...block, input: {} } } });
      events.push({ event: 'content_block_delta', data: { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } } });
    }
    events.push({ event: 'content_block_stop', data: { type: 'content_block_stop', index } });
  });
  events.push({ event: 'message_delta', data: { type: 'message_delta', delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 5 } } });
  events.push({ event: 'message_stop', data: { type: 'message_stop' } });
  return events;
}

// OpenAI chat completions (remote and local): the same script in chat form.
function chatReply(body, cwd, who) {
  const last = lastTurn(body.messages);
  const chunk = (delta, finish = null) => ({ data: { id: 'c1', object: 'chat.completion.chunk', model: body.model, choices: [{ index: 0, delta, finish_reason: finish }] } });
  const events = [];
  if (last.role === 'tool') {
    const text = typeof last.content === 'string' ? last.content : lastUserText(last.content);
    events.push(chunk({ role: 'assistant', content: `the file says: ${text}` }), chunk({}, 'stop'));
  } else if (/read the file notes\.txt/.test(lastUserText(last.content))) {
    events.push(chunk({ role: 'assistant', tool_calls: [{ index: 0, id: 'call_1', type: 'function',
      function: { name: 'Read', arguments: JSON.stringify({ file_path: path.join(cwd, 'notes.txt') }) } }] }), chunk({}, 'tool_calls'));
  } else {
    events.push(chunk({ role: 'assistant', content: `pong from ${who}` }), chunk({}, 'stop'));
  }
  events.push({ data: { id: 'c1', choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } } });
  events.push({ data: '[DONE]' });
  return events;
}

// OpenAI Responses: exec_command `cat notes.txt` when asked, its output echoed.
function responsesReply(body) {
  const output = body.input.find((item) => item.type === 'function_call_output');
  const lastUser = [...body.input].reverse().find((item) => item.role === 'user');
  let item;
  if (output) {
    const text = typeof output.output === 'string' ? output.output : JSON.stringify(output.output);
    item = { type: 'message', id: 'msg_2', status: 'completed', role: 'assistant',
      content: [{ type: 'output_text', text: `the command printed: ${text}`, annotations: [] }] };
  } else if (/run cat notes\.txt/.test(lastUserText(lastUser?.content))) {
    item = { type: 'function_call', id: 'fc_1', call_id: 'call_1', name: 'exec_command', status: 'completed',
      arguments: JSON.stringify({ cmd: 'cat notes.txt' }) };
  } else {
    item = { type: 'message', id: 'msg_1', status: 'completed', role: 'assistant',
      content: [{ type: 'output_text', text: 'pong from responses', annotations: [] }] };
  }
  const response = { id: 'resp_1', object: 'response', created_at: 1700000000, status: 'completed', model: body.model,
    output: [item], usage: { input_tokens: 10, output_tokens: 5, total_tokens: 15,
      input_tokens_details: { cached_tokens: 0 }, output_tokens_details: { reasoning_tokens: 0 } } };
  const ev = (data) => ({ event: data.type, data });
  return [
    ev({ type: 'response.created', response: { ...response, status: 'in_progress', output: [] } }),
    ev({ type: 'response.output_item.added', output_index: 0, item }),
    ev({ type: 'response.output_item.done', output_index: 0, item }),
    ev({ type: 'response.completed', response }),
  ];
}

let upstream;
let upstreamPort = 0;
let workDir = '';

function startUpstream() {
  upstream = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (d) => { raw += d; });
    req.on('end', () => {
      let body;
      try {
        body = JSON.parse(raw);
      } catch {
        send(res, 400, 'application/json', '{"error":{"message":"not JSON"}}');
        return;
      }
      const record = { url: req.url, headers: req.headers, body };
      if (req.url.startsWith('/anthropic/v1/messages')) {
        seen.anthropic.push(record);
        send(res, 200, 'text/event-stream', sseEvents(anthropicReply(body, workDir)));
      } else if (req.url === '/local/v1/chat/completions') {
        seen.local.push(record);
        send(res, 200, 'text/event-stream', sseEvents(chatReply(body, workDir, 'local')));
      } else if (req.url === '/v1/chat/completions') {
        seen.chat.push(record);
        send(res, 200, 'text/event-stream', sseEvents(chatReply(body, workDir, 'remote')));
      } else if (req.url === '/v1/responses') {
        seen.responses.push(record);
        send(res, 200, 'text/event-stream', sseEvents(responsesReply(body)));
      } else {
        send(res, 404, 'application/json', '{"error":{"message":"no such route"}}');
      }
    });
  });
  return new Promise((resolve) => upstream.listen(0, '127.0.0.1', () => {
    upstreamPort = upstream.address().port;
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

async function startQuillfen() {
  quillfen.port = await freePort();
  const config = path.join(quillfen.dir, 'quillfen.yaml');
  // llm.max_context and the routing lists stay at their defaults.
  fs.writeFileSync(config, [
    'server:',
    `  bind: "127.0.0.1:${quillfen.port}"`,
    `  upstream_url: "http://127.0.0.1:${upstreamPort}/v1"`,
    '  upstream_timeout_secs: 30',
    'llm:',
    `  endpoint: "http://127.0.0.1:${upstreamPort}/local/v1/chat/completions"`,
    '  model: "local-model"',
    'upstreams:',
    `  - { name: "openai", url: "http://127.0.0.1:${upstreamPort}/v1", models: ["${kOpenAiModel}", "gpt-x"] }`,
    `  - { name: "anthropic", url: "http://127.0.0.1:${upstreamPort}/anthropic/v1", api: anthropic,`,
    `      api_key: "sk-upstream", models: ["${kNativeModel}"] }`,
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

before(async () => {
  assert.ok(binary, 'QUILLFEN_BINARY names the binary under test');
  assert.ok(agents, 'AGENTS_BIN names the folder of the agent binaries');
  quillfen.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qf-agents-'));
  workDir = path.join(quillfen.dir, 'work');
  fs.mkdirSync(workDir);
  fs.writeFileSync(path.join(workDir, 'notes.txt'), `the secret is ${kSecret}\n`);
  await startUpstream();
  await startQuillfen();
});

after(() => {
  quillfen.child?.kill('SIGKILL');
  upstream?.close();
  fs.rmSync(quillfen.dir, { recursive: true, force: true });
});

function reset() {
  for (const list of Object.values(seen)) list.length = 0;
}

// Runs an agent to its end; its output is kept for the failure message.
function run(command, args, env, timeoutMs = 45000) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { cwd: workDir, env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

function refusals() {
  return quillfen.log.split('\n').filter((line) => line.includes('Request refused'));
}

// --- Claude Code ---------------------------------------------------------------
async function claude(prompt, model, extra = []) {
  const home = fs.mkdtempSync(path.join(quillfen.dir, 'claude-home-'));
  const result = await run(path.join(agents, 'claude'), ['-p', prompt, '--output-format', 'json', '--model', model, ...extra], {
    HOME: home,
    ANTHROPIC_BASE_URL: `http://127.0.0.1:${quillfen.port}`,
    ANTHROPIC_API_KEY: 'sk-agent',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_TELEMETRY: '1',
    DISABLE_AUTOUPDATER: '1',
  });
  const where = `exit ${result.code}\nstdout: ${result.stdout}\nstderr: ${result.stderr.slice(-2000)}\nquillfen:\n${quillfen.log.slice(-4000)}`;
  let doc;
  try {
    doc = JSON.parse(result.stdout);
  } catch {
    assert.fail(`claude printed no JSON result\n${where}`);
  }
  assert.equal(doc.is_error, false, where);
  return { text: doc.result, where };
}

for (const [kind, model, requests] of [['Anthropic-native', kNativeModel, 'anthropic'], ['OpenAI-style', kOpenAiModel, 'chat']]) {
  test(`Claude Code to an ${kind} upstream: a plain prompt`, async () => {
    reset();
    const { text, where } = await claude('say pong', model);
    assert.match(text, /pong from (anthropic|remote)/, where);
    assert.ok(seen[requests].length >= 1, where);
    if (requests === 'anthropic') {
      // The agent's own headers reach the native upstream; its key does not.
      const headers = seen.anthropic[0].headers;
      assert.match(headers['user-agent'] ?? '', /^claude-cli\//, where);
      assert.ok(headers['x-claude-code-session-id'], where);
      assert.equal(headers['x-api-key'], 'sk-upstream', where);
    }
    assert.deepEqual(refusals(), []);
  });

  test(`Claude Code to an ${kind} upstream: one tool round trip`, async () => {
    reset();
    const { text, where } = await claude('read the file notes.txt and tell me what it says', model, ['--allowedTools', 'Read']);
    assert.match(text, new RegExp(kSecret), where);
    assert.ok(seen[requests].length >= 2, where);
    assert.deepEqual(refusals(), []);
  });
}

test('Claude Code: a neutral question stays remote; the agent\'s reminders are not classified', async () => {
  reset();
  const { text, where } = await claude('what does this project do?', kOpenAiModel, ['--system-prompt', 'You are terse.']);
  assert.match(text, /pong from remote/, where);
  assert.equal(seen.local.length, 0, where);
  assert.deepEqual(refusals(), []);
});

test('Claude Code: a shell question is answered by the local model, which sees the question', async () => {
  reset();
  // The agent's own system prompt is replaced by a short one, so that the
  // conversation fits the default local budget (see the next test).
  const { text, where } = await claude('run git status in the shell', kOpenAiModel, ['--system-prompt', 'You are terse.']);
  assert.match(text, /pong from local/, where);
  assert.equal(seen.local.length, 1, where);
  const sent = seen.local[0].body.messages;
  assert.ok(sent.some((m) => m.role === 'user' && JSON.stringify(m.content).includes('run git status in the shell')), where);
  assert.equal(seen.chat.length, 0, where);
  assert.deepEqual(refusals(), []);
});

test('Claude Code: with its whole system prompt a shell question goes remote, never to the local model without it', async () => {
  reset();
  const { text, where } = await claude('run git status in the shell', kOpenAiModel);
  assert.match(text, /pong from remote/, where);
  assert.equal(seen.local.length, 0, where);
  assert.match(quillfen.log, /the latest user message exceeds local budget, falling back to remote/);
  assert.deepEqual(refusals(), []);
});

// --- Codex ---------------------------------------------------------------------
async function codex(prompt) {
  const home = fs.mkdtempSync(path.join(quillfen.dir, 'codex-home-'));
  fs.writeFileSync(path.join(home, 'config.toml'), [
    'model = "gpt-x"',
    'model_provider = "quillfen"',
    '',
    '[model_providers.quillfen]',
    'name = "quillfen"',
    `base_url = "http://127.0.0.1:${quillfen.port}/v1"`,
    'env_key = "QUILLFEN_KEY"',
    'wire_api = "responses"',
    '',
    '[features]',
    'plugins = false',
    '',
  ].join('\n'));
  const last = path.join(home, 'last-message.txt');
  const result = await run(path.join(agents, 'codex'), ['exec', '--skip-git-repo-check', '--dangerously-bypass-approvals-and-sandbox', '-o', last, prompt], {
    HOME: home,
    CODEX_HOME: home,
    QUILLFEN_KEY: 'sk-agent',
  });
  const where = `exit ${result.code}\nstdout: ${result.stdout.slice(-2000)}\nstderr: ${result.stderr.slice(-2000)}\nquillfen:\n${quillfen.log.slice(-4000)}`;
  assert.equal(result.code, 0, where);
  return { text: fs.existsSync(last) ? fs.readFileSync(last, 'utf8') : '', where };
}

test('Codex through /v1/responses: a plain prompt, with its own headers passed on', async () => {
  reset();
  const { text, where } = await codex('say pong');
  assert.match(text, /pong from responses/, where);
  assert.ok(seen.responses.length >= 1, where);
  const headers = seen.responses[0].headers;
  assert.match(headers['user-agent'] ?? '', /^codex_exec\//, where);
  assert.equal(headers.originator, 'codex_exec', where);
  assert.ok(headers['session-id'], where);
  assert.equal(headers.authorization, 'Bearer sk-agent', where);
  assert.deepEqual(refusals(), []);
});

test('Codex through /v1/responses: one tool round trip', async () => {
  reset();
  const { text, where } = await codex('run cat notes.txt and tell me what it printed');
  assert.match(text, new RegExp(kSecret), where);
  assert.ok(seen.responses.length >= 2, where);
  assert.deepEqual(refusals(), []);
});
