// The file host as a process: its open message, its request lines and exits, and its eight
// operations, over a package laid as the daemon lays it and a stand-in box program that only
// hands the command its variables (the real box is tested through the daemon).
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const hostScript = process.env.CORVANE_FILE_HOST_SCRIPT;
const boundaryScript = process.env.CORVANE_FILE_BOUNDARY_SCRIPT;
const nativePart = process.env.CORVANE_FILE_BOUNDARY_NATIVE;
const nativeName = `corvane-file-boundary-${process.platform}-${process.arch}-gnu`;

const bases = [];
const children = [];
after(() => children.forEach((child) => child.kill("SIGKILL")));
process.on("exit", () => bases.forEach((base) => fs.rmSync(base, { recursive: true, force: true })));

const standIn = `#!/bin/bash
[ -n "$BOX_ARGS" ] && printf '%s\\n' "$@" > "$BOX_ARGS"
handed=()
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; break ;;
    --env) handed+=("$2"); shift 2 ;;
    --folder|--write|--keep|--hide|--home|--sandbox) shift 2 ;;
    *) shift ;;
  esac
done
given=()
for entry in "\${handed[@]}"; do source="\${entry#*=}"; given+=("\${entry%%=*}=\${!source}"); done
exec env -i "\${given[@]}" "$@"
`;

function laid() {
  const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "corvane-host-")));
  bases.push(base);
  const dist = path.join(base, "package", "dist");
  fs.mkdirSync(dist, { recursive: true });
  fs.writeFileSync(path.join(base, "package", "package.json"), "{}\n");
  fs.copyFileSync(hostScript, path.join(dist, "file-host.mjs"));
  fs.copyFileSync(boundaryScript, path.join(dist, "file-boundary.mjs"));
  const native = path.join(base, "package", "node_modules", nativeName);
  fs.mkdirSync(native, { recursive: true });
  for (const name of ["file_boundary.node", "package.json"])
    fs.copyFileSync(path.join(path.dirname(nativePart), name), path.join(native, name));
  for (const folder of ["root", "scratch", "top/home", "outside"]) fs.mkdirSync(path.join(base, folder), { recursive: true });
  fs.writeFileSync(path.join(base, "box"), standIn, { mode: 0o755 });
  return base;
}

function openOf(base, extra = {}) {
  return {
    boundary: { file: path.join(base, "package", "dist", "file-boundary.mjs"), node: process.execPath,
      places: [path.join(base, "package")] },
    box: { args: ["--home", base, "box", "--sandbox", "/srt", "--sealed"], environment: { PATH: process.env.PATH },
      program: path.join(base, "box") },
    egress: "none", root: path.join(base, "root"), scratch: path.join(base, "scratch"),
    searchPath: process.env.PATH.split(":"), secretFiles: "refused", ...extra,
  };
}

// Starts a host and sends the open message (or the given first line); `ask` sends a request
// and resolves with the answer of its id.
function hosted(base, first = openOf(base)) {
  const child = spawn(process.execPath, ["--no-warnings", path.join(base, "package", "dist", "file-host.mjs")],
    { cwd: path.join(base, "scratch"), env: { HOME: path.join(base, "top", "home"), PATH: process.env.PATH }, stdio: ["pipe", "pipe", "pipe"] });
  children.push(child);
  const waiting = new Map();
  let first_;
  const firstLine = new Promise((resolve) => (first_ = resolve));
  let rest = "";
  let stderr = "";
  const lines = [];
  const texts = [];
  child.stderr.on("data", (chunk) => (stderr += chunk));
  child.stdout.on("data", (chunk) => {
    rest += chunk;
    for (let at = rest.indexOf("\n"); at !== -1; at = rest.indexOf("\n")) {
      texts.push(rest.slice(0, at));
      const message = JSON.parse(rest.slice(0, at));
      rest = rest.slice(at + 1);
      lines.push(message);
      if (lines.length === 1) first_(message);
      else waiting.get(message.id)?.pop()?.(message);
    }
  });
  child.stdin.on("error", () => {});
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve({ code, stderr, lines })));
  child.stdin.write(`${typeof first === "string" ? first : JSON.stringify(first)}\n`);
  let next = 0;
  return {
    child, exited, ready: firstLine, texts,
    ask(request, id = ++next) {
      // The latest asker of an id takes its first answer: a repeated id is refused at once
      // while the first request runs on.
      const answered = new Promise((resolve) => waiting.set(id, [...(waiting.get(id) ?? []), resolve]));
      child.stdin.write(`${JSON.stringify({ ...request, id })}\n`);
      return answered;
    },
    send(text) {
      child.stdin.write(`${text}\n`);
    },
  };
}

