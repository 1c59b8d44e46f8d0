// An engine's side of `corvane mcp`, played by the MCP SDK's own client: it starts the gateway
// as the packaged `.mcp.json` names it, lists, calls and cancels as an engine would, and keeps
// every message that crossed the pipe. It prints one JSON line of what it saw, then waits for
// the file `plan.closeWhen` before it closes the gateway's standard input, and prints how the
// gateway ended.
//
// node gateway_client.mjs <sdk package folder> <plan.json>

import { readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [sdk, planFile] = process.argv.slice(2);
const plan = JSON.parse(readFileSync(planFile, "utf8"));
const { Client } = await import(pathToFileURL(join(sdk, "dist/esm/client/index.js")));
const { StdioClientTransport } = await import(pathToFileURL(join(sdk, "dist/esm/client/stdio.js")));

// No step may hang the test: the whole exchange is bounded.
setTimeout(() => {
  console.log(JSON.stringify({ error: "the client ran out of time" }));
  process.exit(3);
}, 150_000).unref();

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A client on the command whose every message each way is kept with its time.
async function connected(command, args, env, cwd) {
  const transport = new StdioClientTransport({ command, args, env, cwd, stderr: "inherit" });
  const client = new Client({ name: "corvane-e2e", version: "1.0.0" });
  await client.connect(transport);
  const seen = [];
  const sent = [];
  const onmessage = transport.onmessage;
  transport.onmessage = (message, extra) => {
    seen.push({ at: Date.now(), message });
    onmessage?.(message, extra);
  };
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    sent.push({ at: Date.now(), message });
    return send(message, options);
  };
  return { client, transport, seen, sent };
}

// The request of a tools/call of `name` as it was sent, and the raw answer to it.
function exchange(side, name) {
  const asked = side.sent.filter(
    (s) => s.message.method === "tools/call" && s.message.params?.name === name,
  );
  const last = asked[asked.length - 1]?.message;
  const answer = side.seen.find((s) => last && s.message.id === last.id && !s.message.method);
  return { request: last, answer: answer?.message };
}

const mcp = JSON.parse(readFileSync(plan.mcp, "utf8")).mcpServers.corvane;
const gateway = await connected(mcp.command, mcp.args, plan.env, plan.cwd);
const out = { pid: gateway.transport.pid, command: mcp.command, args: mcp.args };

const listed = await gateway.client.listTools();
out.tools = listed.tools.map((tool) => tool.name);

// The same file read through the gateway and from the same server started by hand.
await gateway.client.callTool({ name: "fs__read_text_file", arguments: { path: plan.file } });
out.read = exchange(gateway, "fs__read_text_file");
const direct = await connected(plan.direct.command, plan.direct.args, undefined, plan.cwd);
await direct.client.callTool({ name: "read_text_file", arguments: { path: plan.file } });
out.direct = exchange(direct, "read_text_file");
await direct.client.close();

const long = "everything__trigger-long-running-operation";
const progressOf = (token) =>
  gateway.seen.filter(
    (s) => s.message.method === "notifications/progress" && s.message.params?.progressToken === token,
  );

// Progress of a whole call, under the token the client gave.
const heard = [];
await gateway.client.callTool(
  { name: long, arguments: { duration: 2, steps: 4 } },
  undefined,
  { onprogress: (p) => heard.push(p) },
);
const progressed = exchange(gateway, long);
const token = progressed.request?.params?._meta?.progressToken;
out.progress = {
  token,
  heard,
  raw: progressOf(token).map((s) => s.message),
  all: gateway.seen.filter((s) => s.message.method === "notifications/progress").length,
  answer: progressed.answer,
};

// A call cancelled once its first progress came; then 2.5 s more to hear what still comes.
const controller = new AbortController();
let first;
const firstHeard = new Promise((resolve) => (first = resolve));
const cancelled = gateway.client.callTool(
  { name: long, arguments: { duration: 20, steps: 20 } },
  undefined,
  { signal: controller.signal, onprogress: () => first() },
);
// A call that ends before any progress (its server not running) is no call to cancel.
await Promise.race([firstHeard, cancelled.catch(() => {})]);
const abortedAt = Date.now();
controller.abort("enough");
let outcome = "answered";
try {
  await cancelled;
} catch (e) {
  outcome = String(e?.message ?? e);
}
await sleep(2500);
const stopped = exchange(gateway, long);
const stoppedToken = stopped.request?.params?._meta?.progressToken;
out.cancel = {
  id: stopped.request?.id,
  outcome,
  before: progressOf(stoppedToken).filter((s) => s.at <= abortedAt).length,
  after: progressOf(stoppedToken).filter((s) => s.at > abortedAt).map((s) => s.message),
  answer: gateway.seen.find((s) => s.message.id === stopped.request?.id && !s.message.method)
    ?.message,
  notices: gateway.sent
    .filter((s) => s.message.method === "notifications/cancelled")
    .map((s) => s.message.params),
};

await gateway.client.callTool({ name: "everything__get-env", arguments: {} });
out.env = exchange(gateway, "everything__get-env").answer;

console.log(JSON.stringify(out));

// The test looks at the boxes now; then only the gateway's standard input is closed.
while (!existsSync(plan.closeWhen)) await sleep(20);
const child = gateway.transport._process;
const ended = new Promise((resolve) =>
  child.once("exit", (code, signal) => resolve({ code, signal })),
);
child.stdin.end();
console.log(JSON.stringify({ exited: await ended }));
process.exit(0);
