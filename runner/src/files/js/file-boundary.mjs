// The file boundary runner: answers locate, read and commit on one working root, one JSON
// object a line, through the boundary's native part. It runs inside the box as a resident
// command; every path it is given is resolved beneath the root by the native part.
import { createRequire } from "node:module";
import process from "node:process";

const require = createRequire(import.meta.url);
const platform = `${process.platform}-${process.arch}-gnu`;

function stopped(text, code) {
  process.stderr.write(`${text}\n`);
  process.exit(code);
}

const given = process.argv[2];
if (given === undefined) stopped("no settings were given", 1);
let settings;
try {
  settings = JSON.parse(given);
} catch {
  stopped("the settings are not JSON", 1);
}
if (settings === null || typeof settings !== "object" || Array.isArray(settings))
  stopped("the settings are not JSON", 1);

let native;
let reason = null;
try {
  native = require(`corvane-file-boundary-${platform}`);
  reason = native.probe();
} catch (error) {
  reason = error instanceof Error ? error.message : String(error);
}
if (reason !== null) stopped(`native file access is not available: ${reason}`, 3);

let root;
try {
  root = native.open(settings);
} catch (error) {
  stopped(error instanceof Error ? error.message : String(error), 1);
}

const messageMaxBytes =
  Number.isSafeInteger(settings.messageMaxBytes) && settings.messageMaxBytes > 0
    ? settings.messageMaxBytes
    : 67108864;

// Strict base64: a character outside the alphabet or a misplaced pad is refused, never
// skipped, so the bytes written are the bytes sent.
// Strict base64, checked in one pass: a pattern that repeats a group overflows the regular
// expression stack on a few megabytes, failing every large read and commit.
const isBase64 = (text) =>
  text.length % 4 === 0 && /^[A-Za-z0-9+/]*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(text);

class Fault extends Error {}

function text(value) {
  return typeof value === "string" ? value : "";
}

function count(value) {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

function decoded(data) {
  if (data === null || data === undefined) return null;
  if (typeof data !== "string" || !isBase64(data)) throw new Fault("the data is not base64");
  return Buffer.from(data, "base64");
}

// Commits run one after another in arrival order; reads and locates run beside them.
let commits = Promise.resolve();

async function answer(request) {
  switch (request.op) {
    case "locate":
      return native.locate(root, text(request.path));
    case "read": {
      const result = await native.read(root, text(request.path), count(request.offset), count(request.length));
      if (result.kind === "read") result.data = result.data.toString("base64");
      return result;
    }
    case "commit": {
      const changes = Array.isArray(request.changes) ? request.changes : [];
      if (changes.length === 0) throw new Fault("an empty commit");
      const planned = changes.map((change) => {
        const expected = change && typeof change.expected === "object" ? change.expected : null;
        return {
          path: text(change?.path),
          data: decoded(change?.data),
          expected: expected?.kind === "version" ? { kind: "version", version: text(expected.version) } : null,
        };
      });
      const done = commits.then(() => native.commit(root, planned));
      commits = done.catch(() => {});
      return done;
    }
    default:
      throw new Fault("unknown operation");
  }
}

function failure(error) {
  // The native part's faults carry their own text; anything else is internal.
  const known = error instanceof Fault || (error instanceof Error && error.message !== "");
  return known ? error.message : "internal";
}

function served(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    process.exit(2);
  }
  const id = request?.id;
  answer(request ?? {}).then(
    (result) => process.stdout.write(`${JSON.stringify({ id, result })}\n`),
    (error) => process.stdout.write(`${JSON.stringify({ failure: failure(error), id })}\n`),
  );
}

let pending = [];
let pendingBytes = 0;
process.stdin.on("data", (chunk) => {
  let from = 0;
  for (let at = chunk.indexOf(10); at !== -1; at = chunk.indexOf(10, from)) {
    pending.push(chunk.subarray(from, at));
    const line = Buffer.concat(pending).toString("utf8");
    pending = [];
    pendingBytes = 0;
    from = at + 1;
    if (line.trim() !== "") served(line);
  }
  if (from < chunk.length) {
    pending.push(chunk.subarray(from));
    pendingBytes += chunk.length - from;
    if (pendingBytes > messageMaxBytes) process.exit(2);
  }
});
process.stdin.on("end", () => {
  process.exitCode = 0;
});
process.stdout.write(`${JSON.stringify({ ready: true })}\n`);
