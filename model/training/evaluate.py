#!/usr/bin/python3
"""Evaluates denoisers on the held-out set, per noise category.

Systems, side by side:
  quenda   the C++ offline denoiser (`quenda-denoise --align IN.wav OUT.wav`),
           when its binary is found (or given with --quenda);
  torch    our trained model run in torch with exactly the runtime's
           processing (features, networks, gains on the frame two hops back,
           deep filter over five taps, overlap-add), from --ckpt;
  rnnoise  the RNNoise WebAssembly build from npm, driven by node at 48 kHz in
           480-sample frames (installed into rnnoise/node_modules on first use);
  speex    the speexdsp preprocessor's noise suppressor (quenda-speex-denoise).
Every output is aligned to the clean reference by cross-correlation before
scoring (the lag found is printed), so a system's own delay does not count
against it.

Metrics: SI-SDR improvement and segmental SNR improvement over the noisy
input, in dB (higher is better), averaged per category and overall.

The held-out set (work/eval) is made on first use from the corpus's test
split: voices, sentences and noise files that training never sees.

Usage: model/training/evaluate [--quenda PATH] [--model ARCHIVE] [--ckpt PATH] [--speex PATH]
                               [--systems quenda,torch,rnnoise,speex]
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy.io import wavfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import data  # noqa: E402

SR = 48000


def find_binary(name, explicit):
    if explicit:
        return explicit if os.path.exists(explicit) else None
    pats = [os.path.join(ROOT, "build", "**", name), os.path.join(ROOT, "build*", "**", name)]
    for p in pats:
        hits = sorted(h for h in glob.glob(p, recursive=True) if os.access(h, os.X_OK) and os.path.isfile(h))
        if hits:
            return hits[0]
    return None


def make_set(out, per_category, seconds, corpus_root):
    corpus = data.Corpus(corpus_root, "test")
    rng = np.random.default_rng(2024)
    snrs = [-5, 0, 5, 10, 15, 20]
    items = []
    for cat in data.CATEGORIES:
        if not corpus.noise.get(cat):
            continue
        for i in range(per_category):
            snr = snrs[i % len(snrs)]
            clean, noise, _ = data.mix(corpus, rng, seconds, snr=snr, cat=cat, kind="mix")
            name = f"{cat}_{i:02d}"
            d = os.path.join(out, cat)
            os.makedirs(d, exist_ok=True)
            wavfile.write(os.path.join(d, name + "_clean.wav"), SR, clean)
            wavfile.write(os.path.join(d, name + "_noisy.wav"), SR, clean + noise)
            items.append(dict(name=name, category=cat, snr=snr, clean=os.path.join(cat, name + "_clean.wav"),
                              noisy=os.path.join(cat, name + "_noisy.wav")))
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(items, f, indent=1)
    return items


def read_wav(path):
    sr, x = wavfile.read(path)
    if x.ndim > 1:
        x = x[:, 0]
    if x.dtype.kind == "i":
        x = x.astype(np.float32) / float(np.iinfo(x.dtype).max + 1)
    assert sr == SR, f"{path}: {sr} Hz"
    return x.astype(np.float32)


def align(y, ref, max_lag=4800):
    """y shifted so that it lines up with ref (lag by cross-correlation), and the lag."""
    n = len(ref)
    y = np.concatenate([y, np.zeros(max(0, n + max_lag - len(y)), np.float32)])
    size = 1 << int(np.ceil(np.log2(len(y) + n)))
    corr = np.fft.irfft(np.fft.rfft(y, size) * np.conj(np.fft.rfft(ref, size)), size)
    lags = np.concatenate([corr[:max_lag + 1], corr[-max_lag:]])
    idx = int(np.argmax(lags))
    lag = idx if idx <= max_lag else idx - len(lags)
    if lag >= 0:
        out = y[lag:lag + n]
    else:
        out = np.concatenate([np.zeros(-lag, np.float32), y[:n + lag]])
    return np.pad(out, (0, n - len(out))), lag


def si_sdr(est, ref):
    ref = ref - ref.mean()
    est = est - est.mean()
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-12)
    t = a * ref
    return 10 * np.log10(np.dot(t, t) / (np.dot(est - t, est - t) + 1e-12) + 1e-12)


def seg_snr(est, ref, frame=960):
    n = len(ref) // frame
    r = ref[:n * frame].reshape(n, frame).astype(np.float64)
    e = est[:n * frame].reshape(n, frame).astype(np.float64)
    pr = (r ** 2).sum(1)
    active = pr > pr.max() * 1e-4  # frames with speech
    snr = 10 * np.log10(pr / (((r - e) ** 2).sum(1) + 1e-12) + 1e-12)
    return float(np.clip(snr, -10, 35)[active].mean())


def run_external(cmd_for, noisy_paths, raw):
    """Runs a command per file; raw=True passes raw float32 files instead of WAV."""
    outs = []
    with tempfile.TemporaryDirectory() as td:
        for i, p in enumerate(noisy_paths):
            if raw:
                inp, outp = os.path.join(td, f"{i}.in.f32"), os.path.join(td, f"{i}.out.f32")
                read_wav(p).tofile(inp)
            else:
                inp, outp = p, os.path.join(td, f"{i}.out.wav")
            subprocess.run(cmd_for(inp, outp), check=True, stdout=subprocess.DEVNULL)
            outs.append(np.fromfile(outp, np.float32) if raw else read_wav(outp))
    return outs


def run_torch(ckpt, noisy):
    import torch
    import torch_features as TF
    from export import load_net
    from model import enhance
    net, ck = load_net(ckpt)
    outs = []
    with torch.no_grad():
        for x in noisy:
            X = TF.analysis(torch.from_numpy(x)[None])
            fe, fs = TF.network_inputs(X)
            m, coefs, _ = net(fe, fs)
            outs.append(TF.synthesis(enhance(X, m, coefs))[0].numpy())
    return outs, ck.get("step")


def ensure_rnnoise():
    d = os.path.join(HERE, "rnnoise")
    if not os.path.isdir(os.path.join(d, "node_modules", "@jitsi", "rnnoise-wasm")):
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--silent"], cwd=d, check=True)
    return os.path.join(d, "rnnoise_denoise.mjs")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quenda", help="path of quenda-denoise (default: searched under build*/)")
    ap.add_argument("--model", help="archive for quenda-denoise (default: its built-in one)")
    ap.add_argument("--speex", help="path of quenda-speex-denoise (default: searched under build*/)")
    ap.add_argument("--ckpt", default=None, help="checkpoint for the torch system")
    ap.add_argument("--systems", default="quenda,torch,rnnoise,speex")
    ap.add_argument("--set", default=os.path.join(HERE, "work", "eval"))
    ap.add_argument("--corpus", default=os.path.join(HERE, "work", "corpus"))
    ap.add_argument("--per-category", type=int, default=12)
    ap.add_argument("--seconds", type=float, default=6.0)
    ap.add_argument("--json", help="also write the results here")
    args = ap.parse_args()

    manifest = os.path.join(args.set, "manifest.json")
    if os.path.exists(manifest):
        items = json.load(open(manifest))
    else:
        print(f"making the held-out set in {args.set}", flush=True)
        items = make_set(args.set, args.per_category, args.seconds, args.corpus)
    noisy_paths = [os.path.join(args.set, it["noisy"]) for it in items]
    clean = [read_wav(os.path.join(args.set, it["clean"])) for it in items]
    noisy = [read_wav(p) for p in noisy_paths]

    wanted = args.systems.split(",")
    outputs = {}
    if "quenda" in wanted:
        q = find_binary("quenda-denoise", args.quenda)
        if q:
            extra = ["--model", args.model] if args.model else []
            outputs["quenda"] = run_external(lambda i, o: [q, "--align", *extra, i, o], noisy_paths, raw=False)
        else:
            print("quenda-denoise not found (build it, or give --quenda): skipped", flush=True)
    if "torch" in wanted:
        import train
        ckpt = args.ckpt or (train.BEST_CKPT if os.path.exists(train.BEST_CKPT) else train.SMALL_CKPT)
        outputs["torch"], step = run_torch(ckpt, noisy)
        print(f"torch model: {ckpt} (step {step})", flush=True)
    if "rnnoise" in wanted:
        script = ensure_rnnoise()
        outputs["rnnoise"] = run_external(lambda i, o: ["node", script, i, o], noisy_paths, raw=True)
    if "speex" in wanted:
        s = find_binary("quenda-speex-denoise", args.speex)
        if s:
            outputs["speex"] = run_external(lambda i, o: [s, i, o], noisy_paths, raw=True)
        else:
            print("quenda-speex-denoise not found (build model/training, or give --speex): skipped", flush=True)

    systems = list(outputs)
    rows = {}
    lags = {s: [] for s in systems}
    for k, it in enumerate(items):
        ref, x = clean[k], noisy[k]
        skip = SR // 2  # leave out the first half second, where every system is still adapting
        base_sdr = si_sdr(x[skip:], ref[skip:])
        base_seg = seg_snr(x[skip:], ref[skip:])
        r = rows.setdefault(it["category"], {"noisy": [], **{s: [] for s in systems}})
        r["noisy"].append((base_sdr, base_seg))
        for s in systems:
            y, lag = align(outputs[s][k], ref)
            lags[s].append(lag)
            r[s].append((si_sdr(y[skip:], ref[skip:]) - base_sdr, seg_snr(y[skip:], ref[skip:]) - base_seg))

    cats = [c for c in data.CATEGORIES if c in rows]
    table = {}
    for c in cats + ["overall"]:
        src = rows[c] if c != "overall" else {k: sum((rows[cc][k] for cc in cats), []) for k in rows[cats[0]]}
        table[c] = {k: (float(np.mean([v[0] for v in vals])), float(np.mean([v[1] for v in vals])))
                    for k, vals in src.items()}
        table[c]["count"] = len(src["noisy"])

    head = f"{'category':<11}{'n':>4}{'noisy SI-SDR':>14}" + "".join(f"{'dSI-SDR ' + s:>16}" for s in systems) + \
        "".join(f"{'dSegSNR ' + s:>16}" for s in systems)
    print()
    print(head)
    print("-" * len(head))
    for c in cats + ["overall"]:
        t = table[c]
        line = f"{c:<11}{t['count']:>4}{t['noisy'][0]:>14.2f}" + "".join(f"{t[s][0]:>16.2f}" for s in systems) + \
            "".join(f"{t[s][1]:>16.2f}" for s in systems)
        print(line)
    print()
    for s in systems:
        u, cnt = np.unique(lags[s], return_counts=True)
        print(f"lag of {s} (samples: files): " + ", ".join(f"{a}: {b}" for a, b in zip(u, cnt)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(dict(table=table, lags={s: [int(v) for v in lags[s]] for s in systems}), f, indent=1)


if __name__ == "__main__":
    main()
