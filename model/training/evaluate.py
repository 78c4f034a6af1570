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
  speex    the speexdsp preprocessor's noise suppressor (quenda-speex-denoise);
  oracle   ideal band gains: every frame's 32 bands scaled by the square
           root of clean over noisy power (at most 1), from the clean
           reference itself, with no delay and no deep filter; the ceiling of
           gains alone on the same clips (speech sets only).
Every output is aligned to the clean reference by cross-correlation before
scoring (the lag found is printed), so a system's own delay does not count
against it.

Sets (work/eval/<set>, made on first use from the corpus's test split):
  human      the held-out prompts of the recorded talkers in noise
  synthetic  held-out synthetic talkers in noise
  noise      noise alone
  clean      speech alone
  wide, wide-synthetic, wide-noise, wide-clean
             babble of many recorded talkers, music with and without vocals,
             machines; held out by source (wide_sets.py)

Metrics: for the speech sets, SI-SDR and segmental SNR improvement over the
noisy input in dB (higher is better), per noise category and overall; for
noise alone, the attenuation in dB; for speech alone, the output SI-SDR. The
last lines say, for each Quenda system, which of the goals against RNNoise
hold (better in every category of both speech sets on both measures, no
category below the input, at least RNNoise's attenuation of noise alone,
speech alone kept at 25 dB or more).

Usage: model/training/evaluate [--quenda PATH] [--model [NAME=]ARCHIVE ...] [--ckpt PATH]
                               [--speex PATH] [--systems quenda,torch,rnnoise,speex,oracle]
                               [--sets human,synthetic,noise,clean,wide,wide-synthetic,wide-noise,wide-clean]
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
import features  # noqa: E402
import wide_sets  # noqa: E402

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


# The evaluation sets, each made on first use from the corpus's test split
# (voices, prompts, sentences and noise files that training never sees):
#   synthetic  12 clips of 6 s per noise category, synthetic talkers, SNR -5 to 20 dB
#   human      10 clips of 10 s per category, the held-out prompts of the
#              recorded people, SNR -5 to 15 dB
#   noise      4 clips of 8 s per category of noise alone, -55 to -25 dBFS
#   clean      16 clips of 8 s of speech alone, half human, half synthetic
SETS = {
    "synthetic": dict(kind="mix", group="synthetic", per_category=12, seconds=6.0, snrs=[-5, 0, 5, 10, 15, 20],
                      seed=2024),
    "human": dict(kind="mix", group="human", per_category=10, seconds=10.0, snrs=[-5, 0, 5, 10, 15], seed=2025),
    "noise": dict(kind="noise", per_category=4, seconds=8.0, levels=[-55, -45, -35, -25], seed=2026),
    "clean": dict(kind="clean", count=16, seconds=8.0, seed=2027),
    **wide_sets.WIDE_SETS,
}


def make_set(out, name, corpus_root):
    """Writes the clips of set `name` into `out` with their manifest."""
    spec = SETS[name]
    rng = np.random.default_rng(spec["seed"])
    items = []

    def write(cat, i, clean, noisy, **extra):
        base = f"{cat}_{i:02d}"
        d = os.path.join(out, cat)
        os.makedirs(d, exist_ok=True)
        wavfile.write(os.path.join(d, base + "_clean.wav"), SR, clean)
        wavfile.write(os.path.join(d, base + "_noisy.wav"), SR, noisy)
        items.append(dict(name=base, category=cat, clean=os.path.join(cat, base + "_clean.wav"),
                          noisy=os.path.join(cat, base + "_noisy.wav"), **extra))

    if name in wide_sets.WIDE_SETS:
        wide_sets.make_wide_set(name, corpus_root, write)
    elif spec["kind"] == "clean":
        corpus = data.Corpus(corpus_root, "test")
        for i in range(spec["count"]):
            group = "human" if i % 2 == 0 else "synthetic"
            clean, noise, _ = data.mix(corpus, rng, spec["seconds"], kind="clean", group=group)
            write(group, i, clean, clean + noise)
    else:
        group = spec.get("group")
        sources = (data.HUMAN_SOURCES if group == "human" else data.SYNTHETIC_SOURCES) if group else None
        corpus = data.Corpus(corpus_root, "test", sources)
        for cat in data.CATEGORIES:
            if not corpus.noise.get(cat):
                continue
            for i in range(spec["per_category"]):
                if spec["kind"] == "noise":
                    _, noise, _ = data.mix(corpus, rng, spec["seconds"], cat=cat, kind="noise")
                    level = spec["levels"][i % len(spec["levels"])]
                    noise *= 10 ** (level / 20) / data.rms(noise)
                    write(cat, i, np.zeros_like(noise), noise, level=level)
                else:
                    snr = spec["snrs"][i % len(spec["snrs"])]
                    clean, noise, _ = data.mix(corpus, rng, spec["seconds"], snr=snr, cat=cat, kind="mix")
                    write(cat, i, clean, clean + noise, snr=snr)
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(items, f, indent=1)
    return items


def load_set(root, name, corpus_root):
    d = os.path.join(root, name)
    manifest = os.path.join(d, "manifest.json")
    if os.path.exists(manifest):
        items = json.load(open(manifest))
    else:
        print(f"making the {name} set in {d}", flush=True)
        items = make_set(d, name, corpus_root)
    for it in items:
        it["noisy_path"] = os.path.join(d, it["noisy"])
        it["clean_path"] = os.path.join(d, it["clean"])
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


def run_external(cmd_for, noisy_paths, raw, jobs=3):
    """Runs a command per file, `jobs` at a time; raw=True passes raw float32
    files instead of WAV."""
    from concurrent.futures import ThreadPoolExecutor
    with tempfile.TemporaryDirectory() as td:
        def one(i):
            p = noisy_paths[i]
            if raw:
                inp, outp = os.path.join(td, f"{i}.in.f32"), os.path.join(td, f"{i}.out.f32")
                read_wav(p).tofile(inp)
            else:
                inp, outp = p, os.path.join(td, f"{i}.out.wav")
            subprocess.run(cmd_for(inp, outp), check=True, stdout=subprocess.DEVNULL)
            return np.fromfile(outp, np.float32) if raw else read_wav(outp)
        with ThreadPoolExecutor(max(1, jobs)) as pool:
            return list(pool.map(one, range(len(noisy_paths))))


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


def oracle(x, ref):
    """Ideal band gains: the noisy spectrum's bands scaled by
    sqrt(clean power / noisy power), at most 1, frame by frame."""
    band = np.repeat(np.arange(features.NB_ERB), features.erb_band_widths())
    X, S = features.analysis(x), features.analysis(ref)
    ex = np.zeros((X.shape[0], features.NB_ERB))
    es = np.zeros_like(ex)
    np.add.at(ex.T, band, (np.abs(X) ** 2).T)
    np.add.at(es.T, band, (np.abs(S) ** 2).T)
    g = np.minimum(1.0, np.sqrt(es / (ex + 1e-20)))
    return features.synthesis(X * g[:, band])


def run_oracle(items):
    return [oracle(read_wav(it["noisy_path"]), read_wav(it["clean_path"])) for it in items]


def ensure_rnnoise():
    d = os.path.join(HERE, "rnnoise")
    if not os.path.isdir(os.path.join(d, "node_modules", "@jitsi", "rnnoise-wasm")):
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--silent"], cwd=d, check=True)
    return os.path.join(d, "rnnoise_denoise.mjs")


SKIP = SR // 2  # the first half second is left out: every system is still adapting there


def score_speech(items, outputs):
    """{category: {"noisy": (SI-SDR, segSNR), system: (dSI-SDR, dsegSNR)}} plus "overall", and the lags."""
    rows, lags = {}, {s: [] for s in outputs}
    for k, it in enumerate(items):
        ref, x = read_wav(it["clean_path"]), read_wav(it["noisy_path"])
        base_sdr, base_seg = si_sdr(x[SKIP:], ref[SKIP:]), seg_snr(x[SKIP:], ref[SKIP:])
        r = rows.setdefault(it["category"], {"noisy": [], **{s: [] for s in outputs}})
        r["noisy"].append((base_sdr, base_seg))
        for s, outs in outputs.items():
            y, lag = align(outs[k], ref)
            lags[s].append(lag)
            r[s].append((si_sdr(y[SKIP:], ref[SKIP:]) - base_sdr, seg_snr(y[SKIP:], ref[SKIP:]) - base_seg))
    cats = list(rows)
    table = {}
    for c in cats + ["overall"]:
        src = rows[c] if c != "overall" else {k: sum((rows[cc][k] for cc in cats), []) for k in rows[cats[0]]}
        table[c] = {k: (float(np.mean([v[0] for v in vals])), float(np.mean([v[1] for v in vals])))
                    for k, vals in src.items()}
        table[c]["count"] = len(src["noisy"])
    return table, lags


def score_noise(items, outputs):
    """Attenuation of noise alone, dB (input power over output power), per category and overall."""
    rows = {}
    for k, it in enumerate(items):
        x = read_wav(it["noisy_path"])
        px = float(np.mean(x[SKIP:].astype(np.float64) ** 2))
        r = rows.setdefault(it["category"], {s: [] for s in outputs})
        for s, outs in outputs.items():
            y = outs[k][SKIP:len(x)]
            r[s].append(10 * np.log10(px / (float(np.mean(y.astype(np.float64) ** 2)) + 1e-20)))
    cats = list(rows)
    table = {c: {s: float(np.mean(rows[c][s])) for s in outputs} for c in cats}
    table["overall"] = {s: float(np.mean([v for c in cats for v in rows[c][s]])) for s in outputs}
    return table


def score_clean(items, outputs):
    """Output SI-SDR of speech alone, dB: mean and lowest, per group and overall."""
    rows = {}
    for k, it in enumerate(items):
        ref = read_wav(it["clean_path"])
        r = rows.setdefault(it["category"], {s: [] for s in outputs})
        for s, outs in outputs.items():
            y, _ = align(outs[k], ref)
            r[s].append(si_sdr(y[SKIP:], ref[SKIP:]))
    table = {}
    for c in sorted(rows) + ["overall"]:
        vals = rows[c] if c != "overall" else {s: sum((rows[g][s] for g in rows), []) for s in outputs}
        table[c] = {s: (float(np.mean(vals[s])), float(np.min(vals[s]))) for s in outputs}
    return table


def column_width(systems):
    return max(len(s) for s in systems) + 10


def print_speech_table(title, table, systems):
    cats = list(table)
    w = column_width(systems)
    head = f"{'category':<11}{'n':>4}{'noisy SI-SDR':>14}" + "".join(f"{'dSI-SDR ' + s:>{w}}" for s in systems) + \
        "".join(f"{'dSegSNR ' + s:>{w}}" for s in systems)
    print(f"\n{title}\n{head}\n" + "-" * len(head))
    for c in cats:
        t = table[c]
        print(f"{c:<11}{t['count']:>4}{t['noisy'][0]:>14.2f}" + "".join(f"{t[s][0]:>{w}.2f}" for s in systems) +
              "".join(f"{t[s][1]:>{w}.2f}" for s in systems))


def print_simple_table(title, table, systems, fmt):
    w = column_width(systems)
    first = max(11, max(len(c) + 1 for c in table))
    head = f"{'':<{first}}" + "".join(f"{s:>{w}}" for s in systems)
    print(f"\n{title}\n{head}\n" + "-" * len(head))
    for c, row in table.items():
        print(f"{c:<{first}}" + "".join(f"{fmt(row[s]):>{w}}" for s in systems))


def target_checks(tables, systems, reference="rnnoise"):
    """The goals, per Quenda system against the reference: lines saying what holds and what does not."""
    lines = []
    if reference not in systems:
        return lines
    for s in systems:
        if not s.startswith("quenda") and s != "torch":
            continue
        misses = []
        for name, t in tables.items():
            if SETS[name]["kind"] != "mix":
                continue
            for c, row in t.items():
                for m, label in ((0, "SI-SDR"), (1, "segSNR")):
                    if row[s][m] <= row[reference][m]:
                        misses.append(f"{name}/{c} {label} {row[s][m]:.2f} <= {row[reference][m]:.2f}")
                    if row[s][m] < 0:
                        misses.append(f"{name}/{c} {label} below the input ({row[s][m]:.2f})")
        for name, t in tables.items():
            if SETS[name]["kind"] != "noise":
                continue
            for c, row in t.items():
                if row[s] < row[reference]:
                    misses.append(f"{name}/{c} attenuation {row[s]:.1f} < {row[reference]:.1f}")
        for name, t in tables.items():
            if SETS[name]["kind"] == "clean" and t["overall"][s][1] < 25:
                misses.append(f"{name}: lowest output SI-SDR {t['overall'][s][1]:.1f} dB < 25")
        lines.append(f"{s}: " + ("every goal met" if not misses else f"{len(misses)} goals missed: " +
                                 "; ".join(misses)))
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quenda", help="path of quenda-denoise (default: searched under build*/)")
    ap.add_argument("--model", action="append", default=[],
                    help="archive for quenda-denoise, as ARCHIVE or NAME=ARCHIVE (repeatable: one system "
                         "quenda-NAME each; default: the built-in archive, system quenda)")
    ap.add_argument("--speex", help="path of quenda-speex-denoise (default: searched under build*/)")
    ap.add_argument("--ckpt", default=None, help="checkpoint for the torch system")
    ap.add_argument("--systems", default="quenda,torch,rnnoise,speex,oracle")
    ap.add_argument("--sets", default="human,synthetic,noise,clean", help="which of " + ",".join(SETS))
    ap.add_argument("--root", default=os.path.join(HERE, "work", "eval"), help="where the sets live")
    ap.add_argument("--corpus", default=os.path.join(HERE, "work", "corpus"))
    ap.add_argument("--jobs", type=int, default=3, help="files processed at once by the external systems")
    ap.add_argument("--json", help="also write the results here")
    args = ap.parse_args()

    wanted = args.systems.split(",")
    quenda = None
    if "quenda" in wanted:
        quenda = find_binary("quenda-denoise", args.quenda)
        if not quenda:
            print("quenda-denoise not found (build it, or give --quenda): skipped", flush=True)
    models = []
    for m in args.model or [None]:
        name, _, path = (m or "").rpartition("=")
        models.append(("quenda" + (f"-{name}" if name else ""), path or None))
    speex = find_binary("quenda-speex-denoise", args.speex) if "speex" in wanted else None
    if "speex" in wanted and not speex:
        print("quenda-speex-denoise not found (build model/training, or give --speex): skipped", flush=True)
    ckpt = None
    if "torch" in wanted:
        import train
        ckpt = args.ckpt or (train.BEST_CKPT if os.path.exists(train.BEST_CKPT) else train.SMALL_CKPT)

    tables, all_lags = {}, {}
    for name in args.sets.split(","):
        items = load_set(args.root, name, args.corpus)
        paths = [it["noisy_path"] for it in items]
        outputs = {}
        if quenda:
            for sysname, archive in models:
                extra = ["--model", archive] if archive else []
                outputs[sysname] = run_external(lambda i, o: [quenda, "--align", *extra, i, o], paths, False,
                                                args.jobs)
        if ckpt:
            outputs["torch"], step = run_torch(ckpt, [read_wav(p) for p in paths])
            print(f"torch model: {ckpt} (step {step})", flush=True)
        if "rnnoise" in wanted:
            script = ensure_rnnoise()
            outputs["rnnoise"] = run_external(lambda i, o: ["node", script, i, o], paths, True, args.jobs)
        if speex:
            outputs["speex"] = run_external(lambda i, o: [speex, i, o], paths, True, args.jobs)
        if "oracle" in wanted and SETS[name]["kind"] == "mix":
            outputs["oracle"] = run_oracle(items)
        if not outputs:
            continue
        systems = list(outputs)
        if SETS[name]["kind"] == "noise":
            tables[name] = score_noise(items, outputs)
            print_simple_table("noise alone: attenuation in dB (higher is better)", tables[name], systems,
                               lambda v: f"{v:.1f}")
        elif SETS[name]["kind"] == "clean":
            tables[name] = score_clean(items, outputs)
            print_simple_table("speech alone: output SI-SDR in dB, mean / lowest", tables[name], systems,
                               lambda v: f"{v[0]:.1f} / {v[1]:.1f}")
        else:
            tables[name], all_lags[name] = score_speech(items, outputs)
            print_speech_table(f"{name} speech: improvement over the noisy input in dB", tables[name], systems)
            for s in systems:
                u, cnt = np.unique(all_lags[name][s], return_counts=True)
                print(f"lag of {s} (samples: files): " + ", ".join(f"{a}: {b}" for a, b in zip(u, cnt)))
        sys.stdout.flush()
    print()
    for line in target_checks(tables, systems):
        print(line)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(dict(tables=tables, lags={n: {s: [int(v) for v in ls] for s, ls in l.items()}
                                                for n, l in all_lags.items()}), f, indent=1)


if __name__ == "__main__":
    main()
