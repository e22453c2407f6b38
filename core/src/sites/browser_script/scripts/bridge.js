// Installs window.__norvaBridge in the control tab: `api` (the `norva` object a
// browser script receives) queues requests, `take` hands the oldest to the
// runner, `settle` answers one. Built-ins are captured at installation so that
// the script cannot change how the bridge serialises or reads functions.
() => {
  const stringify = JSON.stringify.bind(JSON);
  const encoder = new TextEncoder();
  const encode = encoder.encode.bind(encoder);
  const functionSource = Function.prototype.call.bind(Function.prototype.toString);
  const maxArgumentBytes = 1048576;
  const maxMessageChars = 4096;
  const queue = [];
  const pending = new Map();
  let nextId = 1;

  const request = (op, args = {}) => new Promise((resolve, reject) => {
    let text;
    try {
      text = stringify(args);
    } catch (_) {
      reject(new Error("browser-script bridge arguments must be JSON-serializable"));
      return;
    }
    if (typeof text !== "string") {
      reject(new Error("browser-script bridge arguments must be JSON-serializable"));
      return;
    }
    if (encode(text).length > maxArgumentBytes) {
      reject(new Error("browser-script bridge arguments exceed 1048576 bytes"));
      return;
    }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    queue.push({ id, op, args: JSON.parse(text) });
  });

  const normalizePageScript = (script, caller) => {
    if (typeof script === "string" && script.trim() !== "") return script;
    if (typeof script === "function") {
      const source = functionSource(script);
      if (!source || source.includes("[native code]")) {
        throw new Error(`${caller} received a function that cannot run in the target page`);
      }
      return `return await (${source})(input);`;
    }
    throw new Error(`${caller} expects a non-empty JavaScript string or function`);
  };

  const api = Object.freeze({
    evaluate: async (script, input = {}) =>
      request("evaluate", { script: normalizePageScript(script, "norva.evaluate"), input }),
    pageInfo: async () => request("page_info", {}),
    navigate: async (url) => request("navigate", { url }),
    click: async (selector) => request("click", { selector }),
    type: async (selector, text) => request("type", { selector, text }),
    press: async (key) => request("press", { key }),
    scroll: async (deltaY) => request("scroll", { delta_y: deltaY }),
    wait: async (milliseconds) => request("wait", { milliseconds }),
    waitFor: async (script, options = {}) => {
      const pageScript = normalizePageScript(script, "norva.waitFor");
      const opts = options || {};
      const timeout = Math.max(100, Math.min(Number(opts.timeout_ms || 10000), 30000));
      const interval = Math.max(40, Math.min(Number(opts.interval_ms || 250), 2000));
      const started = Date.now();
      let lastValue = null;
      while (Date.now() - started < timeout) {
        lastValue = await request("evaluate", { script: pageScript, input: opts.input || {} });
        if (lastValue) return lastValue;
        await request("wait", { milliseconds: interval });
      }
      throw new Error(`norva.waitFor timed out after ${timeout}ms; last value: ${stringify(lastValue)}`);
    },
  });

  const take = () => (queue.length === 0 ? null : queue.shift());

  const settle = (id, ok, value) => {
    const entry = pending.get(id);
    if (!entry) return false;
    pending.delete(id);
    if (ok) {
      entry.resolve(value);
    } else {
      entry.reject(new Error(String(value).slice(0, maxMessageChars)));
    }
    return true;
  };

  Object.defineProperty(window, "__norvaBridge", {
    value: Object.freeze({ api, take, settle }),
    writable: false,
    configurable: false,
  });
  return true;
}
