#!/usr/bin/python3
"""Checks that the C++ denoiser, running an exported archive, computes what
the torch model computes with the runtime's processing.

Without --archive it exports the checkpoint and packs it first (export.py,
then model/tools/pack_archive.py); exits 77 (skipped) without torch. The
signals (a swept tone in noise, and any --wav recordings) have no silent
stretch, so the runtime's silence bypass (which the torch processing does not
model) never engages.

Usage: model/training/run compare_runtime.py --denoise PATH/quenda-denoise \
           [--archive ARCHIVE.tar.gz] [--ckpt CHECKPOINT.pt] [--wav REC.wav ...]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy.io import wavfile

try:
    import torch
except ImportError:
    print("torch not installed: skipped")
    sys.exit(77)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import torch_features as TF  # noqa: E402
from export import load_net  # noqa: E402
from model import enhance  # noqa: E402

LATENCY = 1440  # two hops of look-ahead plus the overlap-add's hop


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--denoise", required=True)
    ap.add_argument("--archive", help="archive exported from --ckpt (default: export and pack it now)")
    ap.add_argument("--ckpt", default=os.path.join(HERE, "checkpoints", "latest.pt"))
    ap.add_argument("--tol", type=float, default=1e-3, help="largest error relative to the output's peak")
    ap.add_argument("--wav", action="append", default=[],
                    help="also compare on this 48 kHz recording (no digital silence; repeatable)")
    args = ap.parse_args()
    torch.set_num_threads(2)

    signals = [("a swept tone in noise", test_signal())]
    for path in args.wav:
        signals.append((os.path.basename(path), read_mono(path)))

    net, _ = load_net(args.ckpt)
    with tempfile.TemporaryDirectory() as td:
        archive = args.archive
        if not archive:
            nets = os.path.join(td, "export")
            archive = os.path.join(td, "model.tar.gz")
            subprocess.run([sys.executable, os.path.join(HERE, "export.py"), "--ckpt", args.ckpt, "--out", nets],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run([sys.executable, os.path.join(os.path.dirname(HERE), "tools", "pack_archive.py"), nets,
                            os.path.join(nets, "config.ini"), archive], check=True, stdout=subprocess.DEVNULL)
        ok = True
        for name, x in signals:
            with torch.no_grad():
                X = TF.analysis(torch.from_numpy(x)[None])
                fe, fs = TF.network_inputs(X)
                m, coefs, _ = net(fe, fs)
                y_torch = TF.synthesis(enhance(X, m, coefs))[0].numpy()
            y_torch = y_torch[LATENCY:]
            inp, outp = os.path.join(td, "in.wav"), os.path.join(td, "out.wav")
            wavfile.write(inp, 48000, x)
            subprocess.run([args.denoise, "--align", "--model", archive, inp, outp], check=True)
            _, y_c = wavfile.read(outp)
            k = min(len(y_c), len(y_torch))
            err = float(np.max(np.abs(y_c[:k] - y_torch[:k])) / np.max(np.abs(y_torch[:k])))
            rms_ratio = float(np.sqrt(np.mean(y_c[:k] ** 2) / np.mean(y_torch[:k] ** 2)))
            print(f"{name}: {k} samples compared, largest difference {err:.2e} of the peak, "
                  f"rms ratio {rms_ratio:.6f}")
            ok = ok and err <= args.tol
    print("ok" if ok else "FAIL: the runtime and the torch model differ")
    return 0 if ok else 1


def test_signal():
    rng = np.random.default_rng(3)
    n = 48000 * 3
    t = np.arange(n) / 48000
    x = 0.2 * np.sin(2 * np.pi * (150 * t + 400 * t ** 2)) * (0.5 + 0.5 * np.sin(2 * np.pi * 1.3 * t))
    x += 0.03 * rng.standard_normal(n)
    return x.astype(np.float32)


def read_mono(path):
    sr, x = wavfile.read(path)
    if sr != 48000:
        raise SystemExit(f"{path}: {sr} Hz, expected 48000")
    if x.ndim > 1:
        x = x[:, 0]
    if x.dtype == np.int16:
        return (x / 32768.0).astype(np.float32)
    return x.astype(np.float32)

if __name__ == "__main__":
    sys.exit(main())
