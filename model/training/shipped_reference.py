#!/usr/bin/python3
"""The shipped archive against torch's output of the weights it came from.

When an archive is exported, export.py (write_reference) stores what the
torch model computes from the checkpoint, with the runtime's processing, on
two signals: a swept tone in noise and model/samples/noisy.wav. This script
runs `quenda-denoise --align --model ARCHIVE` on the same signals and
compares. It needs numpy only (no torch, no scipy), so the check runs on
every machine that runs the tests.

The reference file (numpy .npz) holds, per signal, the output as int16 with
a float scale (value = int16 * scale, scale = peak / 32767, so rounding adds
at most 1.5e-5 of the peak), the number of samples compared, and the input's
rms and peak, which tell a changed input signal apart from a changed archive.

--replace NAME=FILE checks a copy of the archive with the member NAME
replaced by FILE: with another network in place the check must fail, which
the tests use to show that it can.

Usage: shipped_reference.py --denoise PATH/quenda-denoise
           [--archive model/quenda_model.tar.gz] [--reference REF.npz] [--tol 1e-4]
           [--replace NAME=FILE]
Exit status 0 when every signal is within the tolerance.
"""
import argparse
import io
import os
import struct
import subprocess
import sys
import tarfile
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL_DIR = os.path.dirname(HERE)
ARCHIVE = os.path.join(MODEL_DIR, "quenda_model.tar.gz")
REFERENCE = os.path.join(MODEL_DIR, "quenda_model.reference.npz")
SAMPLE = os.path.join(MODEL_DIR, "samples", "noisy.wav")
SR = 48000
# The runtime's delay: two hops of look-ahead plus the overlap-add's hop.
# Torch's output is that much later than the input; `--align` removes it and
# flushes the tail with silence, which the torch processing does not model,
# so the last LATENCY samples are not compared.
LATENCY = 1440
# int16 holds the output with a scale of peak / INT16_FULL_SCALE.
INT16_FULL_SCALE = 32767


def swept_tone(seconds=3.0):
    """A tone swept from 150 Hz to 2550 Hz, swelling at 1.3 Hz, in white noise.

    The noise comes from a counter-based hash rather than a library generator,
    so the signal is the same with any numpy version. It never falls silent,
    so the runtime's silence bypass (not modelled by the torch processing)
    stays off.
    """
    n = int(seconds * SR)
    t = np.arange(n) / SR
    x = 0.2 * np.sin(2 * np.pi * (150 * t + 400 * t ** 2)) * (0.5 + 0.5 * np.sin(2 * np.pi * 1.3 * t))
    u1, u2 = _uniform(3, n), _uniform(1 << 40, n)
    x += 0.03 * np.sqrt(-2 * np.log(u1)) * np.cos(2 * np.pi * u2)
    return x.astype(np.float32)


def _uniform(stream, n):
    """n uniform values in (0, 1): splitmix64 of the counters stream, stream + 1, ..."""
    with np.errstate(over="ignore"):
        z = (np.arange(n, dtype=np.uint64) + np.uint64(stream)) * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z ^= z >> np.uint64(31)
    return ((z >> np.uint64(11)).astype(np.float64) + 0.5) / 2.0 ** 53


def signals():
    """The reference signals, by name: [(name, float32 mono at 48 kHz)]."""
    return [("swept tone in noise", swept_tone()), ("samples/noisy.wav", read_wav(SAMPLE))]


def read_wav(path):
    """Channel 0 of a 48 kHz WAV file (PCM 16/24/32-bit or float 32-bit) as float32."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise SystemExit(f"{path}: not a WAV file")
    fmt = body = None
    pos = 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        chunk = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = chunk
        elif cid == b"data":
            body = chunk
        pos += 8 + size + (size & 1)
    if fmt is None or body is None or len(fmt) < 16:
        raise SystemExit(f"{path}: no fmt or data chunk")
    tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == 0xFFFE and len(fmt) >= 26:  # extensible: the real tag opens the sub-format
        tag = struct.unpack("<H", fmt[24:26])[0]
    if rate != SR:
        raise SystemExit(f"{path}: {rate} Hz, expected {SR}")
    if channels == 0 or (tag, bits) not in ((1, 16), (1, 24), (1, 32), (3, 32)):
        raise SystemExit(f"{path}: unsupported sample format {tag}/{bits} bits, {channels} channels")
    width = bits // 8
    usable = len(body) // (width * channels) * width * channels
    if tag == 3 and bits == 32:
        x = np.frombuffer(body[:usable], "<f4")
    elif tag == 1 and bits in (16, 32):
        x = np.frombuffer(body[:usable], f"<i{width}") / float(2 ** (bits - 1))
    else:  # 24-bit PCM
        b = np.frombuffer(body[:usable], np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        x = np.where(v >= 1 << 23, v - (1 << 24), v) / float(1 << 23)
    return np.ascontiguousarray(x.reshape(-1, channels)[:, 0], dtype=np.float32)


def write_wav(path, x):
    """Writes mono float32 samples at 48 kHz."""
    pcm = np.asarray(x, "<f4").tobytes()
    fmt = struct.pack("<HHIIHH", 3, 1, SR, SR * 4, 4, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(pcm)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(pcm)) + pcm)


def save(path, outputs, source):
    """Stores torch's outputs: {name: (input, output aligned to the input)}."""
    arrays = {"names": np.array(list(outputs)), "source": np.array(source)}
    for i, (name, (x, y)) in enumerate(outputs.items()):
        k = len(x) - LATENCY
        y = np.asarray(y[:k], np.float64)
        if len(y) != k:
            raise ValueError(f"{name}: {len(y)} output samples, expected {k}")
        scale = float(np.max(np.abs(y))) / INT16_FULL_SCALE
        arrays[f"out{i}"] = np.round(y / scale).astype(np.int16)
        arrays[f"scale{i}"] = np.array(scale)
        arrays[f"input_stats{i}"] = np.array(input_stats(x))
    np.savez_compressed(path, **arrays)