const sha = (text) => createHash("sha256").update(text).digest("hex");
const badRequest = { code: "bad_request", message: "The request is outside the files host's contract", statusCode: 400 };
const command = (script, extra = {}) => ({ access: "read_write", command: { kind: "script", script }, stallMs: null,
  streams: "merged", timeoutMs: 30_000, workdir: ".", ...extra });

test("an open message outside the contract is refused without an id and ends the host", async () => {
  const base = laid();
  const rows = [
    ["an extra member", { ...openOf(base), extra: 1 }],
    ["egress x", openOf(base, { egress: "x" })],
    ["no root", (({ root, ...rest }) => rest)(openOf(base))],
    ["a box without args", openOf(base, { box: { environment: {}, program: "/bin/true" } })],
  ];
  for (const [name, message] of rows) {
    const host = hosted(base, message);
    const exited = await host.exited;
    assert.equal(exited.code, 1, name);
    assert.deepEqual(exited.lines, [{ failure: badRequest }], name);
  }
});

test("the open refuses roots it must not serve", async () => {
  const base = laid();
  const home = path.join(base, "top", "home");
  fs.mkdirSync(path.join(home, ".ssh", "keys"), { recursive: true });
  const credential = "The working root must not be the home folder, hold it, or lie in a credential folder";
  const rows = [
    ["the home folder", openOf(base, { root: home }), credential],
    ["a folder holding home", openOf(base, { root: path.join(base, "top") }), credential],
    ["inside .ssh", openOf(base, { root: path.join(home, ".ssh", "keys") }), credential],
    ["the scratch inside the root", openOf(base, { scratch: path.join(base, "root") }),
      "The scratch folder and the working root must not hold one another"],
    ["the root holding the guard", openOf(base, { boundary: { ...openOf(base).boundary, places: [path.join(base, "root", "pkg")] } }),
      `The working root holds ${path.join(base, "root", "pkg")}, the code that guards these tools, so a change to the project could change the guard itself`],
  ];
  for (const [name, message, text] of rows) {
    const exited = await hosted(base, message).exited;
    assert.equal(exited.code, 1, name);
    assert.deepEqual(exited.lines, [{ failure: { code: "bad_request", message: text, statusCode: 400 } }], name);
  }
});

test("a request without a readable id ends the host with exit 2", async () => {
  const base = laid();
  for (const id of [undefined, -1, 1.5, "1", 2 ** 53]) {
    const host = hosted(base);
    assert.equal((await host.ready).ready, true);
    host.send(JSON.stringify({ op: "locate", path: ".", ...(id === undefined ? {} : { id }) }));
    assert.equal((await host.exited).code, 2, String(id));
  }
  const host = hosted(base);
  await host.ready;
  host.send("{not json");
  assert.equal((await host.exited).code, 2);
});

test("requests outside the contract are answered and the host serves on", async () => {
  const base = laid();
  const host = hosted(base);
  assert.deepEqual(await host.ready, { confinement: "boxed", egress: "none", ready: true, secretFiles: "refused" });
  const rows = [
    { op: "remove", path: "x" },
    { op: "locate" },
    { op: "locate", path: ".", extra: true },
    { op: "read", path: "a", offset: -1, length: 1 },
    { op: "commit", changes: [] },
    { op: "commit", changes: [{ data: null, expected: { kind: "absent" }, path: "a" }] },
    { op: "commit", changes: [{ data: "eA=!", expected: { kind: "absent" }, path: "a" }] },
    { op: "commit", changes: [{ data: "eA==", expected: { kind: "absent" }, path: "a", input: 1 }] },
    { op: "run", ...command("true", { timeoutMs: 0 }) },
    { op: "run", ...command("true"), command: { kind: "argv", argv: [] } },
    { op: "start", ...command("true", { streams: "both" }) },
    { op: "abort", run: "1" },
  ];
  for (const request of rows) assert.deepEqual((await host.ask(request)).failure, badRequest, JSON.stringify(request));
  // A second request under an id still in flight.
  const long = host.ask({ op: "run", ...command("sleep 30") }, 500);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.deepEqual((await host.ask({ op: "locate", path: "." }, 500)).failure, badRequest);
  assert.deepEqual((await host.ask({ op: "abort", run: 500 })).result, { aborted: true });
  assert.equal((await long).result.ending, "aborted");
  assert.deepEqual((await host.ask({ op: "abort", run: 500 })).result, { aborted: false });
  assert.deepEqual(fs.readdirSync(path.join(base, "root")), []);
  host.child.stdin.end();
  assert.equal((await host.exited).code, 0);
});

