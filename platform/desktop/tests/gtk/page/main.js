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
  // The framework's HTTP IPC host is in the policy, and blocked all the same;
  // the probe's own host is not.
  // (The proxy that sees them never answers: a request that leaves waits.)
  results.ipcFetch = await Promise.race([
    fetch('http://ipc.localhost/fetch').then(() => 'answered', () => 'refused'),
    sleep(5000).then(() => 'sent'),
  ]);
  fetch('http://probe.localhost/fetch').catch(() => null);
  location.href = outside + '/navigate';
  await sleep(300);
  results.stayed = location.protocol;
  // A missing page's answer is no page to go to.
  location.href = 'quenda://localhost/missing.html';
  await sleep(300);
  results.stayedOnPage = location.pathname;

  results.echo = await settle(desktop.invoke('echo', { n: 1, text: 'ñandú — ok', list: [1, 2] }));
  results.echoNumber = await settle(desktop.invoke('echo', 5));
  results.echoDefault = await settle(desktop.invoke('echo'));
  results.unknown = await settle(desktop.invoke('no_such_command', {}));
  results.fromWorker = await settle(desktop.invoke('answer_later', {}));
  // A flood of calls that each hold a worker until released.
  const held = [];
  for (let i = 0; i < 64; ++i) held.push(settle(desktop.invoke('hold')));
  await desktop.invoke('release');
  const answers = await Promise.all(held);
  results.flood = { answered: answers.filter((a) => a.ok).length, peakWorkers: await desktop.invoke('peak_workers') };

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
