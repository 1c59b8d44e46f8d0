// Preloaded into a relayed server's node by NODE_OPTIONS: keeps a copy of every chunk the server
// reads on its standard input in the file STDIN_TAP names, so a test can tell what reached the
// server itself, and a copy of what it writes on its standard error, which the gateway discards,
// in the file STDERR_TAP names. Only the streams' events and writes are watched: the server
// reads as it would alone.
const fs = require("node:fs");

const file = process.env.STDIN_TAP;
if (file) {
  const fd = fs.openSync(file, "a");
  const stdin = process.stdin;
  const emit = stdin.emit;
  stdin.emit = function (event, ...args) {
    if (event === "data") fs.writeSync(fd, args[0]);
    return emit.call(this, event, ...args);
  };
}

const errors = process.env.STDERR_TAP;
if (errors) {
  const fd = fs.openSync(errors, "a");
  const write = process.stderr.write;
  process.stderr.write = function (chunk, ...rest) {
    try {
      fs.writeSync(fd, typeof chunk === "string" ? chunk : Buffer.from(chunk));
    } catch {}
    return write.call(this, chunk, ...rest);
  };
}