test("serves the root through the boundary", async () => {
  const base = laid();
  fs.writeFileSync(path.join(base, "root", "a.txt"), "hello");
  fs.writeFileSync(path.join(base, "root", ".env.local"), "KEY=1");
  fs.symlinkSync("../outside", path.join(base, "root", "out"));
  const host = hosted(base);
  await host.ready;
  assert.deepEqual((await host.ask({ op: "locate", path: "a.txt" })).result,
    { entry: "file", kind: "located", linked: false, path: "a.txt" });
  assert.deepEqual((await host.ask({ op: "read", path: "a.txt", offset: 1, length: 3 })).result,
    { data: Buffer.from("ell").toString("base64"), kind: "read", path: "a.txt", totalBytes: 5, version: sha("hello") });
  assert.deepEqual((await host.ask({ op: "read", path: ".env.local", offset: 0, length: 5 })).result, { kind: "refused", refusal: "secret" });
  assert.deepEqual((await host.ask({ op: "read", path: "out/x", offset: 0, length: 5 })).result, { kind: "refused", refusal: "outside" });
  assert.deepEqual((await host.ask({ op: "commit", changes: [
    { data: Buffer.from("new").toString("base64"), expected: { kind: "version", version: sha("hello") }, path: "a.txt" }] })).result,
  { changes: [{ path: "a.txt", version: sha("new") }], kind: "committed" });
  assert.deepEqual((await host.ask({ op: "commit", changes: [
    { data: "eA==", expected: { kind: "absent" }, path: "sub/.GIT/config" }] })).result,
  { kind: "refused", path: "sub/.GIT/config", refusal: "protected" });
  assert.equal(fs.readFileSync(path.join(base, "root", "a.txt"), "utf8"), "new");
  host.child.stdin.end();
  assert.equal((await host.exited).code, 0);
});

test("long base64 goes through whole, and every line is as JSON.stringify writes it", async () => {
  const base = laid();
  const host = hosted(base);
  await host.ready;
  const bytes = Buffer.alloc(3 * 1024 * 1024 + 1);
  for (let at = 0; at < bytes.length; at++) bytes[at] = (at * 131 + (at >> 9)) & 255;
  const data = bytes.toString("base64");
  assert.deepEqual((await host.ask({ op: "commit", changes: [{ data, expected: { kind: "absent" }, path: "big.bin" }] })).result,
    { changes: [{ path: "big.bin", version: sha(bytes) }], kind: "committed" });
  assert.ok(fs.readFileSync(path.join(base, "root", "big.bin")).equals(bytes));
  for (const [offset, length] of [[0, bytes.length], [1, 3 * 1024 * 1024], [bytes.length - 5000, 4999]])
    assert.deepEqual((await host.ask({ op: "read", path: "big.bin", offset, length })).result,
      { data: bytes.subarray(offset, offset + length).toString("base64"), kind: "read", path: "big.bin", totalBytes: bytes.length, version: sha(bytes) });
  // Stray bits in the last group are base64 still, as they always were.
  const stray = `${"A".repeat(8192)}QR==`;
  assert.deepEqual((await host.ask({ op: "commit", changes: [{ data: stray, expected: { kind: "absent" }, path: "stray.bin" }] })).result.kind, "committed");
  assert.ok(fs.readFileSync(path.join(base, "root", "stray.bin")).equals(Buffer.from(stray, "base64")));
  // Long data outside the alphabet is refused, wherever the stray character stands and however
  // the data lies in its line; a long base64-like word that is no data stays text.
  const strays = [0, 1, 2, 3, 4, 5, 6, 7, 4099].map((at) => `${"A".repeat(at)}-${"A".repeat(8195 - at)}`);
  for (const bad of [`${"A".repeat(8192)}-AAA`, `${"A".repeat(8191)}=AAA`, `${"A".repeat(8192)}A===`, ...strays])
    assert.deepEqual((await host.ask({ op: "commit", changes: [{ data: bad, expected: { kind: "absent" }, path: "bad.bin" }] })).failure, badRequest);
  const word = "A".repeat(8192);
  const ran = (await host.ask({ op: "run", ...command("", { command: { kind: "argv", argv: ["printf", "%s", word] } }) })).result;
  assert.equal(ran.exitCode, 0);
  assert.equal(ran.output.bytes, word.length);
  // A long string with escapes, base64 up to its first escaped quote, comes through as it was.
  const escaped = `${"A".repeat(8192)}"\\${"B".repeat(8192)}\\"${"C".repeat(8)}`;
  const echoed = (await host.ask({ op: "run", ...command("", { command: { kind: "argv", argv: ["printf", "%s", escaped] } }) })).result;
  assert.equal(echoed.output.bytes, escaped.length);
  // An output read: its bytes come back whole too.
  const read = (await host.ask({ op: "read", path: ran.output.path, offset: 0, length: word.length })).result;
  assert.equal(Buffer.from(read.data, "base64").toString(), word);
  assert.deepEqual(fs.readdirSync(path.join(base, "root")).sort(), ["big.bin", "stray.bin"]);
  for (const text of host.texts) assert.equal(text, JSON.stringify(JSON.parse(text)));
  host.child.stdin.end();
  assert.equal((await host.exited).code, 0);
});

