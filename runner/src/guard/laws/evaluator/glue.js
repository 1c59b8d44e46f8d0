// The law thread's side of the law runtime: one runtime object whose code rules run through
// the host and whose patterns run within the host's budget, and the two entry points the host
// calls with JSON texts.
(() => {
  const runtime = new CorvaneLaws.CorvaneLawEvaluatorRuntime({
    place: 'runner',
    bounded: hostBounded,
    sandbox: {
      run: (request) => Promise.resolve(JSON.parse(hostSandbox(JSON.stringify(request)))),
    },
  });
  const unjudged = (error) => ({
    applies: true,
    passed: false,
    note: error && error.message ? String(error.message) : String(error),
  });
  const probe = { path: null, prompt: null, subject: '', tool: null, toolKind: null };
  const read = (spec) => {
    try {
      return runtime.read(spec);
    } catch (e) {
      return null;
    }
  };
  let held = [];
  // A rule that throws at once counts as one that rejects.
  const ruled = (law, call) => {
    try {
      return Promise.resolve(runtime.rule(law, call));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  // The runtime's verdict given at once where it has one (a law runtime that offers only
  // `rule` gives a promise each time): most laws need no promise to be judged.
  const direct = typeof runtime.judged === 'function';
  const judgedNow = (law, call) => (direct ? runtime.judged(law, call) : ruled(law, call));
  const isPromise = (v) => v !== null && typeof v === 'object' && typeof v.then === 'function';
  // A verdict as JSON text: the usual three members as the array [applies, passed, note], which
  // the host reads alike and both sides write and read faster; anything else as it is.
  const verdictText = (v) => {
    if (v !== null && typeof v === 'object' && Object.getPrototypeOf(v) === Object.prototype &&
        typeof v.applies === 'boolean') {
      const members = Object.keys(v).length;
      if (members === 1) return v.applies ? '[true]' : '[false]';
      if (members === 3 && typeof v.passed === 'boolean' && typeof v.note === 'string')
        return `[${v.applies},${v.passed},${JSON.stringify(v.note)}]`;
    }
    const text = JSON.stringify(v);
    return text === undefined ? 'null' : text;
  };
  const tableText = (table) =>
    `[${table.map((row) => `[${Array.from(row, verdictText).join(',')}]`).join(',')}]`;
  return {
    load: (text) => {
      const laws = JSON.parse(text).map(read);
      return Promise.all(
        laws.map((law) =>
          law === null ? false : ruled(law, probe).then(() => true, () => false),
        ),
      ).then((flags) => {
        held = laws.map((law, i) => (flags[i] ? law : null));
        return JSON.stringify(flags);
      });
    },
    // Each verdict goes straight to its place in the table, with a reaction only for those that
    // wait on a code law's host.
    rule: (text) =>
      new Promise((resolve) => {
        const calls = JSON.parse(text);
        const laws = held;
        const table = calls.map(() => new Array(laws.length));
        let left = 1;
        const settle = () => {
          if (--left === 0) resolve(tableText(table));
        };
        for (let c = 0; c < calls.length; c++) {
          const row = table[c];
          for (let l = 0; l < laws.length; l++) {
            const law = laws[l];
            if (law === null) {
              row[l] = unjudged('unreadable');
              continue;
            }
            let verdict;
            try {
              verdict = judgedNow(law, calls[c]);
            } catch (error) {
              row[l] = unjudged(error);
              continue;
            }
            if (!isPromise(verdict)) {
              row[l] = verdict;
              continue;
            }
            left++;
            Promise.resolve(verdict).then(
              (v) => {
                row[l] = v;
                settle();
              },
              (error) => {
                row[l] = unjudged(error);
                settle();
              },
            );
          }
        }
        settle();
      }),
  };
})()
