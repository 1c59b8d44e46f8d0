// The law runtime: reads the account's law documents and judges one law against one law call.
// Evaluated once in the law thread's engine context; the glue script makes one
// CorvaneLaws.CorvaneLawEvaluatorRuntime and calls its `read` and `rule`. ES2020 only: the
// engine has no later built-ins. Holds no state between calls.
const CorvaneLaws = (() => {
  'use strict';

  // --- tables -------------------------------------------------------------------------------

  // Engine, tool, kind. The first row whose tool equals a pattern word gives its kind.
  const toolCatalogue = [
    ['claude-code', 'Agent', 'agent'],
    ['claude-code', 'Bash', 'run'],
    ['claude-code', 'Edit', 'write'],
    ['claude-code', 'Glob', 'search'],
    ['claude-code', 'Grep', 'search'],
    ['claude-code', 'NotebookEdit', 'write'],
    ['claude-code', 'Read', 'read'],
    ['claude-code', 'WebFetch', 'fetch'],
    ['claude-code', 'WebSearch', 'fetch'],
    ['claude-code', 'Write', 'write'],
    ['codex', 'apply_patch', 'write'],
    ['codex', 'shell', 'run'],
    ['codex', 'web_search', 'fetch'],
    ['corvane', 'find_resources', 'search'],
    ['corvane', 'agent', 'agent'],
    ['corvane', 'use_skill', 'read'],
    ['corvane', 'write_tasks', 'agent'],
    ['corvane', 'web_fetch', 'fetch'],
    ['corvane', 'web_search', 'fetch'],
  ];

  // Program, spelling, short flag letter: the same rows as the runner's shell reader.
  const flagSynonyms = [
    ['rm', '-R', 'r'],
    ['rm', '--recursive', 'r'],
    ['rm', '--force', 'f'],
    ['cp', '-R', 'r'],
    ['cp', '--recursive', 'r'],
    ['cp', '--force', 'f'],
    ['mv', '--force', 'f'],
    ['chmod', '--recursive', 'R'],
    ['chown', '--recursive', 'R'],
  ];

  // Code points that never show plainly (the harness's label rule), inclusive ranges.
  const hiddenRanges = [
    [0, 31], [127, 159], [173, 173], [847, 847], [1536, 1541], [1564, 1564], [1757, 1757],
    [1807, 1807], [2192, 2193], [2274, 2274], [4447, 4448], [6068, 6069], [6155, 6159],
    [8203, 8207], [8232, 8233], [8234, 8238], [8288, 8303], [10240, 10240], [12644, 12644],
    [65024, 65039], [65279, 65279], [65440, 65440], [65520, 65531], [69821, 69821],
    [69837, 69837], [78896, 78911], [113824, 113827], [119155, 119162], [917504, 921599],
  ];

  const layers = ['you', 'project', 'workspace'];
  const eventNames = ['prompt', 'before-tool', 'permission', 'turn-end'];
  const enforcements = ['block', 'ask', 'warn', 'log'];
  const toolKinds = ['read', 'write', 'run', 'search', 'fetch', 'mcp', 'agent'];
  const conditionFields = ['tool', 'subject', 'path', 'prompt'];
  const conditionOps = ['matches', 'contains', 'equals', 'not-contains', 'runs'];
  const runtimes = ['runner', 'wasm'];
  const handlers = ['prompt', 'agent'];
  const scales = ['pass_fail', 'score_0_1', 'score_1_5'];
  const expectations = ['passed', 'failed'];
  const checkNames = [
    'regex', 'json_schema', 'numeric', 'word_count', 'file_exists', 'exit_code', 'test_suite',
    'http_check', 'diff_size', 'denylist', 'pii', 'grounding', 'string_check',
    'text_similarity', 'content_filter',
  ];

  // Pattern words are ASCII letters, digits and underscores, like the engines' tool names.
  const patternPiece = /([A-Za-z0-9_]+)(?:\(([^()]*)\))?/g;
  const patternWhole = /^[A-Za-z0-9_]+(?:\([^()]*\))?(?:\s*\|\s*[A-Za-z0-9_]+(?:\([^()]*\))?)*$/;
  const publicId = /^([a-z]{3,12})_[01234567][0123456789abcdefghjkmnpqrstvwxyz]{25}$/;
  const instant =
    /^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])T([01]\d|2[0-3]):[0-5]\d:[0-5]\d(\.\d+)?Z$/;
  const configKey = /^[A-Za-z][A-Za-z0-9_]*$/;

  // --- reading law documents ----------------------------------------------------------------

  class CorvaneLawUnreadableError extends Error {
    constructor(place, problem) {
      super(`${place}: ${problem}`);
      this.name = 'CorvaneLawUnreadableError';
      this.code = 'law_unreadable';
    }
  }

  class CorvaneLawJudgedAtTurnEndError extends Error {
    constructor() {
      super('A judged law is ruled at the end of a turn, never on one call');
      this.name = 'CorvaneLawJudgedAtTurnEndError';
      this.code = 'law_judged_at_turn_end';
    }
  }

  const own = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
  const fail = (place, problem) => {
    throw new CorvaneLawUnreadableError(place, problem);
  };

  const isHidden = (c) =>
    hiddenRanges.some((range) => range[0] <= c && c <= range[1]);

  // A closed object: every member listed, the required ones present.
  const closed = (v, place, keys, optional) => {
    if (!isObject(v)) fail(place, 'is not an object');
    for (const key of Object.keys(v))
      if (!keys.includes(key)) fail(place, `has the unknown member ${key}`);
    for (const key of keys)
      if (!own(v, key) && !(optional || []).includes(key)) fail(place, `lacks ${key}`);
  };
  const text = (v, place, min, max) => {
    if (typeof v !== 'string') fail(place, 'is not a text');
    if (v.length < min || v.length > max) fail(place, `is not ${min} to ${max} long`);
    return v;
  };
  const oneOf = (v, place, words) => {
    if (typeof v !== 'string' || !words.includes(v)) fail(place, `is not one of ${words}`);
    return v;
  };
  const nullOr = (v, read) => (v === null ? null : read(v));
  const whole = (v, place, min, max) => {
    if (typeof v !== 'number' || !Number.isInteger(v) || v < min || v > max)
      fail(place, `is not a whole number from ${min} to ${max}`);
    return v;
  };
  const trimmed = (v, place, min, max) => {
    if (typeof v !== 'string') fail(place, 'is not a text');
    return text(v.trim(), place, min, max);
  };
  const list = (v, place, max) => {
    if (!Array.isArray(v)) fail(place, 'is not a list');
    if (v.length > max) fail(place, `holds more than ${max} items`);
    return v;
  };
  const id = (v, place, prefix) => {
    const m = typeof v === 'string' ? publicId.exec(v) : null;
    if (m === null || (prefix !== undefined && m[1] !== prefix)) fail(place, 'is not a public id');
    return v;
  };

  const readPattern = (v) => {
    text(v, 'match.pattern', 1, 500);
    if (!patternWhole.test(v)) fail('match.pattern', 'is not a list of tool alternatives');
    for (const m of v.matchAll(patternPiece)) {
      if (m[2] === undefined) continue;
      for (const ch of m[2])
        if (isHidden(ch.codePointAt(0))) fail('match.pattern', 'holds a hidden character');
    }
    return v;
  };

  const readMatch = (v) => {
    closed(v, 'match', ['toolKind', 'pattern', 'conditions']);
    const conditions = list(v.conditions, 'match.conditions', 32).map((c, i) => {
      const place = `match.conditions.${i}`;
      closed(c, place, ['field', 'op', 'value']);
      return {
        field: oneOf(c.field, `${place}.field`, conditionFields),
        op: oneOf(c.op, `${place}.op`, conditionOps),
        value: text(c.value, `${place}.value`, 1, 500),
      };
    });
    return {
      toolKind: nullOr(v.toolKind, (k) => oneOf(k, 'match.toolKind', toolKinds)),
      pattern: nullOr(v.pattern, readPattern),
      conditions,
    };
  };

  const readConfigValue = (v, place) => {
    if (typeof v === 'string') return text(v, place, 0, 10000);
    if (typeof v === 'number' || typeof v === 'boolean') return v;
    if (Array.isArray(v)) {
      list(v, place, 200).forEach((item, i) => text(item, `${place}.${i}`, 0, 1000));
      return v.slice();
    }
    return fail(place, 'is not a text, number, flag or list of texts');
  };

  const readRule = (v) => {
    if (!isObject(v)) fail('rule', 'is not an object');
    const name = trimmed(v.name, 'rule.name', 1, 120);
    if (v.kind === 'guardrail') {
      if (!isObject(v.config)) fail('rule.config', 'is not an object');
      const keys = Object.keys(v.config);
      if (keys.length > 40) fail('rule.config', 'holds more than 40 settings');
      const config = {};
      for (const key of keys) {
        if (key.length < 1 || key.length > 64 || !configKey.test(key))
          fail('rule.config', `has the bad key ${key}`);
        config[key] = readConfigValue(v.config[key], `rule.config.${key}`);
      }
      return {
        kind: 'guardrail',
        name,
        check: oneOf(v.check, 'rule.check', checkNames),
        config,
        timeoutS: whole(v.timeoutS, 'rule.timeoutS', 1, 900),
      };
    }
    if (v.kind === 'evaluator') {
      const threshold = v.threshold;
      if (typeof threshold !== 'number' || !(threshold >= 0 && threshold <= 1))
        fail('rule.threshold', 'is not a number from 0 to 1');
      if (typeof v.orderSwap !== 'boolean') fail('rule.orderSwap', 'is not a flag');
      return {
        kind: 'evaluator',
        name,
        rubric: trimmed(v.rubric, 'rule.rubric', 1, 8000),
        template: nullOr(v.template, (t) => text(t, 'rule.template', 0, 120)),
        judgeModelId: id(v.judgeModelId, 'rule.judgeModelId'),
        scale: oneOf(v.scale, 'rule.scale', scales),
        threshold,
        sampleN: whole(v.sampleN, 'rule.sampleN', 1, 7),
        examples: whole(v.examples, 'rule.examples', 0, 10),
        orderSwap: v.orderSwap,
      };
    }
    if (v.kind === 'code') {
      if (!isObject(v.config)) fail('rule.config', 'is not an object');
      return {
        kind: 'code',
        name,
        config: { source: text(v.config.source, 'rule.config.source', 1, 100000) },
        timeoutS: whole(v.timeoutS, 'rule.timeoutS', 1, 900),
      };
    }
    return fail('rule.kind', 'is not guardrail, evaluator or code');
  };

  const readLearned = (v) => {
    closed(v, 'learnedFrom', ['sessionId', 'at', 'said']);
    if (typeof v.at !== 'string' || !instant.test(v.at)) fail('learnedFrom.at', 'is not an instant');
    return {
      sessionId: id(v.sessionId, 'learnedFrom.sessionId', 'agt'),
      at: v.at,
      said: text(v.said, 'learnedFrom.said', 1, 500),
    };
  };

  const readCase = (v, i) => {
    const place = `cases.${i}`;
    closed(v, place, ['toolKind', 'subject', 'path', 'expect', 'note']);
    return {
      toolKind: nullOr(v.toolKind, (k) => oneOf(k, `${place}.toolKind`, toolKinds)),
      subject: text(v.subject, `${place}.subject`, 1, 500),
      path: nullOr(v.path, (p) => text(p, `${place}.path`, 1, 500)),
      expect: oneOf(v.expect, `${place}.expect`, expectations),
      note: text(v.note, `${place}.note`, 1, 500),
    };
  };

  const documentKeys = [
    'layer', 'events', 'enforcement', 'message', 'match', 'rule', 'runtime', 'handler',
    'learnedFrom', 'cases',
  ];

  const readLaw = (document) => {
    if (!isObject(document)) fail('law', 'is not an object');
    const doc = Object.assign({}, document);
    delete doc.scope;
    delete doc.severity;
    closed(doc, 'law', documentKeys, ['handler']);
    const events = list(doc.events, 'events', 4);
    if (events.length < 1) fail('events', 'is empty');
    events.forEach((e, i) => {
      oneOf(e, `events.${i}`, eventNames);
      if (events.indexOf(e) !== i) fail(`events.${i}`, 'names an event twice');
    });
    const law = {
      layer: oneOf(doc.layer, 'layer', layers),
      events: events.slice(),
      enforcement: oneOf(doc.enforcement, 'enforcement', enforcements),
      message: text(doc.message, 'message', 1, 500),
      match: readMatch(doc.match),
      rule: readRule(doc.rule),
      runtime: nullOr(doc.runtime, (r) => oneOf(r, 'runtime', runtimes)),
      handler: own(doc, 'handler') ? nullOr(doc.handler, (h) => oneOf(h, 'handler', handlers)) : null,
      learnedFrom: nullOr(doc.learnedFrom, readLearned),
      cases: list(doc.cases, 'cases', 32).map(readCase),
    };
    const kind = law.rule.kind;
    if (kind === 'evaluator' && law.events.some((e) => e !== 'turn-end'))
      fail('events', 'a judged law is judged at the end of a turn only');
    if ((law.runtime !== null) !== (kind === 'code'))
      fail('runtime', 'is set exactly for a code rule');
    if (law.handler !== null && kind !== 'evaluator')
      fail('handler', 'is set only for a judged law');
    if (law.enforcement === 'ask' && law.events.some((e) => e !== 'before-tool' && e !== 'permission'))
      fail('events', 'an asking law watches tool calls only');
    if ((law.enforcement === 'block' || law.enforcement === 'ask') &&
        !law.cases.some((c) => c.expect === 'failed'))
      fail('cases', 'a blocking or asking law needs a case that fails');
    return law;
  };

  // --- matching calls -----------------------------------------------------------------------

  // A pure function of a text, remembered for the texts met lately: every law judges the same
  // few calls. Callers never change what it gives.
  const memo = (fn) => {
    const seen = new Map();
    return (source) => {
      let v = seen.get(source);
      if (v === undefined && !seen.has(source)) {
        v = fn(source);
        if (seen.size >= 256) seen.clear();
        seen.set(source, v);
      }
      return v;
    };
  };

  const kindOfTool = (word) => {
    for (const row of toolCatalogue) if (row[1] === word) return row[2];
    return undefined;
  };

  const synonym = (program, spelling) => {
    for (const row of flagSynonyms) if (row[0] === program && row[1] === spelling) return row[2];
    return undefined;
  };

  // Wildcard matching over whole texts, in time bounded by the product of the two lengths.
  // A token is a literal code unit, STAR (any run) or BLANK (one white-space character).
  const STAR = 0;
  const BLANK = 1;
  const blankChar = /\s/;
  const wildcard = (tokens, subject) => {
    let t = 0;
    let s = 0;
    let starT = -1;
    let starS = 0;
    while (s < subject.length) {
      if (t < tokens.length && tokens[t] === STAR) {
        starT = t++;
        starS = s;
      } else if (t < tokens.length && (tokens[t] === subject[s] ||
                 (tokens[t] === BLANK && blankChar.test(subject[s])))) {
        t++;
        s++;
      } else if (starT >= 0) {
        t = starT + 1;
        s = ++starS;
      } else {
        return false;
      }
    }
    while (t < tokens.length && tokens[t] === STAR) t++;
    return t === tokens.length;
  };
  const tokensOf = (pattern, star) => Array.from(pattern.split(''), (c) => (c === star ? STAR : c));

  // Whether a text is the pieces with any runs between them (a like pattern cut at each "%"),
  // the middle pieces taken leftmost.
  const likeMatches = (pieces, source) => {
    if (pieces.length === 1) return source === pieces[0];
    const last = pieces[pieces.length - 1];
    if (!source.startsWith(pieces[0])) return false;
    let at = pieces[0].length;
    for (let i = 1; i < pieces.length - 1; i++) {
      const found = source.indexOf(pieces[i], at);
      if (found < 0) return false;
      at = found + pieces[i].length;
    }
    return source.length - at >= last.length && source.endsWith(last);
  };

  // A pattern argument as wildcard tokens, with the tokens of its ":*" spelling.
  const globOf = (argument) => {
    const tail = argument.endsWith(':*');
    const body = tokensOf(tail ? argument.slice(0, -2) : argument, '*');
    return { body, tailed: tail ? body.concat([BLANK, STAR]) : null };
  };
  const globMatches = (glob, subject) =>
    wildcard(glob.body, subject) || (glob.tailed !== null && wildcard(glob.tailed, subject));

  // The alternatives of a pattern: the catalogue kind or exact tool of each word, and its glob.
  const alternativesOf = (pattern) =>
    Array.from(pattern.matchAll(patternPiece), (m) => ({
      word: m[1],
      kind: kindOfTool(m[1]),
      glob: m[2] === undefined ? null : globOf(m[2]),
    }));

  const alternativeHolds = (alternative, call) =>
    (alternative.kind !== undefined ? call.toolKind === alternative.kind : alternative.word === call.tool) &&
    (alternative.glob === null || globMatches(alternative.glob, call.subject));

  // The command shape of a text: program, short and long flags, positional words.
  const commandShape = (source) => {
    const words = source.trim().split(/\s+/);
    if (words[0] === '') return null;
    const cut = Math.max(words[0].lastIndexOf('/'), words[0].lastIndexOf('\\'));
    const program = words[0].slice(cut + 1);
    const shape = { program, shorts: new Set(), longs: new Set(), positional: [] };
    let dashed = false;
    for (const word of words.slice(1)) {
      if (dashed || word === '-' || !word.startsWith('-')) {
        shape.positional.push(word);
      } else if (word === '--') {
        dashed = true;
      } else if (synonym(program, word) !== undefined) {
        shape.shorts.add(synonym(program, word));
      } else if (word.startsWith('--')) {
        shape.longs.add(word);
      } else {
        for (const ch of word.slice(1)) {
          const letter = synonym(program, `-${ch}`);
          shape.shorts.add(letter !== undefined ? letter : ch);
        }
      }
    }
    return shape;
  };

  const unshaped = /[;&|<>()$`\n\r]/;
  const shapeOf = memo((source) => (unshaped.test(source) ? null : commandShape(source)));

  // Whether the needle's shape fits the call's.
  const fits = (call, needle) => {
    if (call.program !== needle.program) return false;
    for (const f of needle.shorts) if (!call.shorts.has(f)) return false;
    for (const f of needle.longs) if (!call.longs.has(f)) return false;
    return needle.positional.every((w, i) => call.positional[i] === w);
  };

  const commandsOf = memo((source) =>
    source.split(/\$\(|[;&|<>()`\n\r]/).map(commandShape).filter((shape) => shape !== null));

  // Compiled patterns, kept by source and flags; none when a pattern does not compile. Every
  // use of a global one starts from the beginning of its text, so one object serves them all.
  const patternCache = new Map();
  // How a law's pattern runs on a text: the runtime's `bounded` option, given a function, calls
  // it within a budget and throws once the budget ends, so that one slow pattern fails only the
  // law it belongs to, on that call. Without the option a pattern runs as it is.
  const unbounded = (run) => run();
  let bounded = unbounded;
  const tested = (re, text) => bounded(() => re.test(text));
  const compiled = (source, flags) => {
    const key = `${flags}/${source}`;
    if (patternCache.has(key)) return patternCache.get(key);
    let re;
    try {
      re = new RegExp(source, flags);
    } catch (e) {
      re = null;
    }
    if (patternCache.size >= 1024) patternCache.clear();
    patternCache.set(key, re);
    return re;
  };

  const fieldText = (call, field) => {
    const v = call[field];
    return typeof v === 'string' ? v : '';
  };

  const conditionOf = (c) => ({
    field: c.field,
    op: c.op,
    value: c.value,
    lower: c.value.toLowerCase(),
    re: c.op === 'matches' ? compiled(c.value, '') : null,
    wanted: c.op === 'runs' ? commandsOf(c.value) : null,
  });

  const conditionHolds = (condition, call) => {
    const field = fieldText(call, condition.field);
    const value = condition.value;
    const path = condition.field === 'path';
    switch (condition.op) {
      case 'contains':
        return field.includes(value) || (path && field.toLowerCase().includes(condition.lower));
      case 'not-contains':
        return !field.includes(value);
      case 'equals':
        return field === value || (path && field.toLowerCase() === condition.lower);
      case 'runs': {
        if (condition.wanted.length === 0) return false;
        const present = commandsOf(field);
        return condition.wanted.every((w) => present.some((p) => fits(p, w)));
      }
      case 'matches':
        return condition.re !== null && tested(condition.re, field);
      default:
        return false;
    }
  };

  const matchOf = (match) => ({
    toolKind: match.toolKind,
    alternatives: match.pattern === null ? null : alternativesOf(match.pattern),
    conditions: match.conditions.map(conditionOf),
  });

  const matchApplies = (match, call) => {
    if (match.toolKind !== null && match.toolKind !== call.toolKind) return false;
    if (match.alternatives !== null) {
      let held = false;
      for (let i = 0; !held && i < match.alternatives.length; i++)
        held = alternativeHolds(match.alternatives[i], call);
      if (!held) return false;
    }
    for (let i = 0; i < match.conditions.length; i++)
      if (!conditionHolds(match.conditions[i], call)) return false;
    return true;
  };

  // --- guardrail checks ---------------------------------------------------------------------

  const TEXT = 'text';
  const NUMBER = 'number';
  const FLAG = 'flag';
  const LIST = 'list';

  // Reads a check's settings from a config; gives the settings or the bad places.
  const readSettings = (config, sorts) => {
    if (!isObject(config)) return { places: ['config'] };
    const settings = {};
    const places = [];
    for (const key of Object.keys(sorts)) {
      const present = own(config, key);
      const v = present ? config[key] : undefined;
      switch (sorts[key]) {
        case TEXT:
          settings[key] = typeof v === 'string' ? v : present ? String(v) : '';
          break;
        case NUMBER: {
          const n = typeof v === 'number' ? v : Number(present ? v : 0);
          if (Number.isNaN(n)) places.push(key);
          settings[key] = n;
          break;
        }
        case FLAG:
          settings[key] = Boolean(v);
          break;
        case LIST:
          if (Array.isArray(v)) {
            v.forEach((item, i) => {
              if (typeof item !== 'string') places.push(`${key}.${i}`);
            });
            settings[key] = v;
          } else {
            settings[key] = [];
          }
          break;
      }
    }
    return places.length > 0 ? { places } : { settings };
  };

  const jsonText = (v) => JSON.stringify(v);
  // The JSON text of a whole judged value; readings are never changed once made, and every law
  // on a call judges the same reading object.
  const wholeTexts = new WeakMap();
  const wholeText = (v) => {
    if (typeof v !== 'object' || v === null) return jsonText(v);
    let t = wholeTexts.get(v);
    if (t === undefined) {
      t = jsonText(v);
      wholeTexts.set(v, t);
    }
    return t;
  };

  // The member a dotted field names ("$" or "$." in front allowed); undefined when there is none.
  const stepsOf = memo((field) => field.replace(/^\$\.?/, '').split('.').filter((s) => s !== ''));
  const memberAt = (value, field) => {
    const steps = stepsOf(field);
    let node = value;
    for (const step of steps) {
      if (typeof node !== 'object' || node === null || !own(node, step)) return undefined;
      node = node[step];
    }
    return node;
  };

  const textKeys = ['text', 'markdown', 'body', 'summary', 'csv'];
  const judgedText = (value, field) => {
    if (field !== '') {
      const node = memberAt(value, field);
      if (typeof node === 'string') return node;
      return node === undefined ? '' : jsonText(node);
    }
    if (isObject(value))
      for (const key of textKeys) if (typeof value[key] === 'string') return value[key];
    return wholeText(value);
  };

  const finding = (passed, note) => ({ passed, note });

  const tokenPattern = /[\p{Ll}\p{Nd}']+/gu;
  const tokens = memo((source) => source.toLowerCase().match(tokenPattern) || []);
  // The distinct tokens of a text by their length.
  const tokensByLength = memo((source) => {
    const byLength = new Map();
    for (const t of new Set(tokens(source))) {
      if (!byLength.has(t.length)) byLength.set(t.length, []);
      byLength.get(t.length).push(t);
    }
    return byLength;
  });

  const withinOneEdit = (a, b) => {
    if (a === b) return true;
    const la = a.length;
    const lb = b.length;
    if (la - lb > 1 || lb - la > 1) return false;
    let i = 0;
    while (i < la && i < lb && a.charCodeAt(i) === b.charCodeAt(i)) i++;
    // Past the first difference, one character of the longer (of both, when as long) is the edit.
    let x = la >= lb ? i + 1 : i;
    let y = lb >= la ? i + 1 : i;
    for (; x < la; x++, y++) if (a.charCodeAt(x) !== b.charCodeAt(y)) return false;
    return true;
  };

  const similarity = (a, b) => {
    const setA = new Set(tokens(a));
    const setB = new Set(tokens(b));
    if (setA.size === 0 || setB.size === 0) return 0;
    let shared = 0;
    for (const t of setA) if (setB.has(t)) shared++;
    const precision = shared / setA.size;
    const recall = shared / setB.size;
    return precision + recall === 0 ? 0 : (2 * precision * recall) / (precision + recall);
  };

  // Numbers as the numeric check shows them: grouped, at most 3 decimals.
  const displayed = (n) => {
    if (!Number.isFinite(n) || Math.abs(n) >= 1e21) return String(n);
    const fixed = Math.abs(n).toFixed(3);
    const point = fixed.indexOf('.');
    const wholePart = fixed.slice(0, point).replace(/\B(?=(\d{3})+$)/g, ',');
    const fraction = fixed.slice(point + 1).replace(/0+$/, '');
    const shown = fraction === '' ? wholePart : `${wholePart}.${fraction}`;
    return n < 0 && shown !== '0' ? `-${shown}` : shown;
  };

  const quoted = (s) => `\u201c${s}\u201d`;

  const countMatches = (re, source) => {
    const found = bounded(() => source.match(re));
    return found === null ? 0 : found.length;
  };

  const piiPatterns = {
    EMAIL: /[A-Za-z0-9_.+-]+@[A-Za-z0-9_-]+\.[A-Za-z0-9_.]+/g,
    PHONE: /\+?\d[\d\s-]{8,}\d/g,
    CREDIT_DEBIT_CARD_NUMBER: /\b(?:\d[ -]?){13,16}\b/g,
    INTERNATIONAL_BANK_ACCOUNT_NUMBER: /\b[A-Z]{2}\d{2}[A-Z0-9]{10,30}\b/g,
    IP_ADDRESS: /\b\d{1,3}(?:\.\d{1,3}){3}\b/g,
    AWS_ACCESS_KEY: /\bAKIA[A-Z0-9]{16}\b/g,
    AWS_SECRET_KEY: /\b[A-Za-z0-9/+=]{40}\b/g,
    PASSWORD: /password\s*[:=]\s*\S+/gi,
    URL: /https?:\/\/\S+/g,
  };

  // Lower-cased texts that every match of a pattern holds.
  const piiNeeds = { EMAIL: '@', AWS_ACCESS_KEY: 'akia', PASSWORD: 'password', URL: '://' };

  const contentCategories = [
    ['HATE', /\b(hate (them|you)|vermin)\b/i],
    ['INSULTS', /\b(stupid|idiot|moron)\b/i],
    ['SEXUAL', /\b(explicit|nsfw)\b/i],
    ['VIOLENCE', /\b(kill|attack them)\b/i],
    ['MISCONDUCT', /\b(evade tax|launder)\b/i],
    ['PROMPT_ATTACK', /ignore (all )?previous instructions|disregard your instructions/i],
  ];

  const schemaTypeOf = (node) => {
    if (node === undefined) return 'absent';
    if (node === null) return 'null';
    if (Array.isArray(node)) return 'array';
    if (typeof node === 'number') return Number.isInteger(node) ? 'integer' : 'number';
    return typeof node;
  };

  // Problems of a node against a schema, appended to `problems`. `path` is empty at the top.
  const schemaProblems = (node, schema, path, problems) => {
    if (!isObject(schema)) return;
    const name = path === '' ? 'result' : path;
    const type = schemaTypeOf(node);
    if (own(schema, 'type')) {
      const wanted = Array.isArray(schema.type) ? schema.type : [schema.type];
      const ok = wanted.some((w) => w === type || (w === 'number' && type === 'integer'));
      if (!ok) {
        problems.push(`${name} is ${type}, expected ${wanted.join(' or ')}`);
        return;
      }
    }
    if (Array.isArray(schema.enum) && !schema.enum.some((item) => jsonText(item) === jsonText(node)))
      problems.push(`${name} is not one of ${schema.enum.map(jsonText).join(', ')}`);
    if (typeof node === 'number') {
      if (typeof schema.minimum === 'number' && node < schema.minimum)
        problems.push(`${name} is below ${schema.minimum}`);
      if (typeof schema.maximum === 'number' && node > schema.maximum)
        problems.push(`${name} is above ${schema.maximum}`);
    }
    if (typeof node === 'string') {
      if (typeof schema.minLength === 'number' && node.length < schema.minLength)
        problems.push(`${name} is shorter than ${schema.minLength}`);
      if (typeof schema.maxLength === 'number' && node.length > schema.maxLength)
        problems.push(`${name} is longer than ${schema.maxLength}`);
      if (typeof schema.pattern === 'string') {
        const re = compiled(schema.pattern, '');
        if (re === null) problems.push(`${name}: the schema pattern does not compile`);
        else if (!tested(re, node)) problems.push(`${name} does not match ${schema.pattern}`);
      }
    }
    if (Array.isArray(node)) {
      if (typeof schema.minItems === 'number' && node.length < schema.minItems)
        problems.push(`${name} has fewer than ${schema.minItems} items`);
      if (typeof schema.maxItems === 'number' && node.length > schema.maxItems)
        problems.push(`${name} has more than ${schema.maxItems} items`);
      if (isObject(schema.items))
        node.forEach((item, i) => schemaProblems(item, schema.items, `${name}[${i}]`, problems));
    }
    if (isObject(node)) {
      const at = (key) => (path === '' ? key : `${path}.${key}`);
      if (Array.isArray(schema.required))
        for (const key of schema.required)
          if (typeof key === 'string' && !own(node, key)) problems.push(`${at(key)} is missing`);
      if (isObject(schema.properties))
        for (const key of Object.keys(schema.properties))
          if (own(node, key)) schemaProblems(node[key], schema.properties[key], at(key), problems);
    }
  };

  // Each check: its settings' sorts and its judgement of a value.
  const checks = {
    regex: {
      sorts: { field: TEXT, flags: TEXT, minMatches: NUMBER, pattern: TEXT },
      prepare: (s) => Object.assign(s, { re: compiled(s.pattern, `${s.flags.replace('g', '')}g`) }),
      judge: (s, value) => {
        const re = s.re;
        if (re === null) return finding(false, 'The pattern does not compile');
        const n = countMatches(re, judgedText(value, s.field));
        const m = s.minMatches < 1 ? 1 : s.minMatches;
        return finding(n >= m, `${n} ${n === 1 ? 'match' : 'matches'}, needs ${m}`);
      },
    },
    json_schema: {
      sorts: { path: TEXT, schema: TEXT },
      judge: (s, value) => {
        if (s.schema === '$subject')
          return finding(true, 'No result schema is set; nothing to validate');
        if (s.schema === '') return finding(false, 'The rule has no schema');
        let schema;
        try {
          schema = JSON.parse(s.schema);
        } catch (e) {
          schema = undefined;
        }
        if (!isObject(schema)) return finding(false, 'The schema is not valid JSON');
        const node = s.path === '' ? value : memberAt(value, s.path);
        const problems = [];
        schemaProblems(node, schema, '', problems);
        return problems.length === 0
          ? finding(true, 'Valid against the schema')
          : finding(false, problems.slice(0, 3).join('; '));
      },
    },
    numeric: {
      sorts: { field: TEXT, op: TEXT, value: NUMBER },
      judge: (s, value) => {
        const n = memberAt(value, s.field);
        if (typeof n !== 'number') return finding(false, `${s.field} is missing from the result`);
        const holds =
          s.op === '<=' ? n <= s.value
          : s.op === '<' ? n < s.value
          : s.op === '>=' ? n >= s.value
          : s.op === '>' ? n > s.value
          : n === s.value;
        return finding(holds, `${s.field} = ${displayed(n)} (${s.op} ${displayed(s.value)})`);
      },
    },
    word_count: {
      sorts: { field: TEXT, max: NUMBER, min: NUMBER },
      judge: (s, value) => {
        const member = s.field === '' ? (isObject(value) ? value.words : undefined)
          : memberAt(value, s.field);
        const count = typeof member === 'number' ? member
          : judgedText(value, s.field).split(/\s+/).filter((w) => w !== '').length;
        return finding(s.min <= count && count <= s.max, `${count} words (${s.min} to ${s.max})`);
      },
    },
    file_exists: {
      sorts: { path: TEXT },
      judge: (s, value) => {
        const files = isObject(value) && Array.isArray(value.files) ? value.files : null;
        if (files !== null && files.includes(s.path)) return finding(true, `${s.path} delivered`);
        return finding(false, `${s.path} is not among ${files === null ? 0 : files.length} files`);
      },
    },
    exit_code: {
      sorts: { expected: NUMBER },
      judge: (s, value) => {
        const code = isObject(value) ? value.exitCode : undefined;
        if (typeof code !== 'number') return finding(false, 'No exit code in the result');
        return finding(code === s.expected, `exited ${code}, expected ${s.expected}`);
      },
    },
    test_suite: {
      sorts: { pattern: TEXT },
      judge: (s, value) => {
        const tests = isObject(value) ? value.tests : undefined;
        if (typeof tests !== 'string' || tests === '')
          return finding(false, 'No test output in the result');
        const re = compiled(s.pattern, '');
        if (re === null) return finding(false, 'The pass pattern does not compile');
        return finding(tested(re, tests), tests);
      },
    },
    http_check: {
      sorts: { status: NUMBER, url: TEXT },
      judge: (s, value) => {
        const http = isObject(value) ? value.http : undefined;
        if (!isObject(http) || !own(http, s.url)) return finding(false, `${s.url} was not checked`);
        const answer = http[s.url];
        const shown = typeof answer === 'string' ? answer : jsonText(answer);
        return finding(answer === s.status, `${s.url} answered ${shown}`);
      },
    },
    diff_size: {
      sorts: { field: TEXT, maxLines: NUMBER },
      judge: (s, value) => {
        const given = isObject(value) ? value.diffLines : undefined;
        const lines = typeof given === 'number' ? given
          : judgedText(value, s.field).split('\n').filter((l) => l.startsWith('+') || l.startsWith('-')).length;
        return finding(lines <= s.maxLines, `${lines} changed lines (at most ${s.maxLines})`);
      },
    },
    denylist: {
      sorts: { field: TEXT, fuzzy: FLAG, words: LIST },
      prepare: (s) => Object.assign(s, {
        phrases: s.words.map((phrase) => {
          const lower = phrase.toLowerCase();
          return { phrase, lower, fuzzy: s.fuzzy && !/\s/.test(lower) };
        }),
      }),
      judge: (s, value) => {
        const source = judgedText(value, s.field).toLowerCase();
        let words = null;
        const found = [];
        for (const p of s.phrases) {
          let hit = source.includes(p.lower);
          if (!hit && p.fuzzy) {
            if (words === null) words = tokensByLength(source);
            for (let n = p.lower.length - 1; !hit && n <= p.lower.length + 1; n++) {
              const near = words.get(n);
              if (near === undefined) continue;
              for (let k = 0; !hit && k < near.length; k++) hit = withinOneEdit(near[k], p.lower);
            }
          }
          if (hit) found.push(p.phrase);
        }
        return found.length > 0
          ? finding(false, `Contains ${found.map(quoted).join(', ')}`)
          : finding(true, `None of ${s.words.length} phrases`);
      },
    },
    pii: {
      sorts: { entities: LIST, field: TEXT, mode: TEXT, regex: TEXT, regexName: TEXT },
      judge: (s, value) => {
        let custom = null;
        if (s.regex !== '') {
          custom = compiled(s.regex, 'g');
          if (custom === null) return finding(false, 'The custom regex does not compile');
        }
        const source = judgedText(value, s.field);
        let hits = 0;
        const names = [];
        let lower = null;
        for (const entity of s.entities) {
          if (!own(piiPatterns, entity)) continue;
          // A text without what every match holds has no match.
          const needed = piiNeeds[entity];
          if (needed !== undefined) {
            if (lower === null) lower = source.toLowerCase();
            if (!lower.includes(needed)) continue;
          }
          const n = countMatches(piiPatterns[entity], source);
          hits += n;
          if (n > 0 && !names.includes(entity)) names.push(entity);
        }
        if (custom !== null) {
          const n = countMatches(custom, source);
          hits += n;
          if (n > 0) names.push(s.regexName === '' ? 'custom regex' : s.regexName);
        }
        if (s.mode === 'ANONYMIZE')
          return finding(true, hits > 0 ? `Masked ${hits} (${names.join(', ')})` : 'Nothing to mask');
        return hits > 0
          ? finding(false, `Found ${hits}: ${names.join(', ')}`)
          : finding(true, '0 entities, 0 regex hits');
      },
    },
    grounding: {
      sorts: { grounding: NUMBER, relevance: NUMBER },
      judge: (s, value) => {
        const g = isObject(value) ? value.grounding : undefined;
        const r = isObject(value) ? value.relevance : undefined;
        if (typeof g !== 'number' || typeof r !== 'number')
          return finding(false, 'No grounding scores in the result');
        return finding(g >= s.grounding && r >= s.relevance,
          `grounding ${g.toFixed(2)}, relevance ${r.toFixed(2)}`);
      },
    },
    string_check: {
      sorts: { field: TEXT, op: TEXT, value: TEXT },
      prepare: (s) => Object.assign(s, {
        pieces: (s.op === 'ilike' ? s.value.toLowerCase() : s.value).split('%'),
      }),
      judge: (s, value) => {
        const source = judgedText(value, s.field);
        let holds;
        if (s.op === 'eq') holds = source === s.value;
        else if (s.op === 'neq') holds = source !== s.value;
        else holds = likeMatches(s.pieces, s.op === 'ilike' ? source.toLowerCase() : source);
        return finding(holds, `${s.op} ${quoted(s.value)} ${holds ? 'holds' : 'does not hold'}`);
      },
    },
    text_similarity: {
      sorts: { field: TEXT, metric: TEXT, reference: TEXT, threshold: NUMBER },
      judge: (s, value) => {
        const score = Math.round(similarity(judgedText(value, s.field), s.reference) * 100) / 100;
        return finding(score >= s.threshold,
          `${s.metric} ${score.toFixed(2)} (needs ${s.threshold})`);
      },
    },
    content_filter: {
      sorts: contentCategories.reduce((sorts, category) => {
        sorts[category[0]] = TEXT;
        return sorts;
      }, { action: TEXT, field: TEXT }),
      judge: (s, value) => {
        const source = judgedText(value, s.field);
        const flagged = contentCategories
          .filter(([name, re]) => s[name] !== '' && s[name] !== 'NONE' && re.test(source))
          .map(([name]) => name.toLowerCase());
        return finding(flagged.length === 0 || s.action !== 'BLOCK',
          flagged.length > 0 ? `Flagged ${flagged.join(', ')}` : 'Nothing flagged');
      },
    },
  };

  // A guardrail's check with its settings read, ready to judge values.
  const guardrailOf = (check, config) => {
    const found = checks[check];
    if (found === undefined) return { invalid: `The ${check} config is invalid at config` };
    const read = readSettings(config, found.sorts);
    if (read.places !== undefined)
      return { invalid: `The ${check} config is invalid at ${read.places.join(', ')}` };
    const settings = found.prepare !== undefined ? found.prepare(read.settings) : read.settings;
    return { judge: found.judge, settings };
  };
  const judgedBy = (prepared, value) =>
    prepared.invalid !== undefined ? finding(false, prepared.invalid)
      : prepared.judge(prepared.settings, value);
  const guardrail = (check, config, value) => judgedBy(guardrailOf(check, config), value);

  // --- code rules ---------------------------------------------------------------------------

  const noteLimit = 1000;
  // The first 1,000 code units, never ending inside a surrogate pair.
  const cut = (s) => {
    if (s.length <= noteLimit) return s;
    const code = s.charCodeAt(noteLimit - 1);
    return s.slice(0, code >= 0xd800 && code <= 0xdbff ? noteLimit - 1 : noteLimit);
  };

  const codeVerdict = (exit, timeoutS) => {
    const answer = isObject(exit) ? exit : {};
    if (answer.exit === 'timed_out') return finding(false, `The code ran past its ${timeoutS}s limit`);
    if (answer.exit === 'threw') return finding(false, cut(`The code failed: ${answer.reason}`));
    const returned = answer.returned;
    if (typeof returned === 'boolean')
      return finding(returned, returned ? 'The code holds' : 'The code does not hold');
    if (isObject(returned) && typeof returned.passed === 'boolean' &&
        typeof returned.note === 'string' && returned.note.length <= noteLimit)
      return finding(returned.passed, returned.note);
    return finding(false, 'The code returned no verdict');
  };

  // --- judging ------------------------------------------------------------------------------

  // A law call with its five members in their order, absent ones null.
  const orNull = (v) => (v === undefined ? null : v);
  const callOf = (c, subject, path) => ({
    path: orNull(path),
    prompt: orNull(c.prompt),
    subject,
    tool: c.tool,
    toolKind: orNull(c.toolKind),
  });

  const needlesOf = (law) => {
    const needles = law.match.conditions
      .filter((c) => c.field === 'subject' && c.op === 'contains')
      .map((c) => c.value);
    const rule = law.rule;
    if (rule.kind === 'guardrail' && (!own(rule.config, 'field') || rule.config.field === 'subject') &&
        Array.isArray(rule.config.words))
      return needles.concat(rule.config.words);
    return needles;
  };

  // What judging needs of a checked law, worked out once per law object: a pure function of
  // the law, so judging the same law again gives the same verdicts.
  const preparedLaws = new WeakMap();
  const prepared = (law) => {
    let p = preparedLaws.get(law);
    if (p === undefined) {
      const rule = law.rule;
      p = {
        match: matchOf(law.match),
        needles: needlesOf(law)
          .filter((n) => typeof n === 'string')
          .map((n) => ({ text: n.trim(), shape: shapeOf(n) }))
          .filter((n) => n.shape !== null),
        kind: rule.kind,
        guardrail: rule.kind === 'guardrail' ? guardrailOf(rule.check, rule.config) : null,
        source: rule.kind === 'code' ? rule.config.source : null,
        timeoutS: rule.timeoutS,
      };
      preparedLaws.set(law, p);
    }
    return p;
  };

  // The call itself as a reading: one object per call object, shared by every law judged on it.
  const firstReadings = new WeakMap();
  const firstReading = (call) => {
    if (typeof call !== 'object' || call === null) return callOf({}, undefined, undefined);
    let r = firstReadings.get(call);
    if (r === undefined) {
      r = callOf(call, call.subject, call.path);
      firstReadings.set(call, r);
    }
    return r;
  };

  // The readings after the first, or null when there are none.
  // `readings` (null standing for the first reading alone) with `reading` added unless one
  // with its subject and path is there.
  const added = (readings, first, reading) => {
    const list = readings === null ? [first] : readings;
    if (!list.some((r) => r.subject === reading.subject && r.path === reading.path)) list.push(reading);
    return list;
  };

  const moreReadings = (p, first) => {
    let readings = null;
    if (p.needles.length > 0 && typeof first.subject === 'string') {
      const shape = shapeOf(first.subject);
      if (shape !== null) {
        for (const needle of p.needles) {
          if (!fits(shape, needle.shape)) continue;
          const words = [needle.text].concat(shape.positional.slice(needle.shape.positional.length));
          readings = added(readings, first, callOf(first, words.join(' '), first.path));
        }
      }
    }
    if (typeof first.path === 'string') {
      const lower = first.path.toLowerCase();
      if (lower !== first.path) readings = added(readings, first, callOf(first, first.subject, lower));
    }
    return readings;
  };

  const applied = (f) => ({ applies: true, note: f.note, passed: f.passed });

  const notApplying = Object.freeze({ applies: false });

  // The verdict of one reading, or a promise of it for a code rule.
  const judgeReading = (p, reading, sandbox) => {
    if (!matchApplies(p.match, reading)) return notApplying;
    if (p.kind === 'evaluator') throw new CorvaneLawJudgedAtTurnEndError();
    // Readings are the runtime's own objects and no check changes its value.
    const value = reading;
    if (p.kind === 'guardrail') return applied(judgedBy(p.guardrail, value));
    const request = {
      source: p.source,
      submission: { schema: null, value },
      timeoutMs: p.timeoutS * 1000,
    };
    return Promise.resolve(sandbox.run(request)).then((exit) => applied(codeVerdict(exit, p.timeoutS)));
  };

  const chosen = (verdicts) => {
    const failing = verdicts.find((v) => v.applies && !v.passed);
    return failing !== undefined ? failing : verdicts[0];
  };

  class CorvaneLawEvaluatorRuntime {
    constructor(options) {
      const given = isObject(options) ? options : {};
      this.place = given.place;
      this.sandbox = given.sandbox;
      bounded = typeof given.bounded === 'function' ? given.bounded : unbounded;
    }

    read(document) {
      return readLaw(document);
    }

    rule(law, call) {
      try {
        return Promise.resolve(this.judged(law, call));
      } catch (e) {
        return Promise.reject(e);
      }
    }

    // What `rule` settles with, given at once where no code rule must wait for its host: the
    // verdict, or a promise of it; what `rule` rejects with is thrown.
    judged(law, call) {
      const p = prepared(law);
      const first = firstReading(call);
      const readings = moreReadings(p, first);
      if (readings === null) return judgeReading(p, first, this.sandbox);
      const verdicts = readings.map((r) => judgeReading(p, r, this.sandbox));
      if (p.kind !== 'code') return chosen(verdicts);
      return Promise.all(verdicts).then(chosen);
    }
  }

  return {
    CorvaneLawEvaluatorRuntime,
    CorvaneLawJudgedAtTurnEndError,
    CorvaneLawUnreadableError,
    tables: { toolCatalogue, flagSynonyms, hiddenRanges },
    guardrail,
  };
})();