test("runs commands with their endings and reads their outputs", async () => {
  const base = laid();
  fs.writeFileSync(path.join(base, "root", "file"), "x");
  const host = hosted(base);
  await host.ready;
  const run = (script, extra) => host.ask({ op: "run", ...command(script, extra) });

  const echoed = (await run("echo out; echo err >&2; exit 3", { streams: "separate" })).result;
  assert.equal(echoed.ending, "exited");
  assert.equal(echoed.exitCode, 3);
  assert.deepEqual([echoed.output.bytes, echoed.errors.bytes], [4, 4]);
  const read = (await host.ask({ op: "read", path: echoed.output.path, offset: 0, length: 100 })).result;
  assert.deepEqual(read, { data: Buffer.from("out\n").toString("base64"), kind: "read", path: echoed.output.path,
    totalBytes: 4, version: sha("out\n") });
  assert.equal((await host.ask({ op: "locate", path: echoed.errors.path })).result.entry, "file");
  assert.equal((await host.ask({ op: "read", path: path.dirname(echoed.output.path), offset: 0, length: 1 })).result.refusal, "not_file");

  const rows = [
    ["timed_out", "sleep 30", { timeoutMs: 300 }],
    ["stalled", "echo a; sleep 30", { stallMs: 600 }],
    ["output_limit", "while :; do head -c 8000000 /dev/zero; sleep 0.05; done", {}],
  ];
  for (const [ending, script, extra] of rows) {
    const result = (await run(script, extra)).result;
    assert.equal(result.ending, ending, script);
    assert.equal(result.output.capped, ending === "output_limit");
  }
  assert.deepEqual((await run("true", { workdir: "file" })).failure,
    { code: "bad_request", message: "file is not a folder inside the project", statusCode: 400 });
  assert.deepEqual((await run("true", { workdir: "../outside" })).failure.message, "../outside is not a folder inside the project");
  host.child.stdin.end();
  assert.equal((await host.exited).code, 0);
});

test("keeps the outputs of the newest 32 runs", async () => {
  const base = laid();
  const host = hosted(base);
  await host.ready;
  const outputs = [];
  for (let n = 0; n < 33; n++) outputs.push((await host.ask({ op: "run", ...command(`echo ${n}`) })).result.output.path);
  assert.deepEqual((await host.ask({ op: "read", path: outputs[0], offset: 0, length: 10 })).result, { kind: "refused", refusal: "missing" });
  assert.equal((await host.ask({ op: "read", path: outputs[1], offset: 0, length: 10 })).result.kind, "read");
  assert.equal(fs.readdirSync(path.join(base, "scratch", "outputs")).length, 32);
  host.child.stdin.end();
  await host.exited;
});

