// The file host: serves one working root for the daemon, one JSON object a line on standard
// input and output. Reads and commits of the root go through the resident boundary runner;
// every command runs through the box program. The host itself touches only its scratch folder.
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs";
import fsp from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import process from "node:process";

// ---- Errors: what reaches the daemon is the class's fixed text from 500 on.

class BaseError extends Error {}
class BaseBadRequestError extends BaseError {
  code = "bad_request";
  statusCode = 400;
}
class BaseInternalError extends BaseError {
  code = "internal_error";
  statusCode = 500;
}
class BaseServiceUnavailableError extends BaseError {
  code = "service_unavailable";
  statusCode = 503;
}
class BaseFileProcessSurvivedError extends BaseInternalError {}

const hidden = {
  500: "Something went wrong. Please try again.",
  503: "The service is temporarily unavailable. Please try again shortly.",
};
const outsideContract = "The request is outside the files host's contract";

function failureOf(error) {
  const known = error instanceof BaseError ? error : new BaseInternalError(String(error?.message ?? error));
  if (known.statusCode < 500) return { code: known.code, message: known.message, statusCode: known.statusCode };
  // The cause stays on this machine: the runner log takes the host's standard error.
  process.stderr.write(`${error instanceof BaseError ? error.message : (error?.stack ?? error)}\n`);
  return { code: known.code, message: hidden[known.statusCode], statusCode: known.statusCode };
}

// ---- Constants.

const MiB = 1024 * 1024;
const versionedMaxBytes = 256 * MiB;
const messageMaxBytes = 64 * MiB;
const outputsReadMaxBytes = 32 * MiB;
const outputLimitBytes = 64 * MiB;
const tasksAtOnce = 8;
const finishedKept = 32;
const outputPollMs = 250;
const stopGraceMs = 200;
const readChunk = MiB;
const startFailureCode = 127;
const boxPathsMax = 4096;
const stderrKept = 500;
const probeMs = 10_000;
const boundaryReadyMs = 30_000;

const protectedNames = [
  ".agents", ".bash_login", ".bash_logout", ".bash_profile", ".bashrc", ".claude", ".codex",
  ".config/lefthook.json", ".config/lefthook.toml", ".config/lefthook.yaml", ".config/lefthook.yml",
  ".cursor", ".devcontainer", ".envrc", ".gemini", ".git", ".gitconfig", ".gitmodules", ".husky",
  ".idea", ".lefthook-local.json", ".lefthook-local.toml", ".lefthook-local.yaml",
  ".lefthook-local.yml", ".lefthook.json", ".lefthook.toml", ".lefthook.yaml", ".lefthook.yml",
  ".mcp.json", ".pre-commit-config.yaml", ".pre-commit-config.yml", ".profile", ".ripgreprc",
  ".vscode", ".windsurf", ".zed", ".zlogin", ".zprofile", ".zshenv", ".zshrc",
  "lefthook-local.json", "lefthook-local.toml", "lefthook-local.yaml", "lefthook-local.yml",
  "lefthook.json", "lefthook.toml", "lefthook.yaml", "lefthook.yml",
];

// ---- Small helpers.

const within = (place, folder) => place === folder || place.startsWith(folder.endsWith("/") ? folder : `${folder}/`);
const errno = (error) => error?.code;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const sha256 = () => createHash("sha256");

function realOr(place) {
  try {
    return fs.realpathSync(place);
  } catch {
    return path.resolve(place);
  }
}

function quoted(argument) {
  return `'${argument.replaceAll("'", "'\\''")}'`;
}
const argvOf = (command) => (command.kind === "argv" ? command.argv : ["bash", "--noprofile", "--norc", "-c", command.script]);
const textOf = (command) => `exec ${argvOf(command).map(quoted).join(" ")}`;
function limitedOf(command, bytes) {
  if (bytes === undefined || bytes === null) return command;
  return { kind: "script", script: `ulimit -v ${Math.ceil(bytes / 1024)} && ${textOf(command)}` };
}

// Runs a program to its end with a time limit; gives its exit code (or the spawn error), its
// standard output and the first characters of its standard error.
function ran(program, args, { cwd, env = {}, stdout = false, ms = probeMs } = {}) {
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn(program, args, { cwd, env, stdio: ["ignore", stdout ? "pipe" : "ignore", "pipe"] });
    } catch (error) {
      resolve({ error, out: Buffer.alloc(0), err: "" });
      return;
    }
    const outs = [];
    let err = "";
    child.stdout?.on("data", (chunk) => outs.push(chunk));
    child.stderr.on("data", (chunk) => {
      if (err.length < stderrKept) err += chunk.toString("utf8");
    });
    const timer = setTimeout(() => child.kill("SIGKILL"), ms);
    child.on("error", (error) => {
      clearTimeout(timer);
      resolve({ error, out: Buffer.concat(outs), err: err.slice(0, stderrKept) });
    });
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, out: Buffer.concat(outs), err: err.slice(0, stderrKept) });
    });
  });
}

async function refusalOf(program, args, env) {
  const done = await ran(program, args, { env });
  if (done.error) return `it did not start (${done.error.code ?? "no error code"})`;
  if (done.code === 0) return null;
  return done.err.trim() || `exit ${done.code ?? done.signal}`;
}

// ---- Box launcher.

function trustedSearchPathOf(excluded) {
  const given = process.env.PATH;
  if (given === undefined || given === "")
    throw new BaseServiceUnavailableError("This server has no PATH, so no program the box runs can be found");
  const out = [];
  for (const entry of given.split(":")) {
    if (!path.isAbsolute(entry)) continue;
    let real;
    try {
      real = fs.realpathSync(entry);
    } catch {
      continue;
    }
    if (excluded.some((folder) => within(real, folder)) || out.includes(real)) continue;
    out.push(real);
  }
  return out;
}

function programOf(name, searchPath) {
  const candidates = path.isAbsolute(name) ? [name] : searchPath.map((folder) => path.join(folder, name));
  for (const candidate of candidates) {
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      const real = fs.realpathSync(candidate);
      if (fs.statSync(real).isFile()) return real;
    } catch (error) {
      if (!["EACCES", "ENOENT", "ENOTDIR"].includes(errno(error))) throw error;
    }
  }
  throw new BaseServiceUnavailableError(`${name} is not an executable on this server's own PATH`);
}

// The settings files git reads for the root, and the places in the root they could run code from.
function homeOf(environment) {
  return realOr(environment.HOME || os.userInfo().homedir);
}

