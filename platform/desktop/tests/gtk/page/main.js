// The page of the desktop probe: what it finds about itself goes back through
// the page API, and the probe prints it for the test to read.
'use strict';

const order = window.__ORDER__ ? window.__ORDER__.slice() : null;
if (window.__ORDER__) window.__ORDER__.push('main');
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));

const probe = window.__PROBE__ || {};
const desktop = window.__DESKTOP__;

function settle(promise) {
  return promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function frames(n) {
  return new Promise((resolve) => {
    const step = () => (n-- <= 0 ? resolve() : requestAnimationFrame(step));
    step();
  });
}

async function checkPage() {
  const results = { order };
  try {
    results.eval = String(eval('1 + 1'));
  } catch (e) {
    results.eval = e.name;
  }
  try {
    results.functionConstructor = String(new Function('return 2')());
  } catch (e) {
    results.functionConstructor = e.name;
  }
  const outside = 'http://127.0.0.1:' + probe.port;
  results.fetch = await fetch(outside + '/fetch').then(() => 'answered', () => 'refused');
  results.windowOpen = window.open(outside + '/open') === null ? 'refused' : 'opened';
  location.href = outside + '/navigate';
  await sleep(300);
  results.stayed = location.protocol;

  results.echo = await settle(desktop.invoke('echo', { n: 1, text: 'ñandú — ok', list: [1, 2] }));
  results.echoNumber = await settle(desktop.invoke('echo', 5));
  results.echoDefault = await settle(desktop.invoke('echo'));
  results.unknown = await settle(desktop.invoke('no_such_command', {}));
  results.fromWorker = await settle(desktop.invoke('answer_later', {}));

  const ticks = [];
  const unlisten = await desktop.listen('tick', (e) => ticks.push(e));
  await desktop.invoke('emit', { event: 'tick', payload: { n: 1, text: 'ñ' } });
  await desktop.invoke('emit', { event: 'tock', payload: { n: 2 } });
  for (let i = 0; i < 100 && ticks.length < 1; ++i) await sleep(20);
  unlisten();
  await desktop.invoke('emit', { event: 'tick', payload: { n: 3 } });
  await sleep(200);
  results.ticks = ticks;
  results.apiKeys = Object.keys(desktop);
  results.violations = violations;
  await desktop.invoke('report', results);
}

async function place() {
  document.body.classList.add('place');
  await frames(3);
  await desktop.invoke('report', { painted: true });
}

window.addEventListener('DOMContentLoaded', () => {
  if (probe.scenario === 'page') checkPage();
  else if (probe.scenario === 'place') place();
  else if (desktop) desktop.invoke('report', { loaded: true });
});