test("tasks: eight at once, a ninth busy, stop and closing end them", async () => {
  const base = laid();
  const host = hosted(base);
  await host.ready;
  const started = await Promise.all(Array.from({ length: 9 }, () => host.ask({ op: "start", ...command("echo go; sleep 30") })));
  const refused = started.filter((answer) => answer.result.kind === "refused");
  assert.deepEqual(refused.map((answer) => answer.result), [{ kind: "refused", refusal: "busy" }]);
  const tasks = started.filter((answer) => answer.result.kind === "started").map((answer) => answer.result.id);
  assert.equal((await host.ask({ op: "task", task: tasks[0] })).result.state, "running");
  const stopped = (await host.ask({ op: "stop", task: tasks[0] })).result;
  assert.equal(stopped.state, "finished");
  assert.equal(stopped.ending, "stopped");
  assert.equal(stopped.output.bytes, 3);
  assert.equal((await host.ask({ op: "start", ...command("sleep 30") })).result.kind, "started");
  assert.deepEqual((await host.ask({ op: "task", task: "task_none" })).result, { kind: "refused", refusal: "unknown_task" });
  // Closing standard input stops every task and aborts a running run before the host exits.
  const running = host.ask({ op: "run", ...command("sleep 30") });
  await new Promise((resolve) => setTimeout(resolve, 300));
  const begun = Date.now();
  host.child.stdin.end();
  assert.equal((await running).result.ending, "aborted");
  assert.equal((await host.exited).code, 0);
  assert.ok(Date.now() - begun < 5000);
});

test("a command's box keeps the protected places and hides the secret files", async () => {
  const base = laid();
  const root = path.join(base, "root");
  const args = path.join(base, "args");
  fs.mkdirSync(path.join(root, ".git"));
  fs.writeFileSync(path.join(root, ".git", "config"),
    "[core]\n\thooksPath = .husky/_\n[alias]\n\tt = !scripts/run.sh --flag\n\tm = !make test\n");
  for (const file of ["a/.GIT/x", "b/Node_Modules/.env", "c/.env.example", "c/.env.local"]) {
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), "x");
  }
  const opened = openOf(base);
  const host = hosted(base, { ...opened, box: { ...opened.box, environment: { ...opened.box.environment, BOX_ARGS: args } } });
  await host.ready;
  const launched = async (access) => {
    assert.equal((await host.ask({ op: "run", ...command("true", { access }) })).result.ending, "exited");
    return fs.readFileSync(args, "utf8").split("\n");
  };
  const given = await launched("read_write");
  const after = (flag) => given.flatMap((word, at) => (word === flag ? [given[at + 1]] : []));
  const kept = after("--keep");
  for (const place of [".git", ".husky/_", ".husky", "scripts/run.sh", "a/.GIT", ".vscode"])
    assert.ok(kept.includes(path.join(root, place)), place);
  assert.ok(!kept.some((place) => place.endsWith("make")));
  assert.ok(!kept.includes(root));
  assert.deepEqual(after("--hide").sort(), [path.join(root, "b/Node_Modules/.env"), path.join(root, "c/.env.local")]);
  assert.deepEqual(given.slice(0, 6), opened.box.args);
  assert.deepEqual(given.slice(given.indexOf("--") + 1, -1), ["bash", "--noprofile", "--norc", "-c", "true"]);
  const readOnly = await launched("read_only");
  assert.equal(readOnly[readOnly.indexOf("--keep") + 1], root);

  // One box command keeps at most 4096 protected and secret paths.
  for (let n = 0; n < 4097; n++) {
    fs.mkdirSync(path.join(root, "many", String(n)), { recursive: true });
    fs.writeFileSync(path.join(root, "many", String(n), ".env"), "");
  }
  assert.deepEqual((await host.ask({ op: "run", ...command("true") })).failure,
    { code: "service_unavailable", message: "The service is temporarily unavailable. Please try again shortly.", statusCode: 503 });
  host.child.stdin.end();
  const exited = await host.exited;
  assert.equal(exited.code, 0);
  assert.match(exited.stderr, /more than 4096 protected and secret paths/);
});

test("git settings naming the root itself refuse the open", async () => {
  const base = laid();
  fs.mkdirSync(path.join(base, "root", ".git"));
  fs.writeFileSync(path.join(base, "root", ".git", "config"), "[core]\n\thooksPath = .\n");
  const exited = await hosted(base).exited;
  assert.equal(exited.code, 1);
  assert.deepEqual(exited.lines, [{ failure: { code: "bad_request", statusCode: 400,
    message: "The git settings name the working root itself as a hooks folder, a program or an included config, so no file in it could be protected" } }]);
});
