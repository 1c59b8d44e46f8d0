// The boundary runner as a process: its start, its line protocol and its exits, over a package
// laid out as the daemon lays it (the script in dist/, the native part in node_modules/).
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const script = process.env.CORVANE_FILE_BOUNDARY_SCRIPT;
const nativePart = process.env.CORVANE_FILE_BOUNDARY_NATIVE;
const nativeName = `corvane-file-boundary-${process.platform}-${process.arch}-gnu`;

const bases = [];
// A runner left by a failed assertion would keep the test process alive.
const children = [];
after(() => children.forEach((child) => child.kill("SIGKILL")));
process.on("exit", () => bases.forEach((base) => fs.rmSync(base, { recursive: true, force: true })));

function laid({ withNative = true } = {}) {
  const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "corvane-boundary-")));
  bases.push(base);
  fs.mkdirSync(path.join(base, "package", "dist"), { recursive: true });
  fs.copyFileSync(script, path.join(base, "package", "dist", "file-boundary.mjs"));
  if (withNative) {
    // The native package as the build lays it: the module beside its manifest.
    const folder = path.join(base, "package", "node_modules", nativeName);
    fs.mkdirSync(folder, { recursive: true });
    for (const name of ["file_boundary.node", "package.json"])
      fs.copyFileSync(path.join(path.dirname(nativePart), name), path.join(folder, name));
  }
  fs.mkdirSync(path.join(base, "root"));
  fs.mkdirSync(path.join(base, "outside"));
  return base;
}

// Starts the runner; `ask` sends one request and resolves with the answer of its id.
function started(base, settings) {
  const child = spawn(process.execPath, ["--no-warnings", path.join(base, "package", "dist", "file-boundary.mjs"),
    ...(settings === undefined ? [] : [typeof settings === "string" ? settings : JSON.stringify(settings)])],
    { stdio: ["pipe", "pipe", "pipe"] });
  children.push(child);
  const waiting = new Map();
  let ready;
  const readied = new Promise((resolve) => (ready = resolve));
  let rest = "";
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  child.stdout.on("data", (chunk) => {
    rest += chunk;
    for (let at = rest.indexOf("\n"); at !== -1; at = rest.indexOf("\n")) {
      const message = JSON.parse(rest.slice(0, at));
      rest = rest.slice(at + 1);
      if (message.ready) ready();
      else waiting.get(message.id)?.(message);
    }
  });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve({ code, stderr })));
  let next = 0;
  return {
    child, readied, exited,
    ask(request) {
      const id = ++next;
      child.stdin.write(`${JSON.stringify({ ...request, id })}\n`);
      return new Promise((resolve) => waiting.set(id, resolve));
    },
  };
}

function settingsOf(base, extra = {}) {
  return { root: path.join(base, "root"), protectedPaths: [".git", ".vscode"], secretFiles: "refused",
    secretName: ".env", secretExact: [".netrc", ".npmrc"], secretKept: ".env.example",
    versionedMaxBytes: 268435456, messageMaxBytes: 67108864, ...extra };
}

const sha = (text) => createHash("sha256").update(text).digest("hex");

test("serves locate, read and commit on the root", async () => {
  const base = laid();
  fs.writeFileSync(path.join(base, "root", "a.txt"), "hello");
  const runner = started(base, settingsOf(base));
  await runner.readied;
  assert.deepEqual((await runner.ask({ op: "locate", path: "a.txt" })).result,
    { entry: "file", kind: "located", linked: false, path: "a.txt" });
  assert.deepEqual((await runner.ask({ op: "read", path: "a.txt", offset: 1, length: 3 })).result,
    { data: Buffer.from("ell").toString("base64"), kind: "read", path: "a.txt", totalBytes: 5, version: sha("hello") });
  // Every byte value, and every length of the last group, in base64 as node writes it.
  const bytes = Buffer.alloc(300000);
  for (let at = 0; at < bytes.length; at++) bytes[at] = (at * 167 + (at >> 8)) & 255;
  fs.writeFileSync(path.join(base, "root", "bytes.bin"), bytes);
  for (const [offset, length] of [[0, 0], [0, 1], [0, 2], [0, 3], [5, 4], [7, 5], [0, bytes.length], [1, bytes.length], [2, 299997]])
    assert.deepEqual((await runner.ask({ op: "read", path: "bytes.bin", offset, length })).result,
      { data: bytes.subarray(offset, offset + length).toString("base64"), kind: "read", path: "bytes.bin", totalBytes: bytes.length, version: sha(bytes) });
  const committed = await runner.ask({ op: "commit", changes: [
    { data: Buffer.from("new").toString("base64"), expected: { kind: "version", version: sha("hello") }, path: "a.txt" },
    { data: Buffer.from("b").toString("base64"), expected: { kind: "absent" }, path: "d/b.txt" },
  ] });
  assert.deepEqual(committed.result, { changes: [{ path: "a.txt", version: sha("new") }, { path: "d/b.txt", version: sha("b") }], kind: "committed" });
  assert.equal(fs.readFileSync(path.join(base, "root", "a.txt"), "utf8"), "new");
  runner.child.stdin.end();
  assert.equal((await runner.exited).code, 0);
});