function settingsLines(text) {
  const entries = [];
  let section = null;
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "" || line.startsWith("#") || line.startsWith(";")) continue;
    const header = /^\[\s*([A-Za-z0-9._-]+)(?:\s+"((?:[^"\\]|\\.)*)")?\s*\]/.exec(line);
    if (header) {
      section = header[1].toLowerCase() + (header[2] === undefined ? "" : `.${header[2].replace(/\\(.)/g, "$1")}`);
      continue;
    }
    const pair = /^([A-Za-z][A-Za-z0-9_-]*)\s*(?:=(.*))?$/.exec(line);
    if (!pair || section === null) continue;
    let value = "";
    let quote = false;
    const given = pair[2] ?? "";
    for (let at = 0; at < given.length; at++) {
      const c = given[at];
      if (c === "\\" && at + 1 < given.length) value += given[++at];
      else if (c === '"') quote = !quote;
      else if (!quote && (c === "#" || c === ";")) break;
      else value += c;
    }
    entries.push([`${section}.${pair[1].toLowerCase()}`, value.trim()]);
  }
  return entries;
}

const programKeys = [
  /^core\.(askpass|editor|fsmonitor|pager|sshcommand)$/, /^sequence\.editor$/, /^diff\.external$/,
  /^diff\..+\.(command|textconv)$/, /^merge\..+\.driver$/, /^filter\..+\.(clean|process|smudge)$/,
  /^credential\.helper$/, /^credential\..+\.helper$/, /^gpg\.program$/, /^gpg\..+\.program$/, /^pager\..+$/,
];

