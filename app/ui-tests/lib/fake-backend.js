// The desktop layer's page object as the page sees it, for tests: every
// command and subscription is recorded, events are sent by the test, and the
// "microphones" answer can be held back to arrive late.
//
// Runs in the page before main.js (page.addInitScript), so it is one
// self-contained function whose only input is its argument.
export function installFakeBackend(setup) {
  const handlers = new Map(); // event -> Set of handlers
  const calls = []; // { command, args } and { listen: event }, in order
  const heldMicrophones = []; // resolvers of "microphones" calls held back
  let status = setup.status;
  let microphones = setup.microphones;
  let holdMicrophones = Boolean(setup.holdMicrophones);

  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  window.__DESKTOP__ = {
    invoke(command, args = {}) {
      calls.push({ command, args: copy(args) });
      if (command === "status") return Promise.resolve(copy(status));
      if (command === "microphones") {
        if (holdMicrophones) return new Promise((resolve) => heldMicrophones.push(resolve));
        return Promise.resolve(copy(microphones));
      }
      return Promise.resolve(null);
    },
    listen(event, handler) {
      calls.push({ listen: event });
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return Promise.resolve(() => handlers.get(event).delete(handler));
    },
  };

  // Transforms written to the level bars, as [bar index, text written], also
  // where the text equals the one already there. Each bar's style gets an
  // accessor of its own as soon as the parser has made the bar, which is
  // before main.js runs (the script is fetched after the bars are parsed).
  const barWrites = [];
  const watched = new WeakSet();
  const watchBars = () => {
    document.querySelectorAll(".bars > i").forEach((bar, index) => {
      if (watched.has(bar)) return;
      watched.add(bar);
      const style = bar.style;
      Object.defineProperty(style, "transform", {
        configurable: true,
        get: () => style.getPropertyValue("transform"),
        set: (value) => {
          barWrites.push([index, String(value)]);
          style.setProperty("transform", value);
        },
      });
    });
  };
  new MutationObserver(watchBars).observe(document, { childList: true, subtree: true });

  window.__fake = {
    calls,
    barWrites,
    commands: () => calls.filter((call) => call.command !== undefined),
    emit(event, payload) {
      for (const handler of handlers.get(event) ?? []) handler({ event, payload: copy(payload) });
    },
    setStatus(next) {
      status = next;
    },
    setMicrophones(names) {
      microphones = names;
    },
    holdMicrophones(hold) {
      holdMicrophones = hold;
    },
    heldCount: () => heldMicrophones.length,
    // Answers the index-th held "microphones" call (in call order).
    answerMicrophones(index, names) {
      heldMicrophones[index](copy(names));
    },
  };
}
