// The law thread's side of the law runtime: one runtime object whose code rules run through
// the host, and the two entry points the host calls with JSON texts.
(() => {
  const runtime = new CorvaneLaws.CorvaneLawEvaluatorRuntime({
    place: 'runner',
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
  // A rule that throws at once counts as one that rejects.
  const ruled = (law, call) => new Promise((resolve) => resolve(runtime.rule(law, call)));
  let held = [];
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
    rule: (text) => {
      const calls = JSON.parse(text);
      const byLaw = held.map((law) =>
        Promise.all(
          calls.map((call) =>
            law === null ? unjudged('unreadable') : ruled(law, call).catch(unjudged),
          ),
        ),
      );
      return Promise.all(byLaw).then((table) =>
        JSON.stringify(calls.map((_, c) => table.map((row) => row[c]))),
      );
    },
  };
})()
