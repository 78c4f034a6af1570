'use strict';
// Reading the fixture networks' reference data (ONNX TensorProto files, as written by
// platform/nn/tests/fixtures/make_fixtures.py) and slicing it into frames.
//
// Only what those files use is decoded: dims, data_type, name, and the values as
// raw_data or float_data. Anything else in a file is skipped by wire type.

const fs = require('fs');
const path = require('path');

const FIXTURES = path.resolve(__dirname, '../../platform/nn/tests/fixtures');
const FLOAT = 1;

function readVarint(buf, pos) {
  let value = 0n;
  let shift = 0n;
  for (;;) {
    if (pos >= buf.length) throw new Error('truncated varint');
    const b = buf[pos++];
    value |= BigInt(b & 0x7f) << shift;
    if ((b & 0x80) === 0) return [value, pos];
    shift += 7n;
    if (shift > 63n) throw new Error('varint too long');
  }
}

function decodeTensorProto(buf) {
  const dims = [];
  let dataType = 0;
  let name = '';
  let raw = null;
  const floats = [];
  let pos = 0;
  while (pos < buf.length) {
    let key;
    [key, pos] = readVarint(buf, pos);
    const field = Number(key >> 3n);
    const wire = Number(key & 7n);
    if (wire === 0) {
      let v;
      [v, pos] = readVarint(buf, pos);
      if (field === 1) dims.push(Number(v));
      else if (field === 2) dataType = Number(v);
    } else if (wire === 2) {
      let len;
      [len, pos] = readVarint(buf, pos);
      const end = pos + Number(len);
      if (end > buf.length) throw new Error('truncated field');
      const body = buf.subarray(pos, end);
      if (field === 1) {
        let p = 0;
        while (p < body.length) {
          let v;
          [v, p] = readVarint(body, p);
          dims.push(Number(v));
        }
      } else if (field === 4) {
        for (let p = 0; p + 4 <= body.length; p += 4) floats.push(body.readFloatLE(p));
      } else if (field === 8) {
        name = body.toString('utf8');
      } else if (field === 9) {
        raw = body;
      }
      pos = end;
    } else if (wire === 5) {
      if (field === 4) floats.push(buf.readFloatLE(pos));
      pos += 4;
    } else if (wire === 1) {
      pos += 8;
    } else {
      throw new Error(`unsupported wire type ${wire}`);
    }
  }
  if (dataType !== FLOAT) throw new Error(`tensor ${name}: data type ${dataType}, only float is read`);
  const count = dims.reduce((a, b) => a * b, 1);
  let data;
  if (raw) {
    if (raw.length !== count * 4) throw new Error(`tensor ${name}: ${raw.length} bytes for ${count} floats`);
    data = new Float32Array(count);
    for (let i = 0; i < count; i++) data[i] = raw.readFloatLE(i * 4);
  } else {
    if (floats.length !== count) throw new Error(`tensor ${name}: ${floats.length} values for ${count}`);
    data = Float32Array.from(floats);
  }
  return { name, dims, data };
}

function readTensor(file) {
  return decodeTensorProto(fs.readFileSync(file));
}

// The reference inputs and outputs of one whole-sequence network, by name.
// The decoders' inputs live with the encoder's outputs (see inputs.txt).
function loadReference(net) {
  const dir = path.join(FIXTURES, 'full', net);
  const inputs = {};
  const listing = path.join(dir, 'inputs.txt');
  if (fs.existsSync(listing)) {
    for (const line of fs.readFileSync(listing, 'utf8').split('\n')) {
      if (!line.trim() || line.startsWith('#')) continue;
      const [, name, file] = line.trim().split(/\s+/);
      const t = readTensor(path.join(dir, file));
      if (t.name !== name) throw new Error(`${net}: ${file} holds ${t.name}, expected ${name}`);
      inputs[name] = t;
    }
  }
  const outputs = {};
  for (const f of fs.readdirSync(dir).sort()) {
    const t = f.startsWith('input_') || f.startsWith('output_') ? readTensor(path.join(dir, f)) : null;
    if (t && f.startsWith('input_')) inputs[t.name] = t;
    if (t && f.startsWith('output_')) outputs[t.name] = t;
  }
  return { inputs, outputs };
}

// Index of the time axis S of each interface tensor: feature maps are
// [batch, channel, S, freq]; embeddings, SNR estimates and filter coefficients put S
// right after the batch axis.
const TIME_AXIS = { feat_erb: 2, feat_spec: 2, e0: 2, e1: 2, e2: 2, e3: 2, c0: 2, m: 2, emb: 1, lsnr: 1, coefs: 1, 235: 1 };

function timeAxis(name) {
  const axis = TIME_AXIS[name];
  if (axis === undefined) throw new Error(`no known time axis for ${name}`);
  return axis;
}

// Copies frame t of a named tensor into a new one-frame tensor.
function frameOf(t, frame) {
  const axis = timeAxis(t.name);
  const outer = t.dims.slice(0, axis).reduce((a, b) => a * b, 1);
  const frames = t.dims[axis];
  const inner = t.dims.slice(axis + 1).reduce((a, b) => a * b, 1);
  const out = new Float32Array(outer * inner);
  for (let o = 0; o < outer; o++) {
    out.set(t.data.subarray((o * frames + frame) * inner, (o * frames + frame + 1) * inner), o * inner);
  }
  const dims = t.dims.slice();
  dims[axis] = 1;
  return { name: t.name, dims, data: out };
}

module.exports = { FIXTURES, readTensor, decodeTensorProto, loadReference, frameOf, timeAxis };