def load(path):
    """{name: (output float64, input rms and peak)}, and the source description."""
    with np.load(path) as z:
        out = {}
        for i, name in enumerate(z["names"]):
            out[str(name)] = (z[f"out{i}"] * float(z[f"scale{i}"]), z[f"input_stats{i}"])
        return out, str(z["source"])


def input_stats(x):
    x = np.asarray(x, np.float64)
    return [float(np.sqrt(np.mean(x ** 2))), float(np.max(np.abs(x)))]


def compare(y, ref):
    """Largest difference relative to the reference's peak, and the rms ratio."""
    k = len(ref)
    y = np.asarray(y[:k], np.float64)
    err = float(np.max(np.abs(y - ref)) / np.max(np.abs(ref)))
    rms_ratio = float(np.sqrt(np.mean(y ** 2) / np.mean(ref ** 2)))
    return err, rms_ratio


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--denoise", required=True, help="the quenda-denoise executable")
    ap.add_argument("--archive", default=ARCHIVE)
    ap.add_argument("--reference", default=REFERENCE)
    # Rounding to int16 adds up to 1.5e-5 of the peak and the runtime differs
    # from torch by under 1e-6 (AVX2 and portable kernels alike); weights off
    # by 1 % in a single tensor move the output by 2e-4 and more.
    ap.add_argument("--tol", type=float, default=1e-4, help="largest error relative to the output's peak")
    ap.add_argument("--replace", metavar="NAME=FILE", help="check the archive with member NAME replaced by FILE")
    args = ap.parse_args()

    reference, source = load(args.reference)
    print(f"{os.path.basename(args.archive)} against {os.path.basename(args.reference)} ({source})")
    ok = True
    sigs = dict(signals())
    if set(sigs) != set(reference):
        print(f"FAIL: the reference holds {sorted(reference)}, the signals are {sorted(sigs)}")
        return 1
    with tempfile.TemporaryDirectory() as td:
        archive = args.archive
        if args.replace:
            member, _, path = args.replace.partition("=")
            archive = os.path.join(td, "replaced.tar.gz")
            replace_member(args.archive, member, path, archive)
            print(f"with {member} replaced by {path}")
        for name, x in sigs.items():
            ref, stats = reference[name]
            if not np.allclose(input_stats(x), stats, rtol=1e-6, atol=0):
                print(f"FAIL {name}: the input is not the one the reference was made from "
                      f"(rms, peak {input_stats(x)} against {list(stats)}); write the reference again")
                ok = False
                continue
            inp, outp = os.path.join(td, "in.wav"), os.path.join(td, "out.wav")
            write_wav(inp, x)
            run = subprocess.run([args.denoise, "--align", "--model", archive, inp, outp])
            if run.returncode != 0:
                print(f"FAIL {name}: quenda-denoise exited with {run.returncode}")
                ok = False
                continue
            y = read_wav(outp)
            if len(y) != len(x):
                print(f"FAIL {name}: {len(y)} output samples for {len(x)} input samples")
                ok = False
                continue
            err, rms_ratio = compare(y, ref)
            good = err <= args.tol
            print(f"{'ok' if good else 'FAIL'} {name}: {len(ref)} samples compared, largest difference "
                  f"{err:.2e} of the peak (tolerance {args.tol:g}), rms ratio {rms_ratio:.6f}")
            ok = ok and good
    if not ok:
        print("FAIL: the archive does not compute what the weights it should come from compute; after "
              "shipping a new archive, write its reference (model/training/README.md, step 5)")
    return 0 if ok else 1


def replace_member(src, member, path, dst):
    """Copies the gzip tar `src` to `dst` with the member whose last path
    component is `member` holding the bytes of `path` instead."""
    replaced = False
    with tarfile.open(src, "r:gz") as tin, tarfile.open(dst, "w:gz", format=tarfile.PAX_FORMAT) as tout:
        for info in tin.getmembers():
            data = tin.extractfile(info).read() if info.isfile() else None
            if info.isfile() and os.path.basename(info.name) == member:
                with open(path, "rb") as f:
                    data = f.read()
                info.size = len(data)
                replaced = True
            tout.addfile(info, None if data is None else io.BytesIO(data))
    if not replaced:
        raise SystemExit(f"{src}: no member {member}")


if __name__ == "__main__":
    sys.exit(main())