test("refuses what leaves the root or is not to be served", async () => {
  const base = laid();
  fs.symlinkSync("../outside", path.join(base, "root", "out"));
  fs.writeFileSync(path.join(base, "root", ".env.local"), "KEY=1");
  fs.writeFileSync(path.join(base, "root", ".env.example"), "KEY=");
  const runner = started(base, settingsOf(base));
  await runner.readied;
  const rows = [
    [{ op: "read", path: "../x" }, "outside"],
    [{ op: "read", path: "out/x" }, "outside"],
    [{ op: "read", path: ".env.local", length: 10 }, "secret"],
    [{ op: "read", path: ".env.example", length: 10 }, null],
    [{ op: "commit", changes: [{ data: "eA==", expected: { kind: "absent" }, path: "out/x" }] }, "outside"],
    [{ op: "commit", changes: [{ data: "eA==", expected: { kind: "absent" }, path: ".GIT/config" }] }, "protected"],
    [{ op: "commit", changes: [{ data: "eA==", expected: { kind: "absent" }, path: ".vſcode/x" }] }, "protected"],
  ];
  for (const [request, refusal] of rows) {
    const { result } = await runner.ask(request);
    assert.equal(result.refusal ?? null, refusal, JSON.stringify(request));
  }
  assert.deepEqual(fs.readdirSync(path.join(base, "outside")), []);
  runner.child.stdin.end();
  await runner.exited;
});

test("faults answer as failures and the runner serves on", async () => {
  const base = laid();
  const runner = started(base, settingsOf(base));
  await runner.readied;
  const rows = [
    [{ op: "remove", path: "x" }, "unknown operation"],
    [{ op: "commit", changes: [] }, "an empty commit"],
    [{ op: "commit", changes: [{ data: "eA=!", expected: { kind: "absent" }, path: "x" }] }, "the data is not base64"],
    [{ op: "commit", changes: [{ data: "e A==", expected: { kind: "absent" }, path: "x" }] }, "the data is not base64"],
    [{ op: "commit", changes: [{ data: "eA==", expected: { kind: "absent" }, path: "x" }, { data: "eA==", expected: { kind: "absent" }, path: "./x" }] },
      "one path changed twice in one commit"],
  ];
  for (const [request, failure] of rows) assert.equal((await runner.ask(request)).failure, failure);
  assert.deepEqual(fs.readdirSync(path.join(base, "root")), []);
  assert.equal((await runner.ask({ op: "locate", path: "." })).result.entry, "directory");
  runner.child.stdin.end();
  assert.equal((await runner.exited).code, 0);
});

test("exits with its codes", async () => {
  const rows = [
    ["no settings", {}, undefined, (r) => r.stdin.end(), 1, /no settings were given/],
    ["settings not JSON", {}, "{", (r) => r.stdin.end(), 1, /the settings are not JSON/],
    ["no native part", { withNative: false }, null, (r) => r.stdin.end(), 3, /^native file access is not available: /],
    ["a line not JSON", {}, null, (r) => r.stdin.write("{nope\n"), 2, /^$/],
    ["an endless line", {}, { messageMaxBytes: 16 }, (r) => r.stdin.write("x".repeat(64)), 2, /^$/],
    ["end of input", {}, null, (r) => r.stdin.end(), 0, /^$/],
  ];
  for (const [name, layout, settings, act, code, stderr] of rows) {
    const base = laid(layout);
    const given = settings === null ? settingsOf(base) : settings?.messageMaxBytes ? settingsOf(base, settings) : settings;
    const runner = started(base, given);
    act(runner.child);
    const exited = await runner.exited;
    assert.equal(exited.code, code, name);
    assert.match(exited.stderr, stderr, name);
  }
});

test("commits sent together apply in arrival order while reads run beside them", async () => {
  const base = laid();
  fs.writeFileSync(path.join(base, "root", "n"), "0");
  fs.writeFileSync(path.join(base, "root", "big"), Buffer.alloc(8 << 20, 7));
  const runner = started(base, settingsOf(base));
  await runner.readied;
  // Each commit expects the bytes the one before it wrote: any other order is "changed".
  const asked = [];
  for (let n = 1; n <= 20; n++) {
    asked.push(runner.ask({ op: "commit", changes: [{ data: Buffer.from(String(n)).toString("base64"),
      expected: { kind: "version", version: sha(String(n - 1)) }, path: "n" }] }));
    asked.push(runner.ask({ op: "read", path: "big", length: 16 }));
  }
  for (const answer of await Promise.all(asked))
    assert.ok(answer.result?.kind === "committed" || answer.result?.kind === "read", JSON.stringify(answer));
  assert.equal(fs.readFileSync(path.join(base, "root", "n"), "utf8"), "20");
  runner.child.stdin.end();
  assert.equal((await runner.exited).code, 0);
});
