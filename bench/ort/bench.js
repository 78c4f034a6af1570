'use strict';
// Per-frame cost of the three fixture networks under ONNX Runtime, the yardstick for
// our own streaming runtime (bench/nn-vs-ort puts the two side by side).
//
// Each network runs in its one-frame form (<net>_step.onnx): one frame in, the state
// outputs fed back as the next call's state inputs, which is the work a streaming
// runtime does per frame. The inputs cycle through the stored 100 reference frames so
// the arithmetic sees realistic values (no denormals, no all-zero shortcuts).
//
// Single thread, sequential execution, all graph optimisations. The time includes the
// Node binding's per-call cost (tensor wrapping, name lookups); the "call_floor" line
// measures that cost on a network that does almost nothing, for reading the others.
//
// Output, one line per network, fields separated by single spaces:
//   network <name> per_frame_us <median over repeats> min_us <best repeat> frames <n> repeats <r>
// Lines starting with "#" are comments.
//
// Usage: node bench.js [--frames N] [--repeats R] [--warmup W]

const path = require('path');
const ort = require('onnxruntime-node');
const { FIXTURES, loadReference, frameOf } = require('./fixtures');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0) return fallback;
  const v = Number(process.argv[i + 1]);
  if (!Number.isInteger(v) || v <= 0) throw new Error(`--${name} wants a positive integer`);
  return v;
}

const FRAMES = option('frames', 2000);
const REPEATS = option('repeats', 7);
const WARMUP = option('warmup', 200);

function sessionOptions() {
  return { intraOpNumThreads: 1, interOpNumThreads: 1, graphOptimizationLevel: 'all', executionMode: 'sequential' };
}

function median(xs) {
  const s = xs.slice().sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

// Tensors for every stored frame, made once, so the timed loop only calls the runtime.
function framesOf(ref, names) {
  const frames = [];
  for (let t = 0; t < 100; t++) {
    frames.push(Object.fromEntries(names.map((n) => {
      const f = frameOf(ref.inputs[n], t);
      return [n, new ort.Tensor('float32', f.data, f.dims)];
    })));
  }
  return frames;
}

async function bench(label, file, ref) {
  const session = await ort.InferenceSession.create(file, sessionOptions());
  const stateNames = session.inputNames.filter((n) => n.startsWith('state_'));
  const dataNames = session.inputNames.filter((n) => !n.startsWith('state_'));
  const meta = Object.fromEntries(session.inputMetadata.map((m) => [m.name, m]));
  const frames = framesOf(ref, dataNames);
  let states = Object.fromEntries(stateNames.map((n) => {
    const shape = meta[n].shape;
    return [n, new ort.Tensor('float32', new Float32Array(shape.reduce((a, b) => a * b, 1)), shape)];
  }));

  async function run(count, offset) {
    for (let i = 0; i < count; i++) {
      const out = await session.run({ ...frames[(offset + i) % frames.length], ...states });
      for (const n of stateNames) states[n] = out[`${n}_next`];
    }
  }

  await run(WARMUP, 0);
  const perFrameUs = [];
  for (let r = 0; r < REPEATS; r++) {
    const start = process.hrtime.bigint();
    await run(FRAMES, WARMUP + r * FRAMES);
    perFrameUs.push(Number(process.hrtime.bigint() - start) / 1e3 / FRAMES);
  }
  await session.release();
  console.log(`network ${label} per_frame_us ${median(perFrameUs).toFixed(2)} min_us ${Math.min(...perFrameUs).toFixed(2)} frames ${FRAMES} repeats ${REPEATS}`);
}

(async () => {
  console.log(`# onnxruntime-node ${ort.env.versions.node}, node ${process.version}, 1 thread`);
  const enc = loadReference('enc');
  await bench('enc', path.join(FIXTURES, 'full', 'enc_step.onnx'), enc);
  await bench('erb_dec', path.join(FIXTURES, 'full', 'erb_dec_step.onnx'), loadReference('erb_dec'));
  await bench('df_dec', path.join(FIXTURES, 'full', 'df_dec_step.onnx'), loadReference('df_dec'));
  // The unity ERB decoder: five inputs, a handful of trivial nodes.
  const unityRef = { inputs: loadReference('erb_dec').inputs };
  await bench('call_floor', path.join(FIXTURES, 'unity', 'erb_dec_unity.onnx'), unityRef);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
