// Reference denoiser for the evaluation: the RNNoise WebAssembly build run
// over a mono 48 kHz signal in 480-sample frames.
//
// Usage: node rnnoise_denoise.mjs IN.f32 OUT.f32
//   raw little-endian 32-bit float samples in [-1, 1]; the output has the
//   same length. RNNoise delays its output; the evaluation measures the lag
//   and compensates it.
import { readFileSync, writeFileSync } from "node:fs";
import createRNNWasmModuleSync from "@jitsi/rnnoise-wasm/dist/rnnoise-sync.js";

const FRAME = 480;
const [, , inPath, outPath] = process.argv;
if (!inPath || !outPath) {
  console.error("usage: node rnnoise_denoise.mjs IN.f32 OUT.f32");
  process.exit(2);
}
const bytes = readFileSync(inPath);
const input = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
const mod = createRNNWasmModuleSync();
await mod.ready;
const state = mod._rnnoise_create();
const ptr = mod._malloc(FRAME * 4);
const output = new Float32Array(input.length);
for (let pos = 0; pos < input.length; pos += FRAME) {
  const n = Math.min(FRAME, input.length - pos);
  const heap = mod.HEAPF32.subarray(ptr >> 2, (ptr >> 2) + FRAME);
  heap.fill(0);
  // RNNoise works on 16-bit sample values held in floats
  for (let i = 0; i < n; i++) heap[i] = input[pos + i] * 32768;
  mod._rnnoise_process_frame(state, ptr, ptr);
  const out = mod.HEAPF32.subarray(ptr >> 2, (ptr >> 2) + FRAME);
  for (let i = 0; i < n; i++) output[pos + i] = out[i] / 32768;
}
mod._free(ptr);
mod._rnnoise_destroy(state);
writeFileSync(outPath, Buffer.from(output.buffer));
