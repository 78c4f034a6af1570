#!/usr/bin/python3
"""Checks that the C++ denoiser, running an exported archive, computes what
the torch model computes with the runtime's processing.

Without --archive it exports the checkpoint and packs it first (export.py,
then model/tools/pack_archive.py); exits 77 (skipped) without torch. The
signals (a swept tone in noise, and any --wav recordings) have no silent
stretch, so the runtime's silence bypass (which the torch processing does not
model) never engages.

With --reference it also checks that the stored reference output (written by
export.py for the shipped archive) is this checkpoint's output.

Usage: model/training/run compare_runtime.py --denoise PATH/quenda-denoise \
           [--archive ARCHIVE.tar.gz] [--ckpt CHECKPOINT.pt] [--wav REC.wav ...] [--reference REF.npz]
"""
import argparse
import importlib.util
import os
import subprocess
import sys
import tempfile

# Export and the training code it loads need these; without them the check is
# skipped (exit code 77) before anything imports them.
missing = [m for m in ("torch", "onnx", "scipy") if importlib.util.find_spec(m) is None]
if missing:
    print(f"skipped: needs torch, onnx and scipy (tools/install-deps training); missing: {', '.join(missing)}")
    sys.exit(77)

import numpy as np  # noqa: E402
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import shipped_reference as ref  # noqa: E402
from export import load_net, torch_output  # noqa: E402



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--denoise", required=True)
    ap.add_argument("--archive", help="archive exported from --ckpt (default: export and pack it now)")
    ap.add_argument("--ckpt", default=os.path.join(HERE, "checkpoints", "latest.pt"))
    ap.add_argument("--tol", type=float, default=1e-4, help="largest error relative to the output's peak")
    ap.add_argument("--wav", action="append", default=[],
                    help="also compare on this 48 kHz recording (no digital silence; repeatable)")
    ap.add_argument("--reference", help="reference output of --ckpt written by export.py, checked too")
    args = ap.parse_args()
    torch.set_num_threads(2)

    # the swept tone and the sample recording, plus any others asked for
    signals = ref.signals() + [(os.path.basename(path), ref.read_wav(path)) for path in args.wav]
    stored = ref.load(args.reference)[0] if args.reference else {}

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
            y_torch = torch_output(net, x)
            inp, outp = os.path.join(td, "in.wav"), os.path.join(td, "out.wav")
            ref.write_wav(inp, x)
            subprocess.run([args.denoise, "--align", "--model", archive, inp, outp], check=True)
            err, rms_ratio = ref.compare(ref.read_wav(outp), y_torch)
            print(f"{name}: {len(y_torch)} samples compared, largest difference {err:.2e} of the peak, "
                  f"rms ratio {rms_ratio:.6f}")
            ok = ok and err <= args.tol
            if name in stored:
                err, _ = ref.compare(y_torch, stored[name][0])
                print(f"{name}: the stored reference differs from torch by {err:.2e} of the peak")
                ok = ok and err <= args.tol
        missing_refs = set(stored) - {name for name, _ in signals}
        if missing_refs:
            print(f"the reference holds signals not compared: {sorted(missing_refs)}")
            ok = False
    print("ok" if ok else "FAIL: the runtime and the torch model differ")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
