// The official Anthropic SDK as an assistant uses it, pointed at quorvant with `anthropic.enabled`:
// a design question goes to the remote (the fake model server's Messages API, named "remote") and
// comes back as the fake wrote it, a shell question goes to the local model (the fake's chat API,
// named "local") and comes back translated. Five words per answer. Prints "ok <case>" for each case
// that holds; any failure ends the program with status 1.
//
// Environment: QUORVANT_BASE_URL (the proxy's base URL, without /v1) and ANTHROPIC_API_KEY. With
// QUORVANT_LOCAL_NAME=remote the cases run against the remote fake alone, every question answered
// by it.

'use strict';

const assert = require('node:assert/strict');
const { Anthropic, RateLimitError } = require('@anthropic-ai/sdk');
const { VERSION } = require('@anthropic-ai/sdk/version');

const client = new Anthropic({ baseURL: process.env.QUORVANT_BASE_URL, maxRetries: 0, timeout: 20000 });
const localName = process.env.QUORVANT_LOCAL_NAME ?? 'local';

const MODEL = 'claude-test-1';
const DESIGN = 'what is a good design for a cache?';
const SHELL = 'list the files in src';

function words(name) {
  return [1, 2, 3, 4, 5].map((i) => `${name}-${i}`).join(' ');
}

function ask(text, extra = {}) {
  return { model: MODEL, max_tokens: 1024, messages: [{ role: 'user', content: text }], ...extra };
}

// What every answer holds, whichever road it took.
function checkMessage(message, text, stopReason = 'end_turn') {
  assert.equal(message.type, 'message');
  assert.equal(message.role, 'assistant');
  assert.match(message.id, /\S/);
  assert.deepEqual(message.content, [{ type: 'text', text, ...citations(message.content[0]) }]);
  assert.equal(message.stop_reason, stopReason);
  assert.equal(message.stop_sequence ?? null, null);
  assert.equal(typeof message.usage.input_tokens, 'number');
  assert.equal(message.usage.output_tokens, 5);
}

// The SDK's stream helper adds "citations": null to text blocks it puts together.
function citations(block) {
  return block && 'citations' in block ? { citations: block.citations } : {};
}

async function whole(text, name) {
  const { data, response } = await client.messages.create(ask(text)).withResponse();
  checkMessage(data, words(name));
  assert.equal(response.status, 200);
  return { data, response };
}

// Every event as the SDK hands it over, in the order Anthropic's streams keep, and the message the
// SDK puts together from them.
async function streamed(text, name) {
  const stream = client.messages.stream(ask(text));
  const kinds = [];
  let deltas = '';
  for await (const event of stream) {
    kinds.push(event.type);
    if (event.type === 'content_block_delta' && event.delta.type === 'text_delta') deltas += event.delta.text;
  }
  const message = await stream.finalMessage();
  assert.equal(kinds[0], 'message_start', kinds.join());
  assert.deepEqual(kinds.slice(-2), ['message_delta', 'message_stop'], kinds.join());
  const blocks = kinds.filter((k) => k.startsWith('content_block_'));
  assert.equal(blocks[0], 'content_block_start', kinds.join());
  assert.equal(blocks.at(-1), 'content_block_stop', kinds.join());
  checkMessage(message, words(name));
  assert.equal(deltas, words(name));
}

const tools = [{
  name: 'Bash',
  description: 'Runs a command',
  input_schema: { type: 'object', properties: { command: { type: 'string' } }, required: ['command'] },
}];

// The local model asks for the tool (streamed, its input in pieces), the client answers with the
// tool's output, and a final text answers that.
async function toolRoundTrip() {
  const question = { role: 'user', content: `${SHELL} fake:tool=Bash fake:tool-arg=command:echo%20hi` };
  const stream = client.messages.stream({ model: MODEL, max_tokens: 1024, messages: [question], tools });
  const pieces = [];
  stream.on('inputJson', (partial) => pieces.push(partial));
  const call = await stream.finalMessage();
  assert.equal(call.stop_reason, 'tool_use');
  const use = call.content.find((block) => block.type === 'tool_use');
  assert.ok(use, JSON.stringify(call.content));
  assert.equal(use.name, 'Bash');
  assert.deepEqual(use.input, { command: 'echo hi' });
  assert.match(use.id, /\S/);
  assert.ok(pieces.length >= 1, 'the input arrives as input_json_delta events');

  const answer = await client.messages.create({
    model: MODEL,
    max_tokens: 1024,
    tools,
    messages: [
      question,
      { role: 'assistant', content: call.content },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: 'hi\n' }] },
    ],
  });
  assert.equal(answer.stop_reason, 'end_turn');
  assert.equal(answer.content.length, 1);
  return answer.content[0].text;
}

async function refused() {
  await assert.rejects(client.messages.create(ask('hello there', { model: 'claude-test-1 fake:status=429' })), (error) => {
    assert.ok(error instanceof RateLimitError, `${error.constructor.name}: ${error.message}`);
    assert.equal(error.status, 429);
    assert.deepEqual(error.error, { type: 'error', error: { type: 'rate_limit_error', message: 'fake status 429' } });
    assert.match(error.requestID ?? '', /^req_fake_remote_/);
    return true;
  });
}

const cases = [
  ['whole answer from the remote, with its request id', async () => {
    const { data, response } = await whole(DESIGN, 'remote');
    assert.match(response.headers.get('request-id') ?? '', /^req_fake_remote_/);
    assert.equal(data._request_id, response.headers.get('request-id'));
    assert.equal(data.usage.input_tokens, Math.floor(Buffer.byteLength(DESIGN) / 4));
  }],
  ['whole answer from the local model', () => whole(SHELL, localName)],
  ['streamed answer from the remote', () => streamed(DESIGN, 'remote')],
  ['streamed answer from the local model', () => streamed(SHELL, localName)],
  ['a tool round trip started by the local model', async () => {
    // The turn with the tool's output continues the shell question; the remote fake quotes it.
    const expected = localName === 'local' ? words('local') : `${words('remote')}\ntool said: hi\n`;
    assert.equal(await toolRoundTrip(), expected);
  }],
  ['a refusal by the remote reaches the client as its error', refused],
  ['tokens counted by the remote', async () => {
    const counted = await client.messages.countTokens({ model: MODEL, messages: [{ role: 'user', content: DESIGN }] });
    assert.deepEqual(counted, { input_tokens: Math.floor(Buffer.byteLength(DESIGN) / 4) });
  }],
];

(async () => {
  console.log(`anthropic-sdk ${VERSION}`);
  for (const [name, run] of cases) {
    await run();
    console.log(`ok ${name}`);
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
