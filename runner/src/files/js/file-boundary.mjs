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
// skipped, so the bytes written are the bytes sent. Node's decoder skips what it does not
// know and stops at a pad, so a text of the right length, pads only at its end and none of
// the URL alphabet's two characters, is strict base64 when it decodes to every byte it holds.
function strictly(text) {
  if (text.length % 4 !== 0) return null;
  const pads = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  const pad = text.indexOf("=");
  if ((pad !== -1 && pad < text.length - pads) || text.includes("-") || text.includes("_")) return null;
  const bytes = Buffer.from(text, "base64");
  return bytes.length === (text.length / 4) * 3 - pads ? bytes : null;
}

class Fault extends Error {}

function text(value) {
  return typeof value === "string" ? value : "";
}

function count(value) {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

function decoded(data) {
  if (data === null || data === undefined) return null;
  const bytes = typeof data === "string" ? strictly(data) : null;
  if (bytes === null) throw new Fault("the data is not base64");
  return bytes;
}

// Commits run one after another in arrival order; reads and locates run beside them.
let commits = Promise.resolve();

async function answer(request) {
  switch (request.op) {
    case "locate":
      return native.locate(root, text(request.path));
    case "read":
      // A read's data comes as a buffer of the bytes' base64.
      return native.read(root, text(request.path), count(request.offset), count(request.length));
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

// One answer line, as JSON.stringify writes it with a read's data as its text. That data,
// base64 that needs no escape, is set between the rest written apart, in one write: escaping
// tens of megabytes a character at a time would cost more than the read.
function written(message) {
  const { id, result } = message;
  const { data, ...rest } = result ?? {};
  const read = result?.kind === "read" && Buffer.isBuffer(data);
  if (!read || !Number.isSafeInteger(id) || Object.keys(result).join() !== "data,kind,path,totalBytes,version") {
    if (read) result.data = data.toString("latin1");
    process.stdout.write(`${JSON.stringify(message)}\n`);
    return;
  }
  process.stdout.cork();
  process.stdout.write(`{"id":${id},"result":{"data":"`);
  process.stdout.write(data);
  process.stdout.write(`",${JSON.stringify(rest).slice(1)}}\n`);
  process.stdout.uncork();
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
    (result) => written({ id, result }),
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