function pathsOf(root, environment) {
  const home = homeOf(environment);
  const kept = [];
  const keep = (place) => {
    if (place === root)
      throw new BaseBadRequestError("The git settings name the working root itself as a hooks folder, a program or an included config, so no file in it could be protected");
    if (within(place, root)) {
      const relative = path.relative(root, place);
      if (!kept.includes(relative)) kept.push(relative);
    }
  };
  const resolved = (value, base) =>
    value === "~" ? home : value.startsWith("~/") ? path.join(home, value.slice(2)) : path.resolve(base, value);

  let gitFolder = null;
  const dotGit = path.join(root, ".git");
  try {
    const status = fs.statSync(dotGit);
    if (status.isDirectory()) gitFolder = dotGit;
    else {
      const text = fs.readFileSync(dotGit, "utf8");
      if (text.startsWith("gitdir:")) gitFolder = path.resolve(root, text.slice(7).trim());
    }
  } catch {}
  const queue = [];
  if (gitFolder !== null) {
    try {
      const common = path.resolve(gitFolder, fs.readFileSync(path.join(gitFolder, "commondir"), "utf8").trim());
      queue.push(path.join(common, "config"), path.join(common, "config.worktree"));
    } catch {}
    queue.push(path.join(gitFolder, "config"), path.join(gitFolder, "config.worktree"));
  }
  if (environment.GIT_CONFIG_GLOBAL) queue.push(path.resolve(home, environment.GIT_CONFIG_GLOBAL));
  else {
    const xdg = environment.XDG_CONFIG_HOME || path.join(home, ".config");
    queue.push(path.join(xdg, "git", "config"), path.join(home, ".gitconfig"));
  }
  if (environment.GIT_CONFIG_NOSYSTEM !== "1") {
    if (environment.GIT_CONFIG_SYSTEM) queue.push(environment.GIT_CONFIG_SYSTEM);
    else queue.push("/etc/gitconfig", "/usr/local/etc/gitconfig", "/opt/homebrew/etc/gitconfig",
      "/Library/Developer/CommandLineTools/usr/share/git-core/gitconfig",
      "/Applications/Xcode.app/Contents/Developer/usr/share/git-core/gitconfig");
  }
  const seen = new Set();
  while (queue.length > 0) {
    const file = queue.shift();
    if (seen.has(file)) continue;
    seen.add(file);
    let text;
    try {
      text = fs.readFileSync(file, "utf8");
    } catch {
      continue;
    }
    for (const [key, value] of settingsLines(text)) {
      const lower = key.toLowerCase();
      if (lower === "include.path" || (lower.startsWith("includeif.") && lower.endsWith(".path"))) {
        const included = resolved(value, path.dirname(file));
        queue.push(included);
        keep(included);
      } else if (lower === "core.hookspath") {
        const hooks = resolved(value, root);
        keep(hooks);
        if (path.basename(hooks) === "_") keep(path.dirname(hooks));
      } else if (programKeys.some((pattern) => pattern.test(lower)) || (lower.startsWith("alias.") && value.startsWith("!"))) {
        const command = value.startsWith("!") ? value.slice(1) : value;
        for (let word of command.split(/[\s'"`;&|()<>]+/)) {
          if (word.includes("=")) word = word.slice(word.indexOf("=") + 1);
          if (word.includes("/") && !word.startsWith("-")) keep(resolved(word, root));
        }
      }
    }
  }
  return [...new Set([...protectedNames, ...kept])];
}

const listingFlags = ["--files", "--hidden", "--no-ignore", "--no-config", "--no-follow", "--null"];
const split = (bytes) => bytes.toString("utf8").split("\0").filter((entry) => entry !== "");

class BaseFileBoxLauncher {
  confinement = "boxed";

  static async open(box, root, scratch, secretFiles) {
    if (!path.isAbsolute(box.program))
      throw new BaseServiceUnavailableError(`The box program ${box.program} is no absolute path`);
    const launcher = new BaseFileBoxLauncher();
    launcher.root = fs.realpathSync(root);
    const scratchReal = fs.realpathSync(scratch);
    launcher.searchPath = trustedSearchPathOf([launcher.root, scratchReal]);
    launcher.writes = [path.join(scratchReal, "home"), path.join(scratchReal, "tmp")];
    for (const folder of launcher.writes) fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
    launcher.find = programOf("find", launcher.searchPath);
    launcher.rg = programOf("rg", launcher.searchPath);
    launcher.box = { ...box, program: fs.realpathSync(box.program) };
    launcher.secretFiles = secretFiles ?? "refused";
    launcher.programs = [launcher.box.program, launcher.find, launcher.rg];
    const probe = await launcher.launchOf({ kind: "script", script: "true" }, {}, "command", "read_write");
    const refusal = await refusalOf(probe.program, probe.args, probe.environment);
    if (refusal !== null) throw new BaseServiceUnavailableError(`The box cannot run a command on this host: ${refusal}`);
    return launcher;
  }

  async listed(args, what) {
    const done = await ran(args[0], args.slice(1), { cwd: this.root, stdout: true, ms: 60_000 });
    if (done.error) throw new BaseServiceUnavailableError(`The ${what} of the root could not be listed`);
    if (done.code !== 0 && !(args[0] === this.rg && done.code === 1))
      throw new BaseServiceUnavailableError(`The ${what} of the root could not be listed: ${done.err.trim() || `exit ${done.code ?? done.signal}`}`);
    return split(done.out);
  }

  async protectedOf(root = this.root) {
    const names = pathsOf(root, process.env);
    const globs = names.flatMap((name) => ["--iglob", `**/${name}`, "--iglob", `**/${name}/**`]);
    const [files, folders] = await Promise.all([
      this.listed([this.rg, ...listingFlags, ...globs, "--glob", "!**/node_modules/**"], "protected paths"),
      this.listed([this.find, ".", "-name", "node_modules", "-prune", "-o", "-type", "d", "-print0"], "protected paths"),
    ]);
    const found = [];
    const lowered = names.map((name) => `/${name.toLowerCase()}/`);
    for (const listed of [...files, ...folders.map((entry) => entry.replace(/^\.\//, ""))]) {
      if (listed === ".") continue;
      const spelled = `/${listed}/`;
      const lower = spelled.toLowerCase();
      for (const name of lowered) {
        const at = lower.indexOf(name);
        if (at !== -1) found.push(spelled.slice(1, at + name.length - 1));
      }
    }
    return [...new Set([...names, ...found])];
  }

  async secretsOf(root = this.root) {
    const globs = ["**/.env", "**/.env.*", "**/.netrc", "**/.npmrc"].flatMap((glob) => ["--iglob", glob]);
    const files = await this.listed([this.rg, ...listingFlags, ...globs], "secret files");
    return files.filter((file) => path.basename(file) !== ".env.example");
  }

  presentOf(root, paths) {
    return paths.filter((relative) => {
      try {
        fs.lstatSync(path.join(root, relative));
        return true;
      } catch (error) {
        if (["ENOENT", "ENOTDIR"].includes(errno(error))) return false;
        throw error;
      }
    });
  }

  async launchOf(command, environment, kind, access) {
    let kept = await this.protectedOf();
    const secret = this.secretFiles === "refused" ? await this.secretsOf() : [];
    if (kind === "resident") kept = this.presentOf(this.root, kept);
    if (kept.length + secret.length > boxPathsMax)
      throw new BaseServiceUnavailableError(`The root holds more than ${boxPathsMax} protected and secret paths, more than one box command can keep`);
    const args = [...this.box.args, "--folder", this.root];
    for (const folder of this.writes) args.push("--write", folder);
    if (access === "read_only") args.push("--keep", this.root);
    for (const place of kept) args.push("--keep", path.join(this.root, place));
    for (const place of secret) args.push("--hide", path.join(this.root, place));
    if (kind === "resident") args.push("--resident");
    const handed = { ...this.box.environment };
    for (const [name, value] of Object.entries(environment)) {
      args.push("--env", `${name}=BASE_BOX_HANDED_${name}`);
      handed[`BASE_BOX_HANDED_${name}`] = value ?? "";
    }
    args.push("--", ...argvOf(command));
    return { program: this.box.program, args, environment: handed, ended: async () => {} };
  }
}

// ---- Command runner: each command in its own process group, its parent's death its own.

function stat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return { state: fields[0], ppid: Number(fields[1]), start: fields[19] };
  } catch {
    return null;
  }
}

function processes() {
  const out = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const got = stat(name);
    if (got !== null && got.state !== "X" && got.state !== "Z" && got.state !== "x") out.set(Number(name), got);
  }
  return out;
}

function signalled(pid, signal) {
  try {
    process.kill(pid, signal);
  } catch (error) {
    if (!["ESRCH", "EPERM"].includes(errno(error))) throw error;
  }
}

// The command's live process tree: members known by pid and start time, so a reused pid is
// never taken for one.
class Tree {
  constructor(pid, start) {
    this.known = new Map([[pid, start]]);
  }

  listed() {
    const all = processes();
    let added = false;
    for (const [pid, start] of this.known) if (all.get(pid)?.start !== start) this.known.delete(pid);
    for (let grew = true; grew; ) {
      grew = false;
      for (const [pid, info] of all)
        if (!this.known.has(pid) && this.known.has(info.ppid) && all.get(info.ppid)?.start === this.known.get(info.ppid)) {
          this.known.set(pid, info.start);
          grew = added = true;
        }
    }
    return { all, added };
  }

  signal(name) {
    for (const pid of this.known.keys()) signalled(pid, name);
  }

  async frozen() {
    const until = Date.now() + 1000;
    let quiet = 0;
    while (Date.now() < until) {
      const { all, added } = this.listed();
      this.signal("SIGSTOP");
      const stopped = [...this.known.keys()].every((pid) => ["D", "T", "t"].includes(all.get(pid)?.state));
      quiet = added ? 0 : quiet + 1;
      if (quiet >= 2 && stopped) return;
      await sleep(20);
    }
  }

  async gone(ms, each) {
    const until = Date.now() + ms;
    for (;;) {
      this.listed();
      if (this.known.size === 0) return true;
      if (Date.now() >= until) return false;
      each?.();
      await sleep(20);
    }
  }
}

const running = new Set(); // process groups and trees of live commands, killed on the host's exit
process.on("exit", () => {
  for (const entry of running) {
    if (typeof entry === "number") signalled(-entry, "SIGKILL");
    else entry.signal("SIGKILL");
  }
});

async function stopTree(tree) {
  running.add(tree);
  try {
    await tree.frozen();
    tree.signal("SIGTERM");
    tree.signal("SIGCONT");
    if (!(await tree.gone(stopGraceMs))) await tree.frozen();
    if (await tree.gone(1000, () => tree.signal("SIGKILL"))) return;
    tree.signal("SIGCONT");
    throw new BaseFileProcessSurvivedError(`A stopped command left processes that outlived their kill: ${[...tree.known.keys()].join(", ")}`);
  } finally {
    running.delete(tree);
  }
}

class BaseFileCommandRunner {
  static async open(searchPath) {
    let reason;
    try {
      const setpriv = programOf("setpriv", searchPath);
      reason = await refusalOf(setpriv, ["--pdeathsig", "KILL", "--", setpriv, "--dump"], {});
      if (reason === null) return Object.assign(new BaseFileCommandRunner(), { tether: setpriv });
    } catch (error) {
      reason = error.message;
    }
    throw new BaseServiceUnavailableError(`This host cannot end a command when the process that started it dies, so commands do not run here: ${reason}`);
  }

  // Starts the launch; its output and errors go to the given descriptors.
  start(launch, { cwd, out, err, signal, stallMs, timeoutMs }) {
    const began = Date.now();
    const size = () => fs.fstatSync(out).size + (err === out ? 0 : fs.fstatSync(err).size);
    let reason = null;
    let finished = false;
    let stopping = null;
    let final = null;
    let settle;
    const done = new Promise((resolve, reject) => (settle = { resolve, reject }));
    const timers = [];
    let child;
    let tree = null;

    const finish = async (exitCode, failure) => {
      if (finished) return;
      finished = true;
      timers.forEach((timer) => clearInterval(timer));
      signal?.removeEventListener("abort", onAbort);
      if (child?.pid !== undefined) {
        signalled(-child.pid, "SIGKILL");
        running.delete(child.pid);
      }
      try {
        if (stopping !== null) await stopping;
      } catch (error) {
        failure ??= error;
      }
      const outputBytes = fs.fstatSync(out).size;
      const errorBytes = err === out ? 0 : fs.fstatSync(err).size;
      final = outputBytes + errorBytes;
      await launch.ended();
      if (failure) settle.reject(failure);
      else settle.resolve({ durationMs: Date.now() - began, ending: reason ?? "exited", errorBytes, exitCode, outputBytes });
    };
    const end = (why) => {
      if (finished || reason !== null) return;
      reason = why;
      stopping = tree === null ? Promise.resolve() : stopTree(tree);
      stopping.catch((error) => finish(null, error));
    };
    const onAbort = () => end("aborted");

    try {
      child = spawn(this.tether, ["--pdeathsig", "KILL", "--", launch.program, ...launch.args],
        { cwd, env: launch.environment, detached: true, stdio: ["ignore", out, err] });
    } catch {
      queueMicrotask(() => finish(startFailureCode));
      return { done, end, outputBytes: () => final ?? 0 };
    }
    child.on("error", () => finish(startFailureCode));
    child.on("exit", (code) => finish(code));
    if (child.pid !== undefined) {
      running.add(child.pid);
      const start = stat(child.pid)?.start;
      if (start !== undefined) tree = new Tree(child.pid, start);
    }
    timers.push(setTimeout(() => end("timed_out"), timeoutMs));
    let last = 0;
    let changed = Date.now();
    timers.push(setInterval(() => {
      if (finished) return;
      const now = size();
      if (now > outputLimitBytes) return end("output_limit");
      if (now !== last) {
        last = now;
        changed = Date.now();
      } else if (stallMs !== null && Date.now() - changed >= stallMs) end("stalled");
    }, outputPollMs));
    if (signal?.aborted) end("aborted");
    else signal?.addEventListener("abort", onAbort);
    return { done, end, outputBytes: () => final ?? size() };
  }
}

// ---- Lines. A read or a commit carries its bytes as one base64 string of up to tens of
// megabytes. Such a string is checked once as it arrives and kept as the bytes it came in
// (`Bulk`); it is never parsed, escaped, decoded or encoded again on its way through, and the
// lines written are exactly those JSON.stringify would write.

const bulkMin = 4096;
const alphabet = new Uint8Array(256);
for (const c of "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") alphabet[c.charCodeAt(0)] = 1;

// Strict base64, checked in one pass: a pattern that repeats a group overflows the regular
// expression stack on a few megabytes, failing every large read and commit.
const isBase64 = (text) =>
  text.length % 4 === 0 && /^[A-Za-z0-9+/]*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(text);

// The same test on the bytes of the text, four at a time. A string cut out of a line starts
// anywhere in it: the bytes before the first aligned word are looked at one by one, so that
// the words are read in place whatever the offset.
function isBase64Bytes(bytes) {
  const length = bytes.length;
  if (length % 4 !== 0) return false;
  const pads = length > 0 && bytes[length - 1] === 61 ? (bytes[length - 2] === 61 ? 2 : 1) : 0;
  const body = length - pads;
  let ok = 1;
  let at = 0;
  const head = Math.min((4 - (bytes.byteOffset % 4)) % 4, body);
  for (; at < head; at++) ok &= alphabet[bytes[at]];
  const whole = (body - at) >> 2;
  const words = new Uint32Array(bytes.buffer, bytes.byteOffset + at, whole);
  for (let index = 0; index < whole; index++) {
    const word = words[index];
    ok &= alphabet[word & 255] & alphabet[(word >>> 8) & 255] & alphabet[(word >>> 16) & 255] & alphabet[word >>> 24];
  }
  for (at += whole * 4; at < body; at++) ok &= alphabet[bytes[at]];
  return ok === 1;
}

// A checked base64 string, held as its bytes.
class Bulk {
  constructor(bytes) {
    this.bytes = bytes;
  }

  get text() {
    return this.bytes.toString("latin1");
  }

  // Whether decoding and encoding again gives the same text: its last group carries no
  // stray bits.
  get canonical() {
    const { bytes } = this;
    const value = (at) => {
      const c = bytes[at];
      return c >= 97 ? c - 71 : c >= 65 ? c - 65 : c >= 48 ? c + 4 : c === 43 ? 62 : 63;
    };
    const length = bytes.length;
    if (length === 0 || bytes[length - 1] !== 61) return true;
    return bytes[length - 2] === 61 ? (value(length - 3) & 15) === 0 : (value(length - 2) & 3) === 0;
  }
}

// A read's answer text: the bytes read in base64, as Buffer.toString("base64") writes them.
// The boundary's own text is kept as it came where decoding and encoding it again would give
// it back unchanged.
function base64Of(result) {
  if (result.data instanceof Bulk && result.data.canonical) return result.data;
  const text = result.bytes?.toString("base64") ?? Buffer.from(textOfValue(result.data), "base64").toString("base64");
  return text.length < bulkMin ? text : new Bulk(Buffer.from(text, "latin1"));
}

const isBase64Value = (value) => value instanceof Bulk || (typeof value === "string" && isBase64(value));
const textOfValue = (value) => (value instanceof Bulk ? value.text : value);

// A long string that no escape can be in stands in the line as "\u0000" and its index: no
// other string can begin so, since the line holds no escaped NUL.
const cutMark = "\\u0000";
function countOf(text, part) {
  let count = 0;
  for (let at = text.indexOf(part); at !== -1; at = text.indexOf(part, at + 1)) count += 1;
  return count;
}

// The value of one line (a Buffer) as JSON.parse gives it, with every long base64 string that
// is the value of a member named "data" as a `Bulk`. Throws as JSON.parse throws.
function valueOfLine(line) {
  if (line.length < 2 * bulkMin) return JSON.parse(line.toString("utf8"));
  const parts = [];
  const cut = [];
  let copied = 0;
  let at = 0;
  for (;;) {
    const open = line.indexOf(34, at);
    if (open === -1) break;
    let close = line.indexOf(34, open + 1);
    if (close === -1) break;
    // Up to the next quote, long base64 holds no backslash, so that quote ends it; only a
    // string of any other kind is looked through for its escapes.
    const bytes = close - open - 1 >= bulkMin ? line.subarray(open + 1, close) : null;
    if (bytes === null || !isBase64Bytes(bytes)) {
      let escape = line.indexOf(92, open + 1);
      while (close !== -1 && escape !== -1 && escape < close) {
        if (escape + 1 === close) close = line.indexOf(34, close + 1);
        escape = line.indexOf(92, escape + 2);
      }
      if (close === -1) break;
      at = close + 1;
      continue;
    }
    at = close + 1;
    let next = at;
    while (next < line.length && (line[next] === 32 || line[next] === 9 || line[next] === 10 || line[next] === 13)) next += 1;
    if (line[next] === 58) continue;
    parts.push(line.subarray(copied, open), Buffer.from(`"\\u0000${cut.length}"`));
    cut.push(new Bulk(bytes));
    copied = at;
  }
  if (cut.length === 0) return JSON.parse(line.toString("utf8"));
  parts.push(line.subarray(copied));
  const rest = Buffer.concat(parts).toString("utf8");
  if (countOf(rest, cutMark) !== cut.length) return JSON.parse(line.toString("utf8"));
  // Only a member named "data" carries bytes; any other long string is text again.
  const restored = (value, name) => {
    if (typeof value === "string") {
      if (value.charCodeAt(0) !== 0) return value;
      const index = Number(value.slice(1));
      if (!Number.isSafeInteger(index) || index >= cut.length) return value;
      return name === "data" ? cut[index] : cut[index].text;
    }
    if (value !== null && typeof value === "object")
      for (const key of Object.keys(value)) {
        const next = restored(value[key], Array.isArray(value) ? null : key);
        if (next !== value[key]) Object.defineProperty(value, key, { configurable: true, enumerable: true, value: next, writable: true });
      }
    return value;
  };
  return restored(JSON.parse(rest), null);
}

// The pieces of one line, as JSON.stringify writes the message followed by a line feed, each
// `Bulk` in it written as the string it holds: text, then the bulk's bytes, and so on.
function piecesOf(message) {
  const cut = [];
  const marked = JSON.stringify(message, (key, value) => {
    if (!(value instanceof Bulk)) return value;
    cut.push(value);
    return `\u0000${cut.length - 1}`;
  });
  if (cut.length === 0) return [`${marked}\n`];
  if (countOf(marked, cutMark) !== cut.length)
    return [`${JSON.stringify(message, (key, value) => (value instanceof Bulk ? value.text : value))}\n`];
  const pieces = [];
  let from = 0;
  for (let index = 0; index < cut.length; index++) {
    const mark = `"${cutMark}${index}"`;
    const at = marked.indexOf(mark, from);
    pieces.push(`${marked.slice(from, at)}"`, cut[index].bytes);
    from = at + mark.length - 1;
  }
  pieces.push(`${marked.slice(from)}\n`);
  return pieces;
}

const byteLengthOf = (pieces) => pieces.reduce((sum, piece) => sum + Buffer.byteLength(piece), 0);

// Writes one line whole, in one write of all its pieces.
function wrote(stream, pieces) {
  if (pieces.length === 1) return stream.write(pieces[0]);
  stream.cork();
  for (const piece of pieces) stream.write(piece);
  stream.uncork();
}

// A data listener that splits chunks at line feeds and hands on each line that is not blank,
// as a Buffer, until `line` answers false; an unterminated remainder over the limit calls
// `over`.
function lineSplitter(limit, line, over) {
  let pending = [];
  let pendingBytes = 0;
  let stopped = false;
  const blank = (bytes) => {
    if (bytes.length === 0) return true;
    // A line that opens with a visible character is no blank one, however long.
    if (bytes[0] > 32 && bytes[0] < 127) return false;
    return bytes.toString("utf8").trim() === "";
  };
  return (chunk) => {
    if (stopped) return;
    let from = 0;
    for (let at = chunk.indexOf(10); at !== -1; at = chunk.indexOf(10, from)) {
      pending.push(chunk.subarray(from, at));
      const bytes = pending.length === 1 ? pending[0] : Buffer.concat(pending);
      pending = [];
      pendingBytes = 0;
      from = at + 1;
      if (!blank(bytes) && line(bytes) === false) {
        stopped = true;
        return;
      }
    }
    if (from < chunk.length) {
      pending.push(chunk.subarray(from));
      pendingBytes += chunk.length - from;
      if (pendingBytes > limit) {
        stopped = true;
        over();
      }
    }
  };
}

// ---- Boundary client: the resident runner inside the box, restarted after it ends.

const readRefusals = ["linked", "missing", "not_file", "outside", "secret", "too_large"];
const commitRefusals = ["changed", "exists", "missing", "not_file", "outside", "protected", "too_large"];

class BaseFileBoundaryClient {
  static async open(environment, runnerFile, node, launcher, settings, cwd) {
    const client = Object.assign(new BaseFileBoundaryClient(), { environment, runnerFile, node, launcher, settings, cwd });
    client.next = 0;
    client.runner = null;
    await client.ready();
    return client;
  }

  ready() {
    if (this.runner === null) this.runner = this.started();
    return this.runner.readied;
  }

  started() {
    const runner = { waiting: new Map(), child: null };
    const fail = (error) => {
      for (const waiter of runner.waiting.values()) waiter.reject(error);
      runner.waiting.clear();
    };
    let isReady = false;
    runner.readied = (async () => {
      const launch = await this.launcher.launchOf({ kind: "argv", argv: [this.node, "--no-warnings", this.runnerFile, JSON.stringify(this.settings)] },
        this.environment, "resident", "read_write");
      return new Promise((resolve, reject) => {
        let child;
        try {
          child = spawn(launch.program, launch.args, { cwd: this.cwd, env: launch.environment, stdio: ["pipe", "pipe", "pipe"] });
        } catch {
          reject(new BaseServiceUnavailableError("The file boundary could not start"));
          return;
        }
        runner.child = child;
        let reason = "";
        const timer = setTimeout(() => child.kill("SIGKILL"), boundaryReadyMs);
        child.stderr.on("data", (chunk) => {
          if (reason.length < stderrKept) reason = (reason + chunk.toString("utf8")).slice(0, stderrKept);
        });
        child.stdin.on("error", () => {});
        const broke = (text) => {
          const error = new BaseInternalError(text);
          fail(error);
          if (!isReady) reject(error);
          child.kill("SIGKILL");
        };
        child.stdout.on("data", lineSplitter(messageMaxBytes, (line) => {
            let message;
            try {
              message = valueOfLine(line);
            } catch {
              broke("The file boundary wrote a reply outside its contract");
              return false;
            }
            if (message?.ready === true && !isReady) {
              isReady = true;
              clearTimeout(timer);
              resolve();
            } else if (Number.isSafeInteger(message?.id) && ("result" in message || typeof message.failure === "string")) {
              const waiter = runner.waiting.get(message.id);
              runner.waiting.delete(message.id);
              if ("result" in message) waiter?.resolve(message.result);
              else waiter?.reject(new BaseInternalError("The file boundary could not do the work"));
            } else {
              broke("The file boundary wrote a reply outside its contract");
              return false;
            }
            return true;
          }, () => broke("The file boundary wrote a reply over its size limit")));
        child.on("error", () => {
          clearTimeout(timer);
          const error = new BaseServiceUnavailableError("The file boundary could not start");
          if (this.runner === runner) this.runner = null;
          fail(error);
          reject(error);
        });
        child.on("exit", async (code, signal) => {
          clearTimeout(timer);
          if (this.runner === runner) this.runner = null;
          await launch.ended();
          const error = isReady
            ? new BaseServiceUnavailableError("The file boundary stopped")
            : new BaseServiceUnavailableError(`The file boundary could not start in the box: ${reason.trim() || `exit ${code ?? signal}`}`);
          fail(error);
          reject(error);
        });
      });
    })();
    runner.readied.catch(() => {
      if (this.runner === runner) this.runner = null;
    });
    return runner;
  }

  // Sends one request; resolves with its result, or undefined when the line was too long.
  async asked(request) {
    await this.ready();
    const runner = this.runner;
    const id = ++this.next;
    const pieces = piecesOf({ ...request, id });
    if (byteLengthOf(pieces) > messageMaxBytes) return undefined;
    return new Promise((resolve, reject) => {
      runner.waiting.set(id, { resolve, reject });
      wrote(runner.child.stdin, pieces);
    });
  }

  async locate(pathAsked) {
    const result = await this.asked({ op: "locate", path: pathAsked });
    if (result?.kind === "located") return { entry: result.entry, kind: "located", linked: result.linked, path: result.path };
    if (result?.kind === "refused" && result.refusal === "outside") return { kind: "refused", refusal: "outside" };
    throw new BaseInternalError("The file boundary gave an answer out of turn");
  }

  async read({ path: pathAsked, offset, length }) {
    const result = await this.asked({ op: "read", path: pathAsked, offset, length: Math.min(length, outputsReadMaxBytes) });
    if (result?.kind === "read" && isBase64Value(result.data))
      return { data: result.data, kind: "read", path: result.path, totalBytes: result.totalBytes, version: result.version };
    if (result?.kind === "refused" && readRefusals.includes(result.refusal)) return { kind: "refused", refusal: result.refusal };
    throw new BaseInternalError("The file boundary gave an answer out of turn");
  }

  async commit(changes) {
    if (changes.length === 0) throw new BaseInternalError("A commit was asked with no change");
    const result = await this.asked({ op: "commit", changes });
    if (result === undefined) return { kind: "refused", path: changes[0].path, refusal: "too_large" };
    if (result?.kind === "committed") return result;
    if (result?.kind === "refused" && commitRefusals.includes(result.refusal))
      return { kind: "refused", path: result.path, refusal: result.refusal };
    throw new BaseInternalError("The file boundary gave an answer out of turn");
  }

  async close() {
    const runner = this.runner;
    this.runner = null;
    if (runner === null) return;
    try {
      await runner.readied;
    } catch {
      return;
    }
    const child = runner.child;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.on("exit", resolve));
    child.stdin.end();
    await exited;
  }

  static codePlacesOf(runnerFile) {
    const places = [path.dirname(path.dirname(fs.realpathSync(process.execPath)))];
    let folder = path.dirname(fs.realpathSync(runnerFile));
    while (!fs.existsSync(path.join(folder, "package.json"))) {
      if (path.dirname(folder) === folder) throw new BaseInternalError("The file boundary sits in no package");
      folder = path.dirname(folder);
    }
    places.push(folder);
    const modules = path.join(folder, "node_modules");
    if (fs.existsSync(modules)) {
      places.push(modules);
      for (const entry of fs.readdirSync(modules)) places.push(realOr(path.join(modules, entry)));
    }
    return [...new Set(places)];
  }
}

// ---- Workspace.

const homeOfHost = () => realOr(process.env.HOME || os.userInfo().homedir);

// A slice of an open file, and the version of the whole of it up to the size limit.
async function sliceOf(handle, offset, length) {
  const hash = sha256();
  const kept = [];
  const buffer = Buffer.alloc(readChunk);
  let total = 0;
  for (;;) {
    const { bytesRead } = await handle.read(buffer, 0, readChunk, total);
    if (bytesRead === 0) break;
    const chunk = buffer.subarray(0, bytesRead);
    hash.update(chunk);
    const from = Math.max(offset - total, 0);
    const to = Math.min(offset + length - total, bytesRead);
    if (to > from) kept.push(Buffer.from(chunk.subarray(from, to)));
    total += bytesRead;
    if (total > versionedMaxBytes) break;
  }
  return { bytes: Buffer.concat(kept), totalBytes: total, version: hash.digest("hex") };
}

const newId = (prefix) => `${prefix}${randomBytes(12).toString("hex")}`;

class BaseFileWorkspace {
  static async open(message, launcher) {
    const workspace = new BaseFileWorkspace();
    let root;
    let scratch;
    try {
      root = fs.realpathSync(message.root);
      scratch = fs.realpathSync(message.scratch);
    } catch (error) {
      throw new BaseInternalError(error.message);
    }
    if (within(root, scratch) || within(scratch, root))
      throw new BaseBadRequestError("The scratch folder and the working root must not hold one another");
    const home = homeOfHost();
    if (within(home, root) || [".aws", ".claude", ".codex", ".config/gh", ".ssh"].some((name) => within(root, path.join(home, name))))
      throw new BaseBadRequestError("The working root must not be the home folder, hold it, or lie in a credential folder");
    const runnerFile = message.boundary?.file ?? path.join(path.dirname(new URL(import.meta.url).pathname), "file-boundary.mjs");
    const node = message.boundary?.node ?? process.execPath;
    const places = message.boundary?.places ?? BaseFileBoundaryClient.codePlacesOf(runnerFile);
    for (const place of places)
      if (within(realOr(place), root))
        throw new BaseBadRequestError(`The working root holds ${place}, the code that guards these tools, so a change to the project could change the guard itself`);
    const runner = await BaseFileCommandRunner.open(launcher.searchPath);
    const programs = [...launcher.programs, runner.tether, ...(message.boundary ? [message.boundary.file, message.boundary.node] : [])];
    for (const program of programs)
      if (!path.isAbsolute(program) || within(realOr(program), root) || within(realOr(program), scratch))
        throw new BaseBadRequestError(`The launcher runs ${program}, which is not an absolute path outside the working root and the scratch folder, so a command could replace it`);
    const parts = { home: path.join(scratch, "home"), outputs: path.join(scratch, "outputs"), tmp: path.join(scratch, "tmp") };
    for (const folder of Object.values(parts)) fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
    const environment = { LANG: "C.UTF-8" };
    for (const name of ["LANG", "LC_ALL", "TZ"]) if (process.env[name] !== undefined) environment[name] = process.env[name];
    Object.assign(environment, {
      GIT_CONFIG_COUNT: "3", GIT_CONFIG_KEY_0: "safe.bareRepository", GIT_CONFIG_VALUE_0: "explicit",
      GIT_CONFIG_KEY_1: "core.fsmonitor", GIT_CONFIG_VALUE_1: "false", GIT_CONFIG_KEY_2: "core.hooksPath",
      GIT_CONFIG_VALUE_2: "/dev/null", GIT_TERMINAL_PROMPT: "0", NO_COLOR: "1", TERM: "dumb",
      GIT_CEILING_DIRECTORIES: path.dirname(root), HOME: parts.home, PATH: message.searchPath.join(":"), TMPDIR: parts.tmp,
    });
    Object.assign(workspace, {
      root, scratch: parts, confinement: launcher.confinement, egress: message.egress, secretFiles: launcher.secretFiles,
      launcher, environment, runner, tasks: new Map(), starting: 0, finishedRuns: [],
    });
    workspace.boundary = await BaseFileBoundaryClient.open(environment, runnerFile, node, launcher, {
      messageMaxBytes, protectedPaths: pathsOf(root, process.env), root, secretExact: [".netrc", ".npmrc"],
      secretFiles: launcher.secretFiles, secretKept: ".env.example", secretName: ".env", versionedMaxBytes,
    }, parts.tmp);
    return workspace;
  }

  // The name of an outputs path inside the outputs folder, or null for any other path.
  outputsName(asked) {
    if (!path.isAbsolute(asked)) return null;
    const resolved = path.resolve(asked);
    if (!within(resolved, this.scratch.outputs)) return null;
    return path.relative(this.scratch.outputs, resolved) || ".";
  }

  // Outputs are one level of plain files the host made: a name with a separator, a link or a
  // file with a second name is none of them.
  async outputsOpened(name) {
    if (name.includes("/")) return { refusal: "outside" };
    try {
      const handle = await fsp.open(path.join(this.scratch.outputs, name), fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
      const status = await handle.stat();
      if (!status.isFile()) {
        await handle.close();
        return { refusal: "not_file" };
      }
      if (status.nlink > 1) {
        await handle.close();
        return { refusal: "outside" };
      }
      return { handle };
    } catch (error) {
      if (errno(error) === "ENOENT") return { refusal: "missing" };
      if (errno(error) === "ELOOP") return { refusal: "outside" };
      throw error;
    }
  }

  async locate(asked) {
    const name = this.outputsName(asked);
    if (name === null) return this.boundary.locate(asked);
    const located = (entry) => ({ entry, kind: "located", linked: false, path: path.resolve(asked) });
    if (name === ".") return located("directory");
    if (name.includes("/")) return { kind: "refused", refusal: "outside" };
    try {
      const status = await fsp.lstat(path.join(this.scratch.outputs, name));
      return located(status.isDirectory() ? "directory" : "file");
    } catch (error) {
      if (errno(error) === "ENOENT") return located("missing");
      throw error;
    }
  }

  async read(asked, offset, length) {
    const name = this.outputsName(asked);
    if (name === null) return this.boundary.read({ path: asked, offset, length });
    if (name === ".") return { kind: "refused", refusal: "not_file" };
    const opened = await this.outputsOpened(name);
    if (opened.refusal) return { kind: "refused", refusal: opened.refusal };
    try {
      const slice = await sliceOf(opened.handle, offset, Math.min(length, outputsReadMaxBytes));
      if (slice.totalBytes > versionedMaxBytes) return { kind: "refused", refusal: "too_large" };
      return { kind: "read", path: path.resolve(asked), ...slice };
    } finally {
      await opened.handle.close();
    }
  }

  commit(changes) {
    return this.boundary.commit(changes);
  }

  async launched(id, members, streams, signal) {
    const located = await this.boundary.locate(members.workdir);
    if (located.kind !== "located" || located.entry !== "directory")
      throw new BaseBadRequestError(`${members.workdir} is not a folder inside the project`);
    const outPath = path.join(this.scratch.outputs, `${id}.out`);
    const errPath = streams === "separate" ? path.join(this.scratch.outputs, `${id}.err`) : null;
    const flags = fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_TRUNC | fs.constants.O_NOFOLLOW;
    const out = fs.openSync(outPath, flags, 0o600);
    let err = out;
    try {
      if (errPath !== null) err = fs.openSync(errPath, flags, 0o600);
      const command = limitedOf(members.command, members.memoryMaxBytes);
      const launch = await this.launcher.launchOf(command, this.environment, "command", members.access);
      const handle = this.runner.start(launch, {
        cwd: path.join(this.root, located.path), out, err, signal, stallMs: members.stallMs, timeoutMs: members.timeoutMs,
      });
      const closed = () => {
        fs.closeSync(out);
        if (err !== out) fs.closeSync(err);
      };
      handle.done.then(closed, closed);
      return { handle, outPath, errPath };
    } catch (error) {
      fs.closeSync(out);
      if (err !== out) fs.closeSync(err);
      throw error;
    }
  }

  // Finished runs' files beyond the newest kept are removed: they read "missing" afterwards.
  retired(list, files) {
    list.push(files);
    while (list.length > finishedKept)
      for (const file of list.shift()) if (file !== null) fs.rmSync(file, { force: true });
  }

  async run(members, signal) {
    const { handle, outPath, errPath } = await this.launched(newId("run_"), members, members.streams, signal);
    try {
      const result = await handle.done;
      const capped = result.ending === "output_limit";
      return {
        durationMs: result.durationMs, ending: result.ending,
        errors: errPath === null ? null : { bytes: result.errorBytes, capped, path: errPath },
        exitCode: result.exitCode, output: { bytes: result.outputBytes, capped, path: outPath },
      };
    } finally {
      this.retired(this.finishedRuns, [outPath, errPath]);
    }
  }

  async start(members) {
    if (this.tasks.size - this.finishedCount() + this.starting >= tasksAtOnce) return { kind: "refused", refusal: "busy" };
    this.starting += 1;
    let launched;
    try {
      launched = await this.launched(newId("task_"), members, "merged", undefined);
    } finally {
      this.starting -= 1;
    }
    const id = path.basename(launched.outPath, ".out");
    const record = { deadlineAt: new Date(Date.now() + members.timeoutMs).toISOString(), ended: null, handle: launched.handle, id, outputPath: launched.outPath };
    this.tasks.set(id, record);
    launched.handle.done.then((result) => {
      record.ended = result;
      const finished = [...this.tasks.values()].filter((task) => task.ended !== null);
      for (const old of finished.slice(0, Math.max(finished.length - finishedKept, 0))) {
        this.tasks.delete(old.id);
        fs.rmSync(old.outputPath, { force: true });
      }
    }, () => {});
    return { deadlineAt: record.deadlineAt, id, kind: "started", output: { bytes: 0, capped: false, path: record.outputPath } };
  }

  finishedCount() {
    let count = 0;
    for (const task of this.tasks.values()) if (task.ended !== null) count += 1;
    return count;
  }

  taskAnswer(record) {
    return {
      deadlineAt: record.deadlineAt, ending: record.ended?.ending ?? null, exitCode: record.ended?.exitCode ?? null, id: record.id,
      kind: "task", output: { bytes: record.handle.outputBytes(), capped: record.ended?.ending === "output_limit", path: record.outputPath },
      state: record.ended === null ? "running" : "finished",
    };
  }

  async task(id) {
    const record = this.tasks.get(id);
    return record === undefined ? { kind: "refused", refusal: "unknown_task" } : this.taskAnswer(record);
  }

  async stop(id) {
    const record = this.tasks.get(id);
    if (record === undefined) return { kind: "refused", refusal: "unknown_task" };
    record.handle.end("stopped");
    await record.handle.done;
    return this.taskAnswer(record);
  }

  async close() {
    const live = [...this.tasks.values()].filter((task) => task.ended === null);
    for (const task of live) task.handle.end("stopped");
    try {
      await Promise.allSettled(live.map((task) => task.handle.done));
    } finally {
      await this.boundary.close();
    }
  }
}

// ---- Protocol.

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const isText = (value) => typeof value === "string" && value.length > 0;
const isWhole = (value) => typeof value === "number" && Number.isInteger(value);
const isCount = (value) => isWhole(value) && value >= 0;
const isPositive = (value) => isWhole(value) && value > 0;

// True when the object holds only the named members and each present one passes its test;
// members whose test is marked optional may be absent.
function shaped(value, members, optional = []) {
  if (!isObject(value)) return false;
  for (const key of Object.keys(value)) if (!(key in members)) return false;
  for (const [key, test] of Object.entries(members)) {
    if (!(key in value)) {
      if (!optional.includes(key)) return false;
    } else if (!test(value[key])) return false;
  }
  return true;
}

const textList = (value) => Array.isArray(value) && value.every(isText);
const openShape = {
  boundary: (value) => shaped(value, { file: isText, node: isText, places: textList }),
  box: (value) => shaped(value, {
    args: (args) => Array.isArray(args) && args.every((arg) => typeof arg === "string"),
    environment: (env) => isObject(env) && Object.values(env).every((item) => typeof item === "string"),
    program: isText,
  }),
  egress: (value) => value === "none" || value === "open",
  root: isText,
  scratch: isText,
  searchPath: textList,
  secretFiles: (value) => value === "allowed" || value === "refused",
};

const commandShape = {
  access: (value) => value === "read_only" || value === "read_write",
  command: (value) => shaped(value, { kind: (kind) => kind === "argv", argv: (argv) => Array.isArray(argv) && argv.length > 0 && argv.every((arg) => typeof arg === "string") })
    || shaped(value, { kind: (kind) => kind === "script", script: isText }),
  memoryMaxBytes: isPositive,
  stallMs: (value) => value === null || isPositive(value),
  streams: (value) => value === "merged" || value === "separate",
  timeoutMs: isPositive,
  workdir: isText,
};

const change = (value) => shaped(value, {
  path: isText,
  data: (data) => data === null || isBase64Value(data),
  expected: (expected) => shaped(expected, { kind: (kind) => kind === "absent" }) || shaped(expected, { kind: (kind) => kind === "version", version: isText }),
}) && (value.data !== null || value.expected.kind === "version");

const requestShapes = {
  locate: [{ path: isText }],
  read: [{ path: isText, offset: isCount, length: isCount }],
  commit: [{ changes: (changes) => Array.isArray(changes) && changes.length > 0 && changes.every(change) }],
  run: [commandShape, ["memoryMaxBytes"]],
  start: [commandShape, ["memoryMaxBytes"]],
  task: [{ task: (value) => typeof value === "string" }],
  stop: [{ task: (value) => typeof value === "string" }],
  abort: [{ run: isCount }],
};

function validRequest(message) {
  const shape = requestShapes[message.op];
  if (shape === undefined) return false;
  const [members, optional = []] = shape;
  return shaped(message, { ...members, id: () => true, op: () => true }, optional);
}

class Connection {
  constructor() {
    this.workspace = null;
    this.opening = null;
    this.inFlight = new Set();
    this.runs = new Map(); // id of a running "run" → its abort controller
    this.answering = new Set();
    this.closing = false;
    this.outputOpen = true;
    this.first = true;
    this.answered_ = null; // settles once the ready answer (or the open's failure) is written
  }

  write(message) {
    if (!this.outputOpen) return;
    wrote(process.stdout, piecesOf(message));
  }

  // An answer to a request goes out only after the ready answer, which is the first line.
  answer(message) {
    this.answered_.then(() => this.write(message));
  }

  line(bytes) {
    if (this.closing) return;
    let message;
    try {
      message = valueOfLine(bytes);
    } catch {
      return this.close(2);
    }
    if (this.first) {
      this.first = false;
      return this.opened(message);
    }
    const id = message?.id;
    if (!Number.isSafeInteger(id) || id < 0) return this.close(2);
    if (!isObject(message) || !validRequest(message) || this.inFlight.has(id))
      return this.answer({ failure: failureOf(new BaseBadRequestError(outsideContract)), id });
    this.inFlight.add(id);
    const work = this.answered(message).then(
      (result) => this.answer({ id, result }),
      (error) => this.answer({ failure: failureOf(error), id }),
    ).finally(() => {
      this.inFlight.delete(id);
      this.answering.delete(work);
    });
    this.answering.add(work);
  }

  opened(message) {
    if (!shaped(message, openShape, ["boundary", "secretFiles"])) {
      this.answered_ = Promise.resolve();
      this.write({ failure: failureOf(new BaseBadRequestError(outsideContract)) });
      return this.close(1);
    }
    this.opening = (async () => {
      const launcher = await BaseFileBoxLauncher.open(message.box, message.root, message.scratch, message.secretFiles);
      return BaseFileWorkspace.open(message, launcher);
    })();
    this.answered_ = this.opening.then((workspace) => {
      this.workspace = workspace;
      this.write({ confinement: workspace.confinement, egress: workspace.egress, ready: true, secretFiles: workspace.secretFiles });
    }, (error) => {
      this.write({ failure: failureOf(error) });
      this.close(1);
    });
  }

  async answered(request) {
    let workspace;
    try {
      workspace = await this.opening;
    } catch {
      throw new BaseInternalError("the workspace did not open");
    }
    switch (request.op) {
      case "locate":
        return workspace.locate(request.path);
      case "read": {
        const result = await workspace.read(request.path, request.offset, request.length);
        if (result.kind !== "read") return result;
        return { data: base64Of(result), kind: "read", path: result.path, totalBytes: result.totalBytes, version: result.version };
      }
      case "commit":
        return workspace.commit(request.changes);
      case "run": {
        const controller = new AbortController();
        this.runs.set(request.id, controller);
        try {
          return await workspace.run(request, controller.signal);
        } finally {
          this.runs.delete(request.id);
        }
      }
      case "start":
        return workspace.start(request);
      case "task":
        return workspace.task(request.task);
      case "stop":
        return workspace.stop(request.task);
      case "abort": {
        const controller = this.runs.get(request.run);
        controller?.abort();
        return { aborted: controller !== undefined };
      }
    }
    throw new BaseBadRequestError(outsideContract);
  }

  async close(code) {
    if (this.closing) return;
    this.closing = true;
    process.stdin.pause();
    process.stdin.removeAllListeners("data");
    for (const controller of this.runs.values()) controller.abort();
    try {
      const workspace = this.opening === null ? null : await this.opening.catch(() => null);
      await workspace?.close();
    } catch (error) {
      process.stderr.write(`${error?.stack ?? error}\n`);
    }
    await Promise.allSettled([...this.answering]);
    process.exitCode = code;
    if (this.outputOpen) process.stdout.end(() => process.exit(code));
    else process.exit(code);
  }
}

const connection = new Connection();
process.stdout.on("error", () => {
  connection.outputOpen = false;
  connection.close(2);
});
process.stdin.on("data", lineSplitter(messageMaxBytes, (line) => {
  connection.line(line);
  return !connection.closing;
}, () => connection.close(2)));
process.stdin.on("end", () => connection.close(0));
process.stdin.on("error", () => connection.close(2));
