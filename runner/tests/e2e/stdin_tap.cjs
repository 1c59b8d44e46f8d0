// Preloaded into a relayed server's node by NODE_OPTIONS: keeps a copy of every chunk the server
// reads on its standard input in the file STDIN_TAP names, so a test can tell what reached the
// server itself. Only the stream's events are watched: the server reads as it would alone.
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
