#!/usr/bin/python3
"""Checks the numpy reference front end (features.py) against the C++ one.

Runs quenda-dump-features on a test signal that exercises silence, quiet and
loud passages, tones and noise bursts, and compares the spectrum, the ERB
feature and the complex feature frame by frame. Errors are measured relative
to the largest value of the same frame, since a bin far below the frame's
peak carries the FFT's absolute rounding error, not a relative one. The
feature arithmetic alone is also checked by feeding the C++ spectrum to the
reference features.

Usage: compare_features.py --dump PATH_TO_quenda-dump-features [--tol 1e-4]
Exit status 0 when every quantity is within the tolerance.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features as F  # noqa: E402


def test_signal(seconds=4.0, seed=7):
    rng = np.random.default_rng(seed)
    n = int(seconds * F.SR)
    t = np.arange(n) / F.SR
    x = np.zeros(n)
    # a chirp with vibrato, rising in level
    x += 0.3 * np.sin(2 * np.pi * (200 * t + 900 * t ** 2)) * np.linspace(0.01, 1, n)
    # noise bursts of different colours and levels
    for k in range(6):
        a = int(rng.uniform(0, n - 0.4 * F.SR))
        b = a + int(rng.uniform(0.05, 0.4) * F.SR)
        burst = rng.standard_normal(b - a)
        if k % 2:
            burst = np.cumsum(burst) * 0.02
        x[a:b] += burst * 10 ** rng.uniform(-3, -0.5)
    x += 1e-4 * rng.standard_normal(n)
    # a passage of digital silence and one of near silence
    x[int(1.5 * F.SR):int(1.8 * F.SR)] = 0.0
    x[int(2.5 * F.SR):int(2.7 * F.SR)] *= 1e-4
    return np.clip(x, -1, 1).astype(np.float32)


def rel_err(a, b):
    """Largest |a - b| per frame divided by the frame's largest |b|."""
    a = a.reshape(a.shape[0], -1)
    b = b.reshape(b.shape[0], -1)
    scale = np.maximum(np.max(np.abs(b), axis=1, keepdims=True), 1e-30)
    return float(np.max(np.abs(a - b) / scale))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--tol", type=float, default=1e-4)
    args = ap.parse_args()

    widths = F.erb_band_widths()
    expected = [2] * 13 + [5, 5, 7, 7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67]
    if widths != expected:
        print(f"FAIL reference ERB widths {widths}")
        return 1

    x = test_signal()
    with tempfile.TemporaryDirectory() as td:
        inp, out = os.path.join(td, "in.f32"), os.path.join(td, "out.f32")
        x.tofile(inp)
        subprocess.run([args.dump, inp, out], check=True)
        got = np.fromfile(out, dtype=np.float32)
    nbin = F.FFT_SIZE // 2 + 1
    per_frame = 2 * nbin + F.NB_ERB + 2 * F.NB_DF
    frames = len(x) // F.HOP_SIZE
    if got.size != frames * per_frame:
        print(f"FAIL expected {frames} frames of {per_frame} floats, got {got.size} floats")
        return 1
    got = got.reshape(frames, per_frame)
    c_spec = got[:, :2 * nbin].reshape(frames, nbin, 2)
    c_erb = got[:, 2 * nbin:2 * nbin + F.NB_ERB]
    c_cplx = got[:, 2 * nbin + F.NB_ERB:].reshape(frames, F.NB_DF, 2)

    c_spec_complex = (c_spec[..., 0] + 1j * c_spec[..., 1]).astype(np.complex64)
    spec, erb, cplx = F.features(x)
    # The feature arithmetic, fed the C++ spectrum, must agree to float
    # rounding; end to end, the FFTs' own rounding (relative to each frame's
    # peak) comes in too, and the complex feature, which divides the low bins
    # by their running magnitude, is measured against its largest value.
    erb_from_c = F.erb_features(c_spec_complex)
    cplx_from_c = F.complex_features(c_spec_complex)
    checks = [
        ("spectrum", rel_err(c_spec, np.stack([spec.real, spec.imag], -1))),
        ("erb_feature (from the C++ spectrum)", rel_err(c_erb, erb_from_c)),
        ("complex_feature (from the C++ spectrum)",
         rel_err(c_cplx, np.stack([cplx_from_c.real, cplx_from_c.imag], -1))),
        ("erb_feature (end to end)", rel_err(c_erb, erb)),
        ("complex_feature (end to end, relative to its peak)",
         float(np.max(np.abs(c_cplx - np.stack([cplx.real, cplx.imag], -1))) / np.max(np.abs(cplx)))),
    ]
    ok = True
    for name, err in checks:
        status = "ok" if err <= args.tol else "FAIL"
        ok &= err <= args.tol
        print(f"{status} {name}: max relative error {err:.3g} over {frames} frames (tolerance {args.tol:g})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
