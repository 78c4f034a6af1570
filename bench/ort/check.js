'use strict';
// Confirms with ONNX Runtime that the exported fixture networks compute what PyTorch
// computed for the reference outputs: the whole-sequence networks on the stored
// 100-frame inputs, the one-frame step networks run frame by frame with their state
// fed back, and the unity decoders' exact response. make_fixtures.py checks its torch
// models; this checks the ONNX files themselves, including the graph edits made after
// export (the Pad folded into a Conv, the renamed output "235").
//
// Usage: node check.js        exit status 0 when every check passes

const path = require('path');
const ort = require('onnxruntime-node');
const { FIXTURES, loadReference, frameOf, timeAxis } = require('./fixtures');

// float32 runtime against a float64 reference through a 256-unit GRU over 100 frames:
// errors stay near 1e-6; 1e-4 leaves room without hiding a wrong connection.
const ATOL = 1e-4;
const RTOL = 1e-4;

const NETWORKS = ['enc', 'erb_dec', 'df_dec'];
let passed = 0;
let failed = 0;

function report(ok, what, detail) {
  if (ok) passed++;
  else failed++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${detail ? ' ' + detail : ''}`);
}

function compare(what, got, gotDims, want) {
  if (gotDims.join(',') !== want.dims.join(',')) {
    report(false, what, `shape [${gotDims}] expected [${want.dims}]`);
    return;
  }
  let maxErr = 0;
  let bad = 0;
  for (let i = 0; i < want.data.length; i++) {
    const err = Math.abs(got[i] - want.data[i]);
    if (!(err <= ATOL + RTOL * Math.abs(want.data[i]))) bad++;
    if (!(err <= maxErr)) maxErr = err;
  }
  report(bad === 0, what, `max abs error ${maxErr.toExponential(2)}${bad ? `, ${bad} values out of tolerance` : ''}`);
}

function sessionOptions() {
  return { intraOpNumThreads: 1, interOpNumThreads: 1, graphOptimizationLevel: 'all', executionMode: 'sequential' };
}

function tensor(t) {
  return new ort.Tensor('float32', t.data, t.dims);
}

async function checkWhole(net, ref) {
  const session = await ort.InferenceSession.create(path.join(FIXTURES, 'full', `${net}.onnx`), sessionOptions());
  const feeds = {};
  for (const name of session.inputNames) feeds[name] = tensor(ref.inputs[name]);
  const out = await session.run(feeds);
  for (const name of session.outputNames) compare(`${net} whole ${name}`, out[name].data, out[name].dims, ref.outputs[name]);
}

async function checkStep(net, ref) {
  const session = await ort.InferenceSession.create(path.join(FIXTURES, 'full', `${net}_step.onnx`), sessionOptions());
  const stateNames = session.inputNames.filter((n) => n.startsWith('state_'));
  const dataNames = session.inputNames.filter((n) => !n.startsWith('state_'));
  const outNames = session.outputNames.filter((n) => !n.startsWith('state_'));
  const meta = Object.fromEntries(session.inputMetadata.map((m) => [m.name, m]));
  let states = Object.fromEntries(
    stateNames.map((n) => [n, new ort.Tensor('float32', new Float32Array(meta[n].shape.reduce((a, b) => a * b, 1)), meta[n].shape)]),
  );
  const frames = ref.inputs[dataNames[0]].dims[timeAxis(dataNames[0])];
  const joined = Object.fromEntries(outNames.map((n) => [n, new Float32Array(ref.outputs[n].data.length)]));
  for (let t = 0; t < frames; t++) {
    const feeds = { ...states };
    for (const n of dataNames) feeds[n] = tensor(frameOf(ref.inputs[n], t));
    const out = await session.run(feeds);
    for (const n of outNames) {
      // Scatter the frame back into the whole-sequence layout.
      const want = ref.outputs[n];
      const axis = timeAxis(n);
      const outer = want.dims.slice(0, axis).reduce((a, b) => a * b, 1);
      const inner = want.dims.slice(axis + 1).reduce((a, b) => a * b, 1);
      for (let o = 0; o < outer; o++) {
        joined[n].set(out[n].data.subarray(o * inner, (o + 1) * inner), (o * frames + t) * inner);
      }
    }
    states = Object.fromEntries(stateNames.map((n) => [n, out[`${n}_next`]]));
  }
  for (const n of outNames) compare(`${net} step ${n}`, joined[n], ref.outputs[n].dims, ref.outputs[n]);
}

async function checkUnity(enc) {
  const feedsFrom = (session) => Object.fromEntries(session.inputNames.map((n) => [n, tensor(enc.outputs[n])]));
  const erb = await ort.InferenceSession.create(path.join(FIXTURES, 'unity', 'erb_dec_unity.onnx'), sessionOptions());
  const m = (await erb.run(feedsFrom(erb))).m;
  report(m.dims.join(',') === '1,1,100,32' && m.data.every((v) => v === 1), 'erb_dec_unity m is all ones');
  const df = await ort.InferenceSession.create(path.join(FIXTURES, 'unity', 'df_dec_unity.onnx'), sessionOptions());
  const coefs = (await df.run(feedsFrom(df))).coefs;
  const picksTap2 = coefs.data.every((v, i) => v === (i % 10 === 4 ? 1 : 0));
  report(coefs.dims.join(',') === '1,100,96,10' && picksTap2, 'df_dec_unity coefs pick tap 2 with weight (1, 0)');
}

(async () => {
  const refs = Object.fromEntries(NETWORKS.map((n) => [n, loadReference(n)]));
  for (const net of NETWORKS) {
    await checkWhole(net, refs[net]);
    await checkStep(net, refs[net]);
  }
  await checkUnity(refs.enc);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
