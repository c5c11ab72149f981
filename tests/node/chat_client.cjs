// The official OpenAI Node SDK as a coding assistant uses it, pointed at quorvant with the fake
// model servers behind it (the local one named "local", the remote one "remote", five words per
// answer). Prints "ok <case>" for each case that holds; any failure ends the program with status 1.
//
// Environment: QUORVANT_BASE_URL (the proxy's base URL, ending in /v1) and OPENAI_API_KEY. With
// QUORVANT_CASES=openai it runs the cases of a proxy set to `compat.requests: openai` instead: an
// agent's tool round trip and members the strict reading would drop.

'use strict';

const assert = require('node:assert/strict');
const { OpenAI, RateLimitError } = require('openai');
const { VERSION } = require('openai/version');

const client = new OpenAI({ baseURL: process.env.QUORVANT_BASE_URL, maxRetries: 0, timeout: 20000 });

function words(name) {
  return [1, 2, 3, 4, 5].map((i) => `${name}-${i}`);
}

// What the fakes count: a quarter of the message bytes in, one token per word out.
function usage(text) {
  const prompt = Math.floor(Buffer.byteLength(text) / 4);
  return { prompt_tokens: prompt, completion_tokens: 5, total_tokens: prompt + 5 };
}

async function whole(text, fake) {
  const { data, response } = await client.chat.completions
    .create({ model: 'gpt-4o', messages: [{ role: 'user', content: text }] })
    .withResponse();
  assert.equal(data.object, 'chat.completion');
  assert.equal(data.choices.length, 1);
  assert.equal(data.choices[0].message.role, 'assistant');
  assert.equal(data.choices[0].message.content, words(fake).join(' '));
  assert.equal(data.choices[0].finish_reason, 'stop');
  assert.equal(data.system_fingerprint, `fake-${fake}`);
  assert.deepEqual(data.usage, usage(text));
  assert.equal(response.status, 200);
  return response;
}

async function streamed(text, fake) {
  const stream = await client.chat.completions.create({
    model: 'gpt-4o',
    messages: [{ role: 'user', content: text }],
    stream: true,
    stream_options: { include_usage: true },
  });
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);

  // The words one event each, in order, then the end of the answer, then the usage alone.
  const expected = words(fake).map((w, i) => (i < 4 ? `${w} ` : w));
  assert.equal(chunks.length, expected.length + 2, JSON.stringify(chunks));
  const contents = chunks.slice(0, expected.length).map((c) => c.choices[0].delta.content);
  assert.deepEqual(contents, expected);
  assert.equal(chunks[0].choices[0].delta.role, 'assistant');
  for (const chunk of chunks.slice(0, expected.length)) {
    assert.equal(chunk.choices[0].finish_reason, null);
    assert.equal(chunk.usage ?? null, null);
  }
  const finish = chunks[expected.length];
  assert.equal(finish.choices[0].finish_reason, 'stop');
  const last = chunks[expected.length + 1];
  assert.deepEqual(last.choices, []);
  assert.deepEqual(last.usage, usage(text));
  for (const chunk of chunks) {
    assert.equal(chunk.object, 'chat.completion.chunk');
    assert.equal(chunk.id, chunks[0].id);
    assert.equal(chunk.system_fingerprint, `fake-${fake}`);
  }
}

async function refused(model, status, errorClass) {
  await assert.rejects(
    client.chat.completions.create(
      { model, messages: [{ role: 'user', content: 'hi' }] },
      { headers: { 'x-quorvant-bypass': 'true' } },
    ),
    (error) => {
      assert.ok(error instanceof errorClass, `${error.constructor.name}: ${error.message}`);
      assert.equal(error.status, status);
      return true;
    },
  );
}

const cases = [
  ['whole answer from the remote, with its request id', async () => {
    const response = await whole('hello there', 'remote');
    assert.match(response.headers.get('x-quorvant-request-id') ?? '', /^fake-remote-/);
  }],
  ['whole answer from the local model', () => whole('list the files in src', 'local')],
  ['streamed answer from the remote', () => streamed('hello there', 'remote')],
  ['streamed answer from the local model', () => streamed('list the files in src', 'local')],
  ['a refusal by the remote reaches the client as its error', () =>
    refused('gpt-4o fake:status=429', 429, RateLimitError)],
];

const tools = [{ type: 'function', function: { name: 'lookup', parameters: { type: 'object', properties: { q: { type: 'string' } } } } }];

// The remote fake answers a request with tools by calling the tool, and once the tool has answered,
// with its words. The second turn replays the call with null content, as agents do.
async function toolRoundTrip() {
  const question = { role: 'user', content: 'hello there fake:tool=lookup fake:tool-arg=q:x' };
  const first = await client.chat.completions.create({ model: 'gpt-4o', messages: [question], tools });
  const call = first.choices[0];
  assert.equal(call.finish_reason, 'tool_calls');
  assert.equal(call.message.content, null);
  assert.equal(call.message.tool_calls.length, 1);
  assert.deepEqual(call.message.tool_calls[0].function, { name: 'lookup', arguments: '{"q":"x"}' });

  const answer = { role: 'tool', tool_call_id: call.message.tool_calls[0].id, content: 'found it' };
  const stream = await client.chat.completions.create({
    model: 'gpt-4o',
    messages: [question, call.message, answer],
    tools,
    stream: true,
    stream_options: { include_usage: true },
  });
  let text = '';
  for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
  assert.equal(text, words('remote').join(' '));
}

async function unlistedMembers() {
  const data = await client.chat.completions.create({
    model: 'gpt-4o',
    messages: [{ role: 'developer', content: 'answer in JSON' }, { role: 'user', content: 'hello there' }],
    response_format: { type: 'json_schema', json_schema: { name: 'reply', schema: { type: 'object' } } },
    max_completion_tokens: 50,
  });
  assert.equal(data.choices[0].message.content, words('remote').join(' '));
}

const openaiCases = [
  ['a tool round trip, the call replayed with null content', toolRoundTrip],
  ['response_format and max_completion_tokens reach the remote', unlistedMembers],
];

(async () => {
  console.log(`openai ${VERSION}`);
  for (const [name, run] of process.env.QUORVANT_CASES === 'openai' ? openaiCases : cases) {
    await run();
    console.log(`ok ${name}`);
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
